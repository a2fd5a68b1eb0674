// Whole-block dequantization.
#pragma once

#include <span>

#include "engine/tensor/quant_blocks.h"

namespace vemrix {

// Writes the 256 values of a Q6_K block to out[0..255].
void dequantize_q6_k(const BlockQ6_K& block, std::span<float> out);

// Writes the 32 values of a Q8_0 block to out[0..31].
void dequantize_q8_0(const BlockQ8_0& block, std::span<float> out);

// Writes the 256 values of a Q4_K block to out[0..255]; each value is
// f32(q) * (d * sc) - (dmin * m), the two products formed first.
void dequantize_q4_k(const BlockQ4_K& block, std::span<float> out);

}  // namespace vemrix
