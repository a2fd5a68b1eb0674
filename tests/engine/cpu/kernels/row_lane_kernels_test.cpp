// Row-lane products (sixteen activation rows per vector) against the one-row
// scalar forms, pair by pair and bit for bit, under every instruction set the
// dispatch can be forced to; extreme quants; row ranges that cut groups.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/ops/matmul/matmul.h"
#include "engine/cpu/ops/matmul/quant_matmul.h"

namespace vemrix {
namespace {

uint32_t row_lane_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::vector<float> row_lane_floats(std::mt19937& rng, size_t n) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = g(rng);
    return v;
}

template <typename B>
std::vector<B> row_lane_blocks(std::mt19937& rng, size_t n) {
    std::vector<B> v(n);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> sc(0.0005f, 0.05f);
    for (auto& b : v) {
        auto* p = reinterpret_cast<uint8_t*>(&b);
        for (size_t i = 0; i < sizeof(B); ++i) p[i] = static_cast<uint8_t>(byte(rng));
        b.d = f16_from_f32(sc(rng));
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(sc(rng));
    }
    return v;
}

// Every output of x [m, k] times the weight rows against the one-row scalar
// form of that pair.
void row_lane_expect_pairs(const std::vector<float>& x, size_t m, size_t k, const std::vector<BlockQ4_K>& w4,
                           const std::vector<BlockQ8_0>& w8, size_t n, const ArrayF32& y4, const ArrayF32& y8,
                           const std::string& what) {
    for (size_t r = 0; r < m; ++r) {
        const std::span<const float> row(x.data() + r * k, k);
        const auto q = quantize_row_q8_k(row);
        for (size_t j = 0; j < n; ++j) {
            const float want4 = ref::vec_dot_q4_k_q8_k(k, std::span(w4).subspan(j * k / QK_K, k / QK_K), q);
            float want8;
            ref::matvec_q8_0(std::span(&want8, 1), row, std::span(w8).subspan(j * k / QK8_0, k / QK8_0), k);
            ASSERT_EQ(row_lane_bits(y4(r, j)), row_lane_bits(want4)) << what << " q4_k r=" << r << " j=" << j;
            ASSERT_EQ(row_lane_bits(y8(r, j)), row_lane_bits(want8)) << what << " q8_0 r=" << r << " j=" << j;
        }
    }
}

// Shapes: full and partial groups, weight-row counts with and without a
// remainder of eight, several blocks per row.
TEST(RowLaneKernels, EveryTargetMatchesOneRowScalarForms) {
    struct Case {
        size_t m, n, k;
    };
    const Case cases[] = {{16, 8, 256}, {37, 21, 512}, {70, 67, 1024}, {129, 16, 256}};
    std::mt19937 rng(41);
    bool lanes_seen = false, other_seen = false;
    for (const Case& c : cases) {
        const auto x = row_lane_floats(rng, c.m * c.k);
        const auto w4 = row_lane_blocks<BlockQ4_K>(rng, c.n * c.k / QK_K);
        const auto w8 = row_lane_blocks<BlockQ8_0>(rng, c.n * c.k / QK8_0);
        const ArrayF32 xa = ArrayF32::from_vector({c.m, c.k}, x);
        for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
            hwy::SetSupportedTargetsForTest(target);
            (row_lane_kernels_available() ? lanes_seen : other_seen) = true;
            const std::string what = std::string(quant_kernels_target()) + " m=" + std::to_string(c.m);
            row_lane_expect_pairs(x, c.m, c.k, w4, w8, c.n, matmul_q4_k(xa, w4), matmul_q8_0(xa, w8), what);
        }
        hwy::SetSupportedTargetsForTest(0);
    }
    EXPECT_TRUE(other_seen);
    if (!lanes_seen) GTEST_SKIP() << "no AVX-512 VNNI here: only the other paths ran";
}

// Largest quants and scales with activations quantized to +-127: the
// sixteen-value partial sums sit at their largest magnitude.
TEST(RowLaneKernels, ExtremeQuantsStayExact) {
    if (!row_lane_kernels_available()) GTEST_SKIP() << "no AVX-512 VNNI here";
    const size_t m = 20, n = 9, k = 512;
    std::vector<BlockQ4_K> w4(n * k / QK_K);
    for (size_t i = 0; i < w4.size(); ++i) {
        BlockQ4_K& b = w4[i];
        std::memset(b.scales, 0xFF, sizeof(b.scales));  // every scale and minimum 63
        std::memset(b.qs, i % 3 == 0 ? 0xFF : 0xF0 | static_cast<int>(i % 16), sizeof(b.qs));
        b.d = f16_from_f32(i % 2 ? 65504.0f : 1.0f);
        b.dmin = f16_from_f32(0.5f);
    }
    std::vector<BlockQ8_0> w8(n * k / QK8_0);
    for (size_t i = 0; i < w8.size(); ++i) {
        std::memset(w8[i].qs, i % 2 ? 0x80 : 0x7F, sizeof(w8[i].qs));
        w8[i].d = f16_from_f32(i % 3 ? 65504.0f : 6e-8f);
    }
    std::vector<float> x(m * k);
    for (size_t r = 0; r < m; ++r)
        for (size_t i = 0; i < k; ++i) {
            const float sign = (r % 2 == 0 || i % 7 == 0) ? 1.0f : -1.0f;
            x[r * k + i] = r == 3 ? 0.0f : sign * (r == 5 ? 3e38f : 1.0f + static_cast<float>(r));
        }
    const ArrayF32 xa = ArrayF32::from_vector({m, k}, x);
    row_lane_expect_pairs(x, m, k, w4, w8, n, matmul_q4_k(xa, w4), matmul_q8_0(xa, w8), "extreme");
}

// A row range that starts and ends inside groups writes exactly its rows.
TEST(RowLaneKernels, RowRangesInsideGroupsWriteOnlyTheirRows) {
    if (!row_lane_kernels_available()) GTEST_SKIP() << "no AVX-512 VNNI here";
    std::mt19937 rng(43);
    const size_t m = 40, n = 11, k = 256;
    const auto x = row_lane_floats(rng, m * k);
    const auto w4 = row_lane_blocks<BlockQ4_K>(rng, n);
    const auto w8 = row_lane_blocks<BlockQ8_0>(rng, n * k / QK8_0);
    const QuantActivation act(x.data(), m, k, k, true, true);
    const ArrayF32 xa = ArrayF32::from_vector({m, k}, x);
    const ArrayF32 full4 = matmul_q4_k(xa, w4), full8 = matmul_q8_0(xa, w8);
    const float kSentinel = -7.25f;
    for (auto [r0, r1] : {std::pair<size_t, size_t>{5, 21}, {17, 18}, {0, 40}, {33, 40}, {12, 12}}) {
        std::vector<float> o4(m * n, kSentinel), o8(m * n, kSentinel);
        act.tile(std::span<const BlockQ4_K>(w4), r0, r1, 2, n, o4.data(), n);
        act.tile(std::span<const BlockQ8_0>(w8), r0, r1, 2, n, o8.data(), n);
        for (size_t r = 0; r < m; ++r)
            for (size_t j = 0; j < n; ++j) {
                const bool inside = r >= r0 && r < r1 && j >= 2;
                EXPECT_EQ(row_lane_bits(o4[r * n + j]), row_lane_bits(inside ? full4(r, j) : kSentinel))
                    << r0 << ".." << r1 << " r=" << r << " j=" << j;
                EXPECT_EQ(row_lane_bits(o8[r * n + j]), row_lane_bits(inside ? full8(r, j) : kSentinel))
                    << r0 << ".." << r1 << " r=" << r << " j=" << j;
            }
    }
    std::vector<float> out(m * n);
    EXPECT_THROW(q4_k_row_lane_product(RowLaneQ8K(m, 1), 0, m + 1, w4.data(), n, out.data(), n), InvariantError);
}

TEST(RowLaneKernels, ResultsDoNotDependOnThreadCount) {
    std::mt19937 rng(44);
    const size_t m = 150, n = 200, k = 512;
    const ArrayF32 x = ArrayF32::from_vector({m, k}, row_lane_floats(rng, m * k));
    const auto w4 = row_lane_blocks<BlockQ4_K>(rng, n * k / QK_K);
    const auto w8 = row_lane_blocks<BlockQ8_0>(rng, n * k / QK8_0);
    auto run = [&] { return std::make_pair(matmul_q4_k(x, w4), matmul_q8_0(x, w8)); };
    const auto one = pool::with_threads(1, run);
    const auto many = pool::with_threads(7, run);
    EXPECT_EQ(std::memcmp(one.first.data(), many.first.data(), m * n * 4), 0);
    EXPECT_EQ(std::memcmp(one.second.data(), many.second.data(), m * n * 4), 0);
}

}  // namespace
}  // namespace vemrix
