// Softmax routines over f32 data, in place, on the calling thread.
//
// Core of every routine, per row: m = the largest non-NaN value (minus
// infinity for an empty or all-NaN row); every x becomes e = exp(x - m); the
// sum s of the e is taken; when s > 0 the row is scaled to sum to one (by the
// reciprocal for a contiguous row, by division otherwise). When s is not
// greater than zero (a NaN sum included) the exponentials stay unnormalised.
// Consequences: a row of -1e9 (fully masked) becomes uniform; a row of minus
// infinity becomes NaN; +inf gives NaN at its position and 0 elsewhere.
//
// The exponentials use the vector exp of the activation kernels (about 1 ulp);
// the sum of a contiguous row is accumulated lane-wise in a fixed order that
// depends only on the row length, so results are reproducible.
#pragma once

#include <cstddef>
#include <span>

#include "engine/base/ndarray.h"

namespace vemrix {

// Softmax of the whole sequence.
void softmax_inplace(std::span<float> values);
// Attention's row: every value is first multiplied by `scale`, or becomes
// minus infinity where keep (values.size() floats) holds exactly 0.0, then
// the softmax above; a row where every key is dropped becomes zeros. The
// same values as that scaling and masking followed by softmax_inplace.
void softmax_scaled_masked_inplace(std::span<float> values, const float* keep, float scale);
// Softmax of a 1-D array (any stride).
void softmax_1d(ArrayF32& array);
// Softmax of every row along the last axis of a 4-D array; rows are visited
// in order of the first, second and third index. An array with a zero-length
// axis is left untouched.
void softmax_last_axis(ArrayF32& array);
void softmax_last_axis_view(const ArrayF32& view);

}  // namespace vemrix
