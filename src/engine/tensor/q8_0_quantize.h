// The Q8_0 weight quantizer: a format conversion both devices use when a
// model asks for Q8_0 weights (the CPU layers and the GPU uploads).
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// Rounds half away from zero, clamps to [-128, 127]; NaN gives 0. The one
// rounding of every 8-bit quantizer (Q8_0 weights, Q8_K activations).
inline int8_t quantize_to_int8(float t) {
    if (std::isnan(t)) return 0;
    const float r = std::round(t);
    if (r >= 127.0f) return 127;
    if (r <= -128.0f) return -128;
    return static_cast<int8_t>(r);
}

// Quantizes a [rows, cols] f32 view (any strides) to rows * cols/32 Q8_0 blocks.
Result<BlockVec<BlockQ8_0>> quantize_matrix_q8_0(const ArrayF32& m);

// The same blocks as a [rows, cols] matrix held in row groups, as the
// layers and embedding tables hold Q8_0 weights (q8_0_row_groups.h).
Result<QuantizedMatrix<BlockQ8_0>> quantize_q8_0_row_groups(const ArrayF32& m);

}  // namespace vemrix
