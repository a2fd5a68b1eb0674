// The four-row decode products (one Q8_K activation row against many Q4_K or
// Q6_K weight rows), AVX-512 VNNI and AVX2 forms, against the scalar one-row
// forms, bit for bit: random blocks at many row lengths and row counts (a
// short last step), extreme scales, minimums, quants and activations, the
// matrix driver at several thread counts with the dispatch at its best target
// and restricted to AVX2, and the dispatch really choosing the forms on a
// machine that has them.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/cpu_features.h"
#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kquant_rows_avx2.h"
#include "engine/cpu/kernels/kquant_rows_avx512.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/matmul/matmul.h"
#include "support/float_bits.h"

namespace vemrix {
namespace {

using testing::float_bits;

// Random bytes everywhere, then scales of either sign for d (and dmin).
template <typename B>
std::vector<B> kq_rows_random_blocks(std::mt19937& rng, size_t n) {
    std::vector<B> v(n);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> sc(-0.05f, 0.05f);
    for (auto& b : v) {
        auto* p = reinterpret_cast<uint8_t*>(&b);
        for (size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<uint8_t>(byte(rng));
        b.d = f16_from_f32(sc(rng));
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(sc(rng));
    }
    return v;
}

BlockVec<BlockQ8_K> kq_rows_random_q8k(std::mt19937& rng, size_t nb) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(nb * QK_K);
    for (auto& v : x) v = g(rng);
    return quantize_row_q8_k(x);
}

// The forms this machine has, and the scalar reference, for each weight kind.
template <typename B>
using KqRowsFn = void (*)(size_t, const B*, size_t, const BlockQ8_K*, float*);
template <typename B>
struct KqRowsForm {
    const char* name;
    KqRowsFn<B> fn;
};
std::vector<KqRowsForm<BlockQ4_K>> kq_rows_forms(const BlockQ4_K*) {
    std::vector<KqRowsForm<BlockQ4_K>> f;
    if (kquant_rows_avx512_cpu_has()) f.push_back({"avx512", q4_k_rows_avx512});
    if (kquant_rows_avx2_cpu_has()) f.push_back({"avx2", q4_k_rows_avx2});
    return f;
}
std::vector<KqRowsForm<BlockQ6_K>> kq_rows_forms(const BlockQ6_K*) {
    std::vector<KqRowsForm<BlockQ6_K>> f;
    if (kquant_rows_avx512_cpu_has()) f.push_back({"avx512", q6_k_rows_avx512});
    if (kquant_rows_avx2_cpu_has()) f.push_back({"avx2", q6_k_rows_avx2});
    return f;
}
void kq_rows_dispatched(size_t n, std::span<const BlockQ4_K> w, size_t rows, std::span<const BlockQ8_K> y,
                        float* out) {
    vec_dot_q4_k_rows(n, w, rows, y, out);
}
void kq_rows_dispatched(size_t n, std::span<const BlockQ6_K> w, size_t rows, std::span<const BlockQ8_K> y,
                        float* out) {
    vec_dot_q6_k_rows(n, w, rows, y, out);
}
float kq_rows_reference(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y) {
    return ref::vec_dot_q4_k_q8_k(n, x, y);
}
float kq_rows_reference(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y) {
    return ref::vec_dot_q6_k_q8_k(n, x, y);
}
ArrayF32 kq_rows_matmul(const ArrayF32& x, std::span<const BlockQ4_K> w) { return matmul_q4_k(x, w); }
ArrayF32 kq_rows_matmul(const ArrayF32& x, std::span<const BlockQ6_K> w) { return matmul_q6_k(x, w); }

// Every output of each form, called directly, and of the dispatching driver
// (which takes a form for every row length), against the scalar form.
template <typename B>
void kq_rows_expect_rows(const std::vector<B>& w, size_t rows, size_t bpr, const BlockVec<BlockQ8_K>& y,
                         const char* what) {
    const size_t n = bpr * QK_K;
    std::vector<float> want(rows);
    for (size_t j = 0; j < rows; ++j) want[j] = kq_rows_reference(n, std::span(w).subspan(j * bpr, bpr), y);
    auto expect = [&](const std::vector<float>& got, const char* form) {
        for (size_t j = 0; j < rows; ++j)
            ASSERT_EQ(float_bits(got[j]), float_bits(want[j]))
                << what << " " << form << " rows " << rows << " bpr " << bpr << " row " << j;
        EXPECT_EQ(got[rows], -7.0f) << form << " wrote past the last row";
    };
    for (const auto& f : kq_rows_forms(w.data())) {
        std::vector<float> direct(rows + 1, -7.0f);
        f.fn(bpr, w.data(), rows, y.data(), direct.data());
        expect(direct, f.name);
    }
    std::vector<float> dispatched(rows + 1, -7.0f);
    kq_rows_dispatched(n, w, rows, y, dispatched.data());
    expect(dispatched, "dispatched");
}

template <typename B>
void kq_rows_random_cases(uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t bpr : {1u, 2u, 3u, 8u, 16u, 33u}) {
        for (size_t rows : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 64u, 67u}) {
            for (int rep = 0; rep < 3; ++rep) {
                const auto w = kq_rows_random_blocks<B>(rng, rows * bpr);
                const auto y = kq_rows_random_q8k(rng, bpr);
                kq_rows_expect_rows(w, rows, bpr, y, "random");
            }
        }
    }
}

TEST(KQuantRowsAvx512, RandomBlocksMatchScalarFormBitForBit) {
    if (!kquant_rows_avx2_cpu_has()) GTEST_SKIP() << "no AVX2 here";
    // The dispatch at the best target, then restricted to AVX2.
    for (int64_t targets : {int64_t{0}, int64_t{HWY_AVX2}}) {
        SCOPED_TRACE(targets == 0 ? "best target" : "AVX2");
        hwy::SetSupportedTargetsForTest(targets);
        kq_rows_random_cases<BlockQ4_K>(2301);
        kq_rows_random_cases<BlockQ6_K>(2304);
    }
    hwy::SetSupportedTargetsForTest(0);
}

// Activation blocks with every quant equal to a (and the matching 16-value sums).
BlockVec<BlockQ8_K> kq_rows_constant_q8k(size_t bpr, int8_t a) {
    BlockVec<BlockQ8_K> y(bpr);
    for (size_t i = 0; i < bpr; ++i) {
        y[i].d = i % 2 == 0 ? 1.0f : 3.0e-3f;
        std::memset(y[i].qs, static_cast<uint8_t>(a), sizeof y[i].qs);
        for (auto& s : y[i].bsums) s = static_cast<int16_t>(16 * a);
    }
    return y;
}

const float kKqRowsHalves[] = {1.0f, -1.0f, 65504.0f, 6.0e-8f, 0.0f};
const int8_t kKqRowsActs[] = {-128, 127, 0};

TEST(KQuantRowsAvx512, ExtremeValuesStayExact) {
    if (!kquant_rows_avx2_cpu_has()) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(2302);
    const size_t bpr = 8, rows = 7;
    const uint8_t q4_scale_bytes[] = {0x00, 0xFF, 0x3F, 0xC0, 0x0F, 0xF0};
    const uint8_t q4_quant_bytes[] = {0x00, 0xFF, 0x0F, 0xF0};
    for (uint8_t sb : q4_scale_bytes)
        for (uint8_t qb : q4_quant_bytes)
            for (int8_t a : kKqRowsActs) {
                std::vector<BlockQ4_K> w = kq_rows_random_blocks<BlockQ4_K>(rng, rows * bpr);
                for (size_t i = 0; i < w.size(); ++i) {
                    auto& b = w[i];
                    std::memset(b.scales, sb, sizeof b.scales);
                    if (i % 3 != 2) std::memset(b.qs, qb, sizeof b.qs);  // every third block keeps random quants
                    b.d = f16_from_f32(kKqRowsHalves[i % 5]);
                    b.dmin = f16_from_f32(kKqRowsHalves[(i + 2) % 5]);
                }
                kq_rows_expect_rows(w, rows, bpr, kq_rows_constant_q8k(bpr, a), "extreme Q4_K");
            }
    // Q4_K reads the sixteen-value sums as given, even where they are not the
    // quants' sums (the scalar form reads them the same way).
    std::vector<BlockQ4_K> w = kq_rows_random_blocks<BlockQ4_K>(rng, 5 * bpr);
    auto y = kq_rows_random_q8k(rng, bpr);
    for (auto& b : y)
        for (size_t g = 0; g < 16; ++g) b.bsums[g] = static_cast<int16_t>(g % 2 ? 32767 : -32768);
    kq_rows_expect_rows(w, 5, bpr, y, "bsums");

    // Q6_K: the largest and smallest scales and 6-bit quants (low nibbles and
    // high bit pairs set apart), against the largest activations of each sign.
    const int8_t q6_scales[] = {-128, 127, 0, -1};
    const uint8_t q6_low_bytes[] = {0x00, 0xFF, 0x0F, 0xF0};
    const uint8_t q6_high_bytes[] = {0x00, 0xFF, 0x55, 0xAA};
    for (int8_t sc : q6_scales)
        for (size_t v = 0; v < 4; ++v)
            for (int8_t a : kKqRowsActs) {
                std::vector<BlockQ6_K> w6 = kq_rows_random_blocks<BlockQ6_K>(rng, rows * bpr);
                for (size_t i = 0; i < w6.size(); ++i) {
                    auto& b = w6[i];
                    std::memset(b.scales, static_cast<uint8_t>(sc), sizeof b.scales);
                    if (i % 3 != 2) {  // every third block keeps random quants
                        std::memset(b.ql, q6_low_bytes[v], sizeof b.ql);
                        std::memset(b.qh, q6_high_bytes[(v + i) % 4], sizeof b.qh);
                    }
                    b.d = f16_from_f32(kKqRowsHalves[i % 5]);
                }
                kq_rows_expect_rows(w6, rows, bpr, kq_rows_constant_q8k(bpr, a), "extreme Q6_K");
            }
}

template <typename B>
void kq_rows_expect_thread_independent(uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t k = QK_K * 8, n = 203;  // the attention and MLP input width of a 1B model; a short last step
    std::vector<float> xv(k);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (auto& v : xv) v = g(rng);
    const ArrayF32 x = ArrayF32::from_vector({1, k}, xv);
    const auto w = kq_rows_random_blocks<B>(rng, n * k / QK_K);
    const auto q = quantize_row_q8_k(xv);
    const auto one = pool::with_threads(1, [&] { return kq_rows_matmul(x, w); });
    for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(float_bits(one(0, j)), float_bits(kq_rows_reference(k, std::span(w).subspan(j * k / QK_K, k / QK_K), q)))
            << "feature " << j;
    for (size_t threads : {2, 8}) {
        const auto many = pool::with_threads(threads, [&] { return kq_rows_matmul(x, w); });
        EXPECT_EQ(std::memcmp(one.data(), many.data(), n * 4), 0) << "threads " << threads;
    }
}

// At the best target the processor has, then restricted to AVX2 (the AVX2
// form where an AVX-512 machine would take the VNNI form).
TEST(KQuantRowsAvx512, DecodeProductsDoNotDependOnThreadCount) {
    for (int64_t targets : {int64_t{0}, int64_t{HWY_AVX2}}) {
        SCOPED_TRACE(targets == 0 ? "best target" : "AVX2");
        hwy::SetSupportedTargetsForTest(targets);
        kq_rows_expect_thread_independent<BlockQ4_K>(2303);
        kq_rows_expect_thread_independent<BlockQ6_K>(2305);
    }
    hwy::SetSupportedTargetsForTest(0);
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
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
#else
    const bool avx2 = false;
#endif
    EXPECT_EQ(kquant_rows_avx2_cpu_has(), avx2);
    EXPECT_EQ(kquant_rows_avx2_enabled(), avx2);
    set_kquant_rows_avx2_allowed(false);
    EXPECT_FALSE(kquant_rows_avx2_enabled());
    set_kquant_rows_avx2_allowed(true);
    EXPECT_EQ(kquant_rows_avx512_cpu_has(), machine);
    EXPECT_EQ(kquant_rows_avx512_enabled(), machine);
    EXPECT_EQ(kquant_rows_avx512_active(), machine);
    set_kquant_rows_avx512_allowed(false);
    EXPECT_FALSE(kquant_rows_avx512_enabled());
    EXPECT_FALSE(kquant_rows_avx512_active());
    set_kquant_rows_avx512_allowed(true);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    EXPECT_FALSE(kquant_rows_avx512_active());
    hwy::SetSupportedTargetsForTest(0);
    std::vector<float> out(1);
    if (!avx2) {
        EXPECT_THROW(q4_k_rows_avx2(1, nullptr, 1, nullptr, out.data()), InvariantError);
        EXPECT_THROW(q6_k_rows_avx2(1, nullptr, 1, nullptr, out.data()), InvariantError);
    }
    if (!machine) {
        EXPECT_THROW(q4_k_rows_avx512(1, nullptr, 1, nullptr, out.data()), InvariantError);
        EXPECT_THROW(q6_k_rows_avx512(1, nullptr, 1, nullptr, out.data()), InvariantError);
        GTEST_SKIP() << "no AVX-512 VNNI here";
    }
}

}  // namespace
}  // namespace vemrix
