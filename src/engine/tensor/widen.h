// Exact widening of half-precision arrays (f16, bf16) to f32.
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

}  // namespace vemrix
