// Element-wise conversions of arrays between f32 and half precision: the
// exact widening of f16 and bf16 to f32, and the rounding of f32 to bf16.
#pragma once

#include <type_traits>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/tensor/half_widen.h"

namespace vemrix {

// An owned standard-layout f32 copy of `a`, element by element in `a`'s
// logical order, with `a`'s shape.
template <typename H>
ArrayF32 widen_to_f32(const Array<H>& a) {
    ArrayF32 out = ArrayF32::uninit(a.shape());
    float* o = out.data();
    if constexpr (std::is_same_v<H, f16>) {
        if (a.is_standard_layout()) {
            widen_f16_run(a.data(), a.size(), o);
            return out;
        }
    }
    a.for_each([&](H& h) { *o++ = to_f32(h); });
    return out;
}

// An owned standard-layout bf16 copy of `a` (each value rounded to nearest
// even), in `a`'s logical order, with `a`'s shape.
inline Array<bf16> narrow_to_bf16(const ArrayF32& a) {
    Array<bf16> out = Array<bf16>::uninit(a.shape());
    bf16* o = out.data();
    a.for_each([&](float& v) { *o++ = bf16_from_f32(v); });
    return out;
}

}  // namespace vemrix
