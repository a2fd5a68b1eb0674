// Random quantized weights for the model-sized benchmarks: blocks of random
// bytes with small fixed scales. The values do not matter to the timings,
// only the shapes and the bytes each step reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>

#include "engine/base/half.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix::bench_util {

template <typename B>
QuantizedMatrix<B> random_quant_matrix(size_t rows, size_t cols, std::mt19937& rng) {
    QuantizedMatrix<B> m;
    m.blocks.resize(rows * cols / kBlockValues<B>);
    auto* bytes = reinterpret_cast<uint8_t*>(m.blocks.data());
    const size_t n = m.blocks.size() * sizeof(B);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t r = rng();
        std::memcpy(bytes + i, &r, 4);
    }
    for (auto& b : m.blocks) {
        b.d = f16_from_f32(0.002f);
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(0.001f);
    }
    m.rows = rows;
    m.cols = cols;
    return m;
}

}  // namespace vemrix::bench_util
