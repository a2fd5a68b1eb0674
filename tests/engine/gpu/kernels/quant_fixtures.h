// Random Q4_K, Q6_K and Q8_0 weight rows for the GPU kernel tests, with their
// dequantized values from the CPU reference.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/half.h"
#include "engine/tensor/dequantize.h"

namespace vemrix::gpu_test {

// The same seed gives the same blocks within one standard library. Fields are drawn in a fixed
// order, so reordering the draws changes the data of every test that uses them. Bytes are drawn as
// int because the standard distributions do not accept uint8_t.
inline std::vector<BlockQ4_K> random_q4k(size_t blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(0.001f, 0.02f);
    std::vector<BlockQ4_K> out(blocks);
    for (BlockQ4_K& b : out) {
        b.d = f16_from_f32(scale(rng));
        b.dmin = f16_from_f32(scale(rng));
        for (auto& s : b.scales) s = static_cast<uint8_t>(byte(rng));
        for (auto& q : b.qs) q = static_cast<uint8_t>(byte(rng));
    }
    return out;
}

inline std::vector<BlockQ6_K> random_q6k(size_t blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // Scales are signed, so negative ones are covered too.
    std::uniform_int_distribution<int> sc(-64, 63);
    std::uniform_real_distribution<float> scale(0.0005f, 0.005f);
    std::vector<BlockQ6_K> out(blocks);
    for (BlockQ6_K& b : out) {
        for (auto& q : b.ql) q = static_cast<uint8_t>(byte(rng));
        for (auto& q : b.qh) q = static_cast<uint8_t>(byte(rng));
        for (auto& s : b.scales) s = static_cast<int8_t>(sc(rng));
        b.d = f16_from_f32(scale(rng));
    }
    return out;
}

inline std::vector<BlockQ8_0> random_q8_0(size_t blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    // The full signed range, with -128 included.
    std::uniform_int_distribution<int> quant(-128, 127);
    std::uniform_real_distribution<float> scale(0.001f, 0.02f);
    std::vector<BlockQ8_0> out(blocks);
    for (BlockQ8_0& b : out) {
        b.d = f16_from_f32(scale(rng));
        for (auto& q : b.qs) q = static_cast<int8_t>(quant(rng));
    }
    return out;
}

// A plain overload, which wins over the template below for Q8_0. Without it these blocks would
// fall into the template's Q6_K branch, with the wrong block width.
inline std::vector<float> dequantize_rows(const std::vector<BlockQ8_0>& blocks) {
    std::vector<float> out(blocks.size() * QK8_0);
    for (size_t i = 0; i < blocks.size(); ++i)
        dequantize_q8_0(blocks[i], std::span<float>(out.data() + i * QK8_0, QK8_0));
    return out;
}

// Everything that is not Q4_K is treated as Q6_K here, so a further block type needs its own
// branch or overload.
template <typename Block>
std::vector<float> dequantize_rows(const std::vector<Block>& blocks) {
    std::vector<float> out(blocks.size() * QK_K);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::span<float> dst(out.data() + i * QK_K, QK_K);
        if constexpr (std::is_same_v<Block, BlockQ4_K>)
            dequantize_q4_k(blocks[i], dst);
        else
            dequantize_q6_k(blocks[i], dst);
    }
    return out;
}

// y[m, n] = sum_k x[m, k] * w[n, k] in double, with the sum of magnitudes
// that bounds the rounding error of any f32 summation order.
struct Reference {
    std::vector<double> y;
    std::vector<double> magnitude;
};

// Both inputs are row-major with K values per row. K = 0 leaves sums and magnitudes at zero.
inline Reference reference_linear(const std::vector<float>& x, const std::vector<float>& w,
                                  size_t m, size_t k, size_t n) {
    Reference r{std::vector<double>(m * n), std::vector<double>(m * n)};
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0, a = 0;
            for (size_t t = 0; t < k; ++t) {
                // The product of two floats fits a double exactly, so only the additions round.
                const double p =
                    static_cast<double>(x[i * k + t]) * static_cast<double>(w[j * k + t]);
                s += p;
                // Cancellation is why this is kept: products 3 and -3 sum to 0 but have magnitude
                // 6, so a relative tolerance of 1e-5 still allows 6e-5.
                a += std::abs(p);
            }
            r.y[i * n + j] = s;
            r.magnitude[i * n + j] = a;
        }
    return r;
}

// |got - want| <= rel * magnitude + abs_tol for every element; returns the
// index of the first failure or -1.
inline long first_mismatch(const std::vector<float>& got, const Reference& ref, double rel,
                           double abs_tol) {
    // The test is written as a negated <= so that a NaN counts as a mismatch. The loop runs over
    // the reference, so got must hold at least as many elements.
    for (size_t i = 0; i < ref.y.size(); ++i)
        if (!(std::abs(static_cast<double>(got[i]) - ref.y[i]) <= rel * ref.magnitude[i] + abs_tol))
            return static_cast<long>(i);
    return -1;
}

}  // namespace vemrix::gpu_test
