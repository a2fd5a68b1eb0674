// The AVX-512 VNNI decode product (one Q8_K activation row against many Q4_K
// weight rows) against the scalar one-row form, bit for bit: random blocks,
// extreme scales, minimums, quants and activations, row counts with a short
// last step, the matrix driver at several thread counts, and the dispatch
// really choosing the form on a machine that has it.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kquant_rows_avx512.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/ops/matmul/matmul.h"

namespace vemrix {
namespace {

uint32_t kq_rows_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::vector<BlockQ4_K> kq_rows_random_q4k(std::mt19937& rng, size_t n) {
    std::vector<BlockQ4_K> v(n);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> sc(-0.05f, 0.05f);
    for (auto& b : v) {
        auto* p = reinterpret_cast<uint8_t*>(&b);
        for (size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<uint8_t>(byte(rng));
        b.d = f16_from_f32(sc(rng));
        b.dmin = f16_from_f32(sc(rng));
    }
    return v;
}

BlockVec<BlockQ8_K> kq_rows_random_q8k(std::mt19937& rng, size_t nb) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(nb * QK_K);
    for (auto& v : x) v = g(rng);
    return quantize_row_q8_k(x);
}

// Every output of the form, called directly and through the dispatching
// driver (which takes this form for every row length), against the scalar form.
void kq_rows_expect_rows(const std::vector<BlockQ4_K>& w, size_t rows, size_t bpr, const BlockVec<BlockQ8_K>& y,
                         const char* what) {
    const size_t n = bpr * QK_K;
    std::vector<float> direct(rows + 1, -7.0f), dispatched(rows + 1, -7.0f);
    q4_k_rows_avx512(bpr, w.data(), rows, y.data(), direct.data());
    vec_dot_q4_k_rows(n, w, rows, y, dispatched.data());
    for (size_t j = 0; j < rows; ++j) {
        const float want = ref::vec_dot_q4_k_q8_k(n, std::span(w).subspan(j * bpr, bpr), y);
        ASSERT_EQ(kq_rows_bits(direct[j]), kq_rows_bits(want)) << what << " rows " << rows << " bpr " << bpr << " row " << j;
        ASSERT_EQ(kq_rows_bits(dispatched[j]), kq_rows_bits(want)) << what << " rows " << rows << " row " << j;
    }
    EXPECT_EQ(direct[rows], -7.0f) << "wrote past the last row";
    EXPECT_EQ(dispatched[rows], -7.0f) << "wrote past the last row";
}

TEST(KQuantRowsAvx512, RandomBlocksMatchScalarFormBitForBit) {
    if (!kquant_rows_avx512_cpu_has()) GTEST_SKIP() << "no AVX-512 VNNI here";
    ASSERT_TRUE(kquant_rows_avx512_active());
    std::mt19937 rng(2301);
    for (size_t bpr : {1u, 3u, 8u, 16u, 33u}) {
        for (size_t rows : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 64u}) {
            for (int rep = 0; rep < 3; ++rep) {
                const auto w = kq_rows_random_q4k(rng, rows * bpr);
                const auto y = kq_rows_random_q8k(rng, bpr);
                kq_rows_expect_rows(w, rows, bpr, y, "random");
            }
        }
    }
}

TEST(KQuantRowsAvx512, ExtremeValuesStayExact) {
    if (!kquant_rows_avx512_cpu_has()) GTEST_SKIP() << "no AVX-512 VNNI here";
    std::mt19937 rng(2302);
    const uint8_t scale_bytes[] = {0x00, 0xFF, 0x3F, 0xC0, 0x0F, 0xF0};
    const uint8_t quant_bytes[] = {0x00, 0xFF, 0x0F, 0xF0};
    const float halves[] = {1.0f, -1.0f, 65504.0f, 6.0e-8f, 0.0f};
    const int8_t acts[] = {-128, 127, 0};
    const size_t bpr = 8, rows = 7;
    for (uint8_t sb : scale_bytes)
        for (uint8_t qb : quant_bytes)
            for (int8_t a : acts) {
                std::vector<BlockQ4_K> w = kq_rows_random_q4k(rng, rows * bpr);
                for (size_t i = 0; i < w.size(); ++i) {
                    auto& b = w[i];
                    std::memset(b.scales, sb, sizeof b.scales);
                    if (i % 3 != 2) std::memset(b.qs, qb, sizeof b.qs);  // every third block keeps random quants
                    b.d = f16_from_f32(halves[i % 5]);
                    b.dmin = f16_from_f32(halves[(i + 2) % 5]);
                }
                BlockVec<BlockQ8_K> y(bpr);
                for (size_t i = 0; i < bpr; ++i) {
                    y[i].d = i % 2 == 0 ? 1.0f : 3.0e-3f;
                    std::memset(y[i].qs, static_cast<uint8_t>(a), sizeof y[i].qs);
                    for (auto& s : y[i].bsums) s = static_cast<int16_t>(16 * a);
                }
                kq_rows_expect_rows(w, rows, bpr, y, "extreme");
            }
    // Sixteen-value sums are taken as given, even where they are not the
    // quants' sums (the scalar form reads them the same way).
    std::vector<BlockQ4_K> w = kq_rows_random_q4k(rng, 5 * bpr);
    auto y = kq_rows_random_q8k(rng, bpr);
    for (auto& b : y)
        for (size_t g = 0; g < 16; ++g) b.bsums[g] = static_cast<int16_t>(g % 2 ? 32767 : -32768);
    kq_rows_expect_rows(w, 5, bpr, y, "bsums");
}

TEST(KQuantRowsAvx512, DecodeProductsDoNotDependOnThreadCount) {
    std::mt19937 rng(2303);
    const size_t k = QK_K * 8, n = 203;  // the attention and MLP input width of a 1B model; a short last step
    std::vector<float> xv(k);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (auto& v : xv) v = g(rng);
    const ArrayF32 x = ArrayF32::from_vector({1, k}, xv);
    const auto w = kq_rows_random_q4k(rng, n * k / QK_K);
    const auto q = quantize_row_q8_k(xv);
    const auto one = pool::with_threads(1, [&] { return matmul_q4_k(x, w); });
    for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(kq_rows_bits(one(0, j)), kq_rows_bits(ref::vec_dot_q4_k_q8_k(k, std::span(w).subspan(j * k / QK_K, k / QK_K), q)))
            << "feature " << j;
    for (size_t threads : {2, 8}) {
        const auto many = pool::with_threads(threads, [&] { return matmul_q4_k(x, w); });
        EXPECT_EQ(std::memcmp(one.data(), many.data(), n * 4), 0) << "threads " << threads;
    }
}

// On a machine with the instructions the dispatch must choose the form (a
// broken processor check would silently fall back to the portable kernels);
// restricted to AVX2, or turned off, it must not.
TEST(KQuantRowsAvx512, DispatchChoosesTheFormWhereTheMachineHasIt) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const bool machine = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                         __builtin_cpu_supports("avx512vnni");
#else
    const bool machine = false;
#endif
    EXPECT_EQ(kquant_rows_avx512_cpu_has(), machine);
    EXPECT_EQ(kquant_rows_avx512_active(), machine);
    set_kquant_rows_avx512_allowed(false);
    EXPECT_FALSE(kquant_rows_avx512_active());
    set_kquant_rows_avx512_allowed(true);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    EXPECT_FALSE(kquant_rows_avx512_active());
    hwy::SetSupportedTargetsForTest(0);
    if (!machine) {
        std::vector<float> out(1);
        EXPECT_THROW(q4_k_rows_avx512(1, nullptr, 1, nullptr, out.data()), InvariantError);
        GTEST_SKIP() << "no AVX-512 VNNI here: only the portable kernels ran";
    }
}

}  // namespace
}  // namespace vemrix
