// Seeded random weight blocks for the kernel tests, filled in block order so
// that a test's data depends only on its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/base/half.h"
#include "engine/tensor/quant_blocks.h"

namespace vemrix::testing {

// n Q8_0 blocks: every quant in [-128, 127], scales in [0.0005, 0.05).
inline std::vector<BlockQ8_0> random_q8_0_blocks(std::mt19937& rng, size_t n) {
    std::vector<BlockQ8_0> v(n);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::uniform_real_distribution<float> sc(0.0005f, 0.05f);
    for (auto& b : v) {
        b.d = f16_from_f32(sc(rng));
        for (auto& q : b.qs) q = static_cast<int8_t>(byte(rng));
    }
    return v;
}

}  // namespace vemrix::testing
