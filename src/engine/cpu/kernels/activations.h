// Element-wise activation functions over f32 data, in place.
//
// Every entry point overwrites its input and allocates nothing. Arrays of
// kActivationParallelThreshold elements or more are spread over the worker
// pool; smaller ones run on the calling thread. Each output element depends
// only on its own input (the vector code handles partial vectors the same way
// as full ones), so results never depend on the thread count, on the array's
// layout or on how the work is split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/ndarray.h"
#include "engine/config/activation.h"

namespace vemrix {

// Arrays at or above this element count go to the worker pool.
inline constexpr size_t kActivationParallelThreshold = 16384;

// Replaces every value by its activation; with `parallel` the values are
// spread over the worker pool, otherwise done on the calling thread.
void apply_activation_slice(std::span<float> values, Activation act, bool parallel);

// The same over arrays of any layout (views included). A standard-layout
// array is handled as one flat sequence; other layouts are walked along their
// smallest stride. An array whose axes alias (a zero stride on an axis longer
// than 1) would apply the activation several times to one element: that stops.
void apply_activation_view2(const ArrayF32& view, Activation act);
void apply_activation_array2(ArrayF32& array, Activation act);
void apply_activation_view3(ArrayF32& array, Activation act);
// Any rank.
void apply_activation_array(const ArrayF32& array, Activation act);

namespace detail {
// The vector primitives behind the activations and the softmax, exposed for
// tests and benchmarks; each works in place.
void exp_inplace(std::span<float> values);
void erf_inplace(std::span<float> values);
void tanh_inplace(std::span<float> values);
}  // namespace detail

}  // namespace vemrix
