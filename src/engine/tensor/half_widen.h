// Exact widening of contiguous runs of half-precision values to f32, with
// the processor's conversion instructions where it has them (the scalar
// f16 conversion of half.h branches on every value's exponent).
#pragma once

#include <cstddef>

#include "engine/base/half.h"

namespace vemrix {

// dst[i] = to_f32(src[i]) for i < n; the same bits as the scalar form
// (a NaN stays a NaN).
void widen_f16_run(const f16* src, size_t n, float* dst);

}  // namespace vemrix
