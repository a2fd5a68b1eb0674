// Row-lane products (sixteen activation rows per group) against the one-row
// scalar forms, pair by pair and bit for bit, under every kernel form this
// processor has, forced (AVX-512 with and without VNNI, AVX2; the portable
// form's products at every Highway target); extreme quants; row ranges that
// cut groups and their halves; layouts of another form refused; thread counts.
#include "engine/cpu/kernels/row_lane_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/matmul/quant_matmul.h"
#include "support/float_bits.h"
#include "support/target_checks.h"

namespace vemrix {
namespace {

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

// Weights of the three row-lane block kinds for n rows of k values.
struct RowLaneWeights {
    std::vector<BlockQ4_K> w4;
    std::vector<BlockQ6_K> w6;
    std::vector<BlockQ8_0> w8;
};

RowLaneWeights row_lane_random_weights(std::mt19937& rng, size_t n, size_t k) {
    return {row_lane_blocks<BlockQ4_K>(rng, n * k / QK_K), row_lane_blocks<BlockQ6_K>(rng, n * k / QK_K),
            row_lane_blocks<BlockQ8_0>(rng, n * k / QK8_0)};
}

// The row-lane tests below run once per x86 form, forced; a form this
// processor lacks is skipped, naming what it needs.
class RowLaneForms : public vemrix::testing::KernelFormTest {};

// Runs body under the forced form (passing its name); returns that form.
std::set<KernelForm> row_lane_each_form(const std::function<void(const std::string&)>& body) {
    body(kernel_form_name(kernel_form()));
    return {kernel_form()};
}

// Every output of x [m, k] times the weight rows against the one-row scalar
// form of that pair.
void row_lane_expect_pairs(const std::vector<float>& x, size_t m, size_t k, const RowLaneWeights& w, size_t n,
                           const ArrayF32& y4, const ArrayF32& y6, const ArrayF32& y8, const std::string& what) {
    for (size_t r = 0; r < m; ++r) {
        const std::span<const float> row(x.data() + r * k, k);
        const auto q = quantize_row_q8_k(row);
        for (size_t j = 0; j < n; ++j) {
            const float want4 = ref::vec_dot_q4_k_q8_k(k, std::span(w.w4).subspan(j * k / QK_K, k / QK_K), q);
            const float want6 = ref::vec_dot_q6_k_q8_k(k, std::span(w.w6).subspan(j * k / QK_K, k / QK_K), q);
            float want8;
            ref::matvec_q8_0(std::span(&want8, 1), row, std::span(w.w8).subspan(j * k / QK8_0, k / QK8_0), k);
            ASSERT_EQ(vemrix::testing::float_bits(y4(r, j)), vemrix::testing::float_bits(want4)) << what << " q4_k r=" << r << " j=" << j;
            ASSERT_EQ(vemrix::testing::float_bits(y6(r, j)), vemrix::testing::float_bits(want6)) << what << " q6_k r=" << r << " j=" << j;
            ASSERT_EQ(vemrix::testing::float_bits(y8(r, j)), vemrix::testing::float_bits(want8)) << what << " q8_0 r=" << r << " j=" << j;
        }
    }
}

void row_lane_expect_products(const std::vector<float>& x, size_t m, size_t k, const RowLaneWeights& w, size_t n,
                              const std::string& what) {
    const ArrayF32 xa = ArrayF32::from_vector({m, k}, x);
    row_lane_expect_pairs(x, m, k, w, n, matmul_q4_k(xa, w.w4), matmul_q6_k(xa, w.w6), matmul_q8_0(xa, w.w8), what);
}

// Shapes: full and partial groups (and partial halves of eight), weight-row
// counts with and without a remainder of eight or four, several blocks per row.
TEST(RowLaneKernels, EveryTargetMatchesOneRowScalarForms) {
    struct Case {
        size_t m, n, k;
    };
    // 8 and 12 rows: one group, one or both halves (row lanes from eight rows
    // with the AVX2 form, the one-row kernels with the others).
    const Case cases[] = {{16, 8, 256}, {37, 21, 512}, {70, 67, 1024}, {129, 16, 256},
                          {25, 13, 256}, {8, 11, 256},  {12, 9, 512}};
    std::mt19937 rng(41);
    std::set<std::string> seen;
    for (const Case& c : cases) {
        const auto x = row_lane_floats(rng, c.m * c.k);
        const RowLaneWeights w = row_lane_random_weights(rng, c.n, c.k);
        vemrix::testing::for_each_kernel_form([&](const std::string& form) {
            seen.insert(form);
            row_lane_expect_products(x, c.m, c.k, w, c.n, form + " m=" + std::to_string(c.m));
        });
    }
    // Every x86 form this processor has ran, besides the portable one.
    for (KernelForm form : {KernelForm::kAvx2, KernelForm::kAvx512, KernelForm::kAvx512Vnni}) {
        if (kernel_form_available(form)) {
            EXPECT_TRUE(seen.count(kernel_form_name(form))) << kernel_form_name(form);
        }
    }
    if (!kernel_form_available(KernelForm::kAvx2))
        GTEST_SKIP() << "no row-lane form here ("
                     << vemrix::testing::kernel_form_needs(KernelForm::kAvx2)
                     << "): only the portable forms ran";
}

// Largest quants and scales with activations quantized to +-127:
// the 16-bit and 32-bit partial sums sit at their largest magnitude.
TEST_P(RowLaneForms, ExtremeQuantsStayExact) {
    const size_t m = 20, n = 9, k = 512;
    RowLaneWeights w;
    w.w4.resize(n * k / QK_K);
    for (size_t i = 0; i < w.w4.size(); ++i) {
        BlockQ4_K& b = w.w4[i];
        std::memset(b.scales, 0xFF, sizeof(b.scales));  // every scale and minimum 63
        std::memset(b.qs, i % 3 == 0 ? 0xFF : 0xF0 | static_cast<int>(i % 16), sizeof(b.qs));
        b.d = f16_from_f32(i % 2 ? 65504.0f : 1.0f);
        b.dmin = f16_from_f32(0.5f);
    }
    w.w6.resize(n * k / QK_K);
    for (size_t i = 0; i < w.w6.size(); ++i) {
        BlockQ6_K& b = w.w6[i];
        // Every quant 63, 48, 15 or 0 (the largest magnitude of q - 32).
        std::memset(b.ql, i % 4 == 1 || i % 4 == 3 ? 0x00 : 0xFF, sizeof(b.ql));
        std::memset(b.qh, i % 4 >= 2 ? 0x00 : 0xFF, sizeof(b.qh));
        for (size_t j = 0; j < 16; ++j) b.scales[j] = static_cast<int8_t>(j % 2 ? -128 : 127);
        b.d = f16_from_f32(i % 2 ? 65504.0f : 1.0f);
    }
    w.w8.resize(n * k / QK8_0);
    for (size_t i = 0; i < w.w8.size(); ++i) {
        std::memset(w.w8[i].qs, i % 2 ? 0x80 : 0x7F, sizeof(w.w8[i].qs));
        w.w8[i].d = f16_from_f32(i % 3 ? 65504.0f : 6e-8f);
    }
    std::vector<float> x(m * k);
    for (size_t r = 0; r < m; ++r)
        for (size_t i = 0; i < k; ++i) {
            const float sign = (r % 2 == 0 || i % 7 == 0) ? 1.0f : -1.0f;
            x[r * k + i] = r == 3 ? 0.0f : sign * (r == 5 ? 3e38f : 1.0f + static_cast<float>(r));
        }
    const auto seen = row_lane_each_form([&](const std::string& form) { row_lane_expect_products(x, m, k, w, n, form); });
    if (seen.empty()) GTEST_SKIP() << "no row-lane form here";
}

// A row range that starts and ends inside groups (and inside halves of eight)
// writes exactly its rows.
TEST_P(RowLaneForms, RowRangesInsideGroupsWriteOnlyTheirRows) {
    std::mt19937 rng(43);
    const size_t m = 40, n = 11, k = 256;
    const auto x = row_lane_floats(rng, m * k);
    const RowLaneWeights w = row_lane_random_weights(rng, n, k);
    const auto seen = row_lane_each_form([&](const std::string& form) {
        const QuantActivation act(x.data(), m, k, k, true, true);
        const ArrayF32 xa = ArrayF32::from_vector({m, k}, x);
        const ArrayF32 full4 = matmul_q4_k(xa, w.w4), full6 = matmul_q6_k(xa, w.w6), full8 = matmul_q8_0(xa, w.w8);
        const float kSentinel = -7.25f;
        for (auto [r0, r1] : {std::pair<size_t, size_t>{5, 21}, {17, 18}, {0, 40}, {33, 40}, {12, 12}, {9, 14}, {16, 23}}) {
            std::vector<float> o4(m * n, kSentinel), o6(m * n, kSentinel), o8(m * n, kSentinel);
            act.tile(std::span<const BlockQ4_K>(w.w4), r0, r1, 2, n, o4.data(), n);
            act.tile(std::span<const BlockQ6_K>(w.w6), r0, r1, 2, n, o6.data(), n);
            act.tile(std::span<const BlockQ8_0>(w.w8), r0, r1, 2, n, o8.data(), n);
            for (size_t r = 0; r < m; ++r)
                for (size_t j = 0; j < n; ++j) {
                    const bool inside = r >= r0 && r < r1 && j >= 2;
                    const auto where = form + " " + std::to_string(r0) + ".." + std::to_string(r1) +
                                       " r=" + std::to_string(r) + " j=" + std::to_string(j);
                    EXPECT_EQ(vemrix::testing::float_bits(o4[r * n + j]), vemrix::testing::float_bits(inside ? full4(r, j) : kSentinel)) << where;
                    EXPECT_EQ(vemrix::testing::float_bits(o6[r * n + j]), vemrix::testing::float_bits(inside ? full6(r, j) : kSentinel)) << where;
                    EXPECT_EQ(vemrix::testing::float_bits(o8[r * n + j]), vemrix::testing::float_bits(inside ? full8(r, j) : kSentinel)) << where;
                }
        }
        std::vector<float> out(m * n);
        const KernelForm f = kernel_form();
        EXPECT_THROW(
            q4_k_kernels().row_lanes(RowLaneQ8K(m, 1, f), 0, m + 1, w.w4.data(), n, out.data(), n),
            InvariantError);
        EXPECT_THROW(
            q6_k_kernels().row_lanes(RowLaneQ8K(m, 1, f), 0, m + 1, w.w6.data(), n, out.data(), n),
            InvariantError);
        // Activations laid out for another form (the two layouts: halves
        // apart for AVX2, sixteen lanes together for AVX-512) are refused.
        for (KernelForm other : {KernelForm::kAvx2, KernelForm::kAvx512, KernelForm::kAvx512Vnni}) {
            if (other != f) {
                EXPECT_THROW(q4_k_kernels().row_lanes(RowLaneQ8K(16, 1, other), 0, 16, w.w4.data(),
                                                      n, out.data(), n),
                             InvariantError);
            }
        }
    });
    if (seen.empty()) GTEST_SKIP() << "no row-lane form here";
    // The portable form has no row-lane kernels, nor activations for them.
    EXPECT_THROW(RowLaneQ8K(16, 1, KernelForm::kPortable), InvariantError);
    EXPECT_THROW(RowLaneF32(16, 32, KernelForm::kPortable), InvariantError);
}

// Q8_0 alone takes any multiple of 32 values: rows whose block count leaves a
// partial chunk, weight-row counts with a remainder of eight, odd row counts,
// blocks of -128 quants at the largest scale, infinite and NaN scales; each output equals the scalar
// one-row form, under every form and thread count.
TEST_P(RowLaneForms, Q8_0PartialChunksMatchScalarFormAtEveryThreadCount) {
    struct Case {
        size_t m, n, k;
    };
    const Case cases[] = {{53, 13, 1184}, {16, 9, 32}, {31, 8, 544}, {47, 3, 2080}};
    std::mt19937 rng(45);
    for (const Case& c : cases) {
        const auto x = row_lane_floats(rng, c.m * c.k);
        auto w = row_lane_blocks<BlockQ8_0>(rng, c.n * c.k / QK8_0);
        for (size_t i = 0; i < w.size(); i += 5) {
            std::memset(w[i].qs, 0x80, sizeof(w[i].qs));
            w[i].d = f16_from_f32(i % 2 ? 65504.0f : -65504.0f);
        }
        // An infinite scale and a NaN one with a payload, in different weight
        // rows (which of two NaNs an addition keeps is not fixed): the same
        // bits as the scalar form wherever they reach an output.
        const size_t bpr = c.k / QK8_0;
        w[3].d = f16::from_bits(0x7C00);
        w[(c.n - 1) * bpr].d = f16::from_bits(0xFE01);
        const ArrayF32 xa = ArrayF32::from_vector({c.m, c.k}, x);
        const auto seen = row_lane_each_form([&](const std::string& form) {
            const ArrayF32 one = pool::with_threads(1, [&] { return matmul_q8_0(xa, w); });
            for (size_t r = 0; r < c.m; ++r)
                for (size_t j = 0; j < c.n; ++j) {
                    float want;
                    ref::matvec_q8_0(std::span(&want, 1), std::span<const float>(x.data() + r * c.k, c.k),
                                     std::span(w).subspan(j * c.k / QK8_0, c.k / QK8_0), c.k);
                    ASSERT_EQ(vemrix::testing::float_bits(one(r, j)), vemrix::testing::float_bits(want))
                        << form << " m=" << c.m << " k=" << c.k << " r=" << r << " j=" << j;
                }
            for (size_t threads : {2, 8}) {
                const ArrayF32 many = pool::with_threads(threads, [&] { return matmul_q8_0(xa, w); });
                EXPECT_EQ(std::memcmp(one.data(), many.data(), c.m * c.n * 4), 0)
                    << form << " m=" << c.m << " k=" << c.k << " threads=" << threads;
            }
        });
        if (seen.empty()) GTEST_SKIP() << "no row-lane form here";
    }
}

TEST_P(RowLaneForms, ResultsDoNotDependOnThreadCount) {
    std::mt19937 rng(44);
    const size_t m = 150, n = 200, k = 512;
    const ArrayF32 x = ArrayF32::from_vector({m, k}, row_lane_floats(rng, m * k));
    const RowLaneWeights w = row_lane_random_weights(rng, n, k);
    auto run = [&] { return std::vector<ArrayF32>{matmul_q4_k(x, w.w4), matmul_q6_k(x, w.w6), matmul_q8_0(x, w.w8)}; };
    const auto seen = row_lane_each_form([&](const std::string& form) {
        const auto one = pool::with_threads(1, run);
        for (size_t threads : {2, 8}) {
            const auto many = pool::with_threads(threads, run);
            for (size_t i = 0; i < one.size(); ++i)
                EXPECT_EQ(std::memcmp(one[i].data(), many[i].data(), m * n * 4), 0)
                    << form << " threads=" << threads << " kind " << i;
        }
    });
    if (seen.empty()) GTEST_SKIP() << "no row-lane form here";
}

INSTANTIATE_TEST_SUITE_P(X86Forms, RowLaneForms,
                         ::testing::Values(KernelForm::kAvx2, KernelForm::kAvx512,
                                           KernelForm::kAvx512Vnni),
                         [](const ::testing::TestParamInfo<KernelForm>& i) {
                             return vemrix::testing::kernel_form_test_name(i.param);
                         });

}  // namespace
}  // namespace vemrix
