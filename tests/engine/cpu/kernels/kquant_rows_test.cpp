// The decode products (one Q8_K activation row against many Q4_K or Q6_K
// weight rows) of every kernel form, forced, against the scalar one-row forms,
// bit for bit: random blocks at many row lengths and row counts (a short last
// step), extreme scales, minimums, quants and activations, the matrix driver
// at several thread counts; and the forms found being the processor's.
#include "engine/cpu/kernels/kquant_rows.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "engine/base/cpu_features.h"
#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/kquant_rows_avx512_vnni.h"
#include "engine/cpu/kernels/kquant_rows_parts.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/matmul/matmul.h"
#include "support/float_bits.h"
#include "support/target_checks.h"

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

// The decode entry of one form's table, for each weight kind.
template <typename B>
using KqRowsFn = void (*)(size_t, const B*, size_t, const BlockQ8_K*, float*);
KqRowsFn<BlockQ4_K> kq_rows_form(const BlockQ4_K*, KernelForm f) { return q4_k_kernels(f).rows; }
KqRowsFn<BlockQ6_K> kq_rows_form(const BlockQ6_K*, KernelForm f) { return q6_k_kernels(f).rows; }
void kq_rows_dispatched(size_t n, std::span<const BlockQ4_K> w, size_t rows,
                        std::span<const BlockQ8_K> y, float* out) {
    vec_dot_q4_k_rows(n, w, rows, y, out);
}
void kq_rows_dispatched(size_t n, std::span<const BlockQ6_K> w, size_t rows,
                        std::span<const BlockQ8_K> y, float* out) {
    vec_dot_q6_k_rows(n, w, rows, y, out);
}
float kq_rows_reference(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y) {
    return ref::vec_dot_q4_k_q8_k(n, x, y);
}
float kq_rows_reference(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y) {
    return ref::vec_dot_q6_k_q8_k(n, x, y);
}
ArrayF32 kq_rows_matmul(const ArrayF32& x, std::span<const BlockQ4_K> w) {
    return matmul_q4_k(x, w);
}
ArrayF32 kq_rows_matmul(const ArrayF32& x, std::span<const BlockQ6_K> w) {
    return matmul_q6_k(x, w);
}

// Every output of the form's decode entry, called directly, and of the
// checked one-row driver (the form in use, forced by the caller), against the
// scalar form.
template <typename B>
void kq_rows_expect_rows(const std::vector<B>& w, size_t rows, size_t bpr,
                         const BlockVec<BlockQ8_K>& y, const char* what) {
    const size_t n = bpr * QK_K;
    std::vector<float> want(rows);
    for (size_t j = 0; j < rows; ++j)
        want[j] = kq_rows_reference(n, std::span(w).subspan(j * bpr, bpr), y);
    auto expect = [&](const std::vector<float>& got, const char* form) {
        for (size_t j = 0; j < rows; ++j)
            ASSERT_EQ(float_bits(got[j]), float_bits(want[j]))
                << what << " " << form << " rows " << rows << " bpr " << bpr << " row " << j;
        EXPECT_EQ(got[rows], -7.0f) << form << " wrote past the last row";
    };
    {
        std::vector<float> direct(rows + 1, -7.0f);
        kq_rows_form(w.data(), kernel_form())(bpr, w.data(), rows, y.data(), direct.data());
        expect(direct, kernel_form_name(kernel_form()));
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

// Each form of the decode tables, forced; a form this processor lacks is
// skipped, naming what it needs.
class KQuantRowsForm : public vemrix::testing::KernelFormTest {};

TEST_P(KQuantRowsForm, RandomBlocksMatchScalarFormBitForBit) {
    kq_rows_random_cases<BlockQ4_K>(2301);
    kq_rows_random_cases<BlockQ6_K>(2304);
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

TEST_P(KQuantRowsForm, ExtremeValuesStayExact) {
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
                    if (i % 3 != 2)
                        std::memset(b.qs, qb,
                                    sizeof b.qs);  // every third block keeps random quants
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
    const size_t k = QK_K * 8,
                 n = 203;  // the attention and MLP input width of a 1B model; a short last step
    std::vector<float> xv(k);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (auto& v : xv) v = g(rng);
    const ArrayF32 x = ArrayF32::from_vector({1, k}, xv);
    const auto w = kq_rows_random_blocks<B>(rng, n * k / QK_K);
    const auto q = quantize_row_q8_k(xv);
    const auto one = pool::with_threads(1, [&] { return kq_rows_matmul(x, w); });
    for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(float_bits(one(0, j)),
                  float_bits(kq_rows_reference(k, std::span(w).subspan(j * k / QK_K, k / QK_K), q)))
            << "feature " << j;
    for (size_t threads : {2, 8}) {
        const auto many = pool::with_threads(threads, [&] { return kq_rows_matmul(x, w); });
        EXPECT_EQ(std::memcmp(one.data(), many.data(), n * 4), 0) << "threads " << threads;
    }
}

TEST_P(KQuantRowsForm, DecodeProductsDoNotDependOnThreadCount) {
    kq_rows_expect_thread_independent<BlockQ4_K>(2303);
    kq_rows_expect_thread_independent<BlockQ6_K>(2305);
}

// The folded decode body at two 32-byte parts per vector, as the 512-bit form
// takes it, run here on pairs of 256-bit registers: every primitive does per
// part what its AVX-512 instruction does per 256-bit half, so this checks the
// body's indexing of parts (chunks, scales, shifts, the fold) on any AVX2
// processor; the 512-bit form differs only in the primitives themselves.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace kq_two_part {
#define VEMRIX_KQF_TARGET VEMRIX_KQ_ROWS_AVX2_TARGET
struct KqV {
    static constexpr size_t kParts = 2;
    struct I {
        __m256i v[2];
    };
    static VEMRIX_KQF_TARGET inline __m256i ld(const void* p) {
        return _mm256_loadu_si256(static_cast<const __m256i*>(p));
    }
    static VEMRIX_KQF_TARGET inline I load(const void* p) {
        return {{ld(p), ld(static_cast<const char*>(p) + 32)}};
    }
    static VEMRIX_KQF_TARGET inline I load_strided(const void* p, size_t stride) {
        return {{ld(p), ld(static_cast<const char*>(p) + stride)}};
    }
    static VEMRIX_KQF_TARGET inline I bcast256(const void* p) { return {{ld(p), ld(p)}}; }
    static VEMRIX_KQF_TARGET inline I bcast128(__m128i u) {
        return {{_mm256_broadcastsi128_si256(u), _mm256_broadcastsi128_si256(u)}};
    }
    static VEMRIX_KQF_TARGET inline I set8(int v) {
        return {{_mm256_set1_epi8(static_cast<char>(v)), _mm256_set1_epi8(static_cast<char>(v))}};
    }
    static VEMRIX_KQF_TARGET inline I zero() {
        return {{_mm256_setzero_si256(), _mm256_setzero_si256()}};
    }
    static VEMRIX_KQF_TARGET inline I and_(I a, I b) {
        return {{_mm256_and_si256(a.v[0], b.v[0]), _mm256_and_si256(a.v[1], b.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline I or_(I a, I b) {
        return {{_mm256_or_si256(a.v[0], b.v[0]), _mm256_or_si256(a.v[1], b.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline I srli16(I a, int s) {
        return {{_mm256_srli_epi16(a.v[0], s), _mm256_srli_epi16(a.v[1], s)}};
    }
    static VEMRIX_KQF_TARGET inline I shuffle8(I a, I idx) {
        return {{_mm256_shuffle_epi8(a.v[0], idx.v[0]), _mm256_shuffle_epi8(a.v[1], idx.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline I set16_parts(int a0, int a1) {
        return {
            {_mm256_set1_epi16(static_cast<short>(a0)), _mm256_set1_epi16(static_cast<short>(a1))}};
    }
    static VEMRIX_KQF_TARGET inline I maddubs(I a, I b) {
        return {{_mm256_maddubs_epi16(a.v[0], b.v[0]), _mm256_maddubs_epi16(a.v[1], b.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline I madd(I a, I b) {
        return {{_mm256_madd_epi16(a.v[0], b.v[0]), _mm256_madd_epi16(a.v[1], b.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline I add32(I a, I b) {
        return {{_mm256_add_epi32(a.v[0], b.v[0]), _mm256_add_epi32(a.v[1], b.v[1])}};
    }
    static VEMRIX_KQF_TARGET inline __m256i fold256(I a) {
        return _mm256_add_epi32(a.v[0], a.v[1]);
    }
    // vpsllvw by (4 | 2), vpsrlvw by (0 | 2).
    static VEMRIX_KQF_TARGET inline I q6k_high(I qh, int k0) {
        if (k0 == 0) return {{_mm256_slli_epi16(qh.v[0], 4), _mm256_slli_epi16(qh.v[1], 2)}};
        return {{qh.v[0], _mm256_srli_epi16(qh.v[1], 2)}};
    }
    // vpermw: 128-bit lane L of the 512 bits takes sc16[2 t0 + L].
    static VEMRIX_KQF_TARGET inline I q6k_scales(__m256i sc16, int t0) {
        alignas(32) int16_t s[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sc16);
        return {{_mm256_setr_m128i(_mm_set1_epi16(s[2 * t0]), _mm_set1_epi16(s[2 * t0 + 1])),
                 _mm256_setr_m128i(_mm_set1_epi16(s[2 * t0 + 2]), _mm_set1_epi16(s[2 * t0 + 3]))}};
    }
};
#include "engine/cpu/kernels/kquant_rows_folded-inl.h"
#include "engine/cpu/kernels/q4_k_rows_folded-inl.h"
#include "engine/cpu/kernels/q6_k_rows_folded-inl.h"
#undef VEMRIX_KQF_TARGET
}  // namespace kq_two_part

template <typename K>
void kq_two_part_expect(uint32_t seed) {
    using B = typename K::Block;
    std::mt19937 rng(seed);
    for (size_t bpr : {1u, 3u, 8u}) {
        for (size_t rows : {1u, 4u, 7u, 13u}) {
            const auto w = kq_rows_random_blocks<B>(rng, rows * bpr);
            const auto y = kq_rows_random_q8k(rng, bpr);
            std::vector<float> got(rows);
            kq_two_part::kqf_run<K>(bpr, w.data(), rows, y.data(), got.data());
            for (size_t j = 0; j < rows; ++j)
                ASSERT_EQ(float_bits(got[j]),
                          float_bits(
                              kq_rows_reference(bpr * QK_K, std::span(w).subspan(j * bpr, bpr), y)))
                    << "rows " << rows << " bpr " << bpr << " row " << j;
        }
    }
}

TEST(KQuantRowsFolded, TwoPartBodyMatchesScalarForm) {
    if (!kernel_form_available(KernelForm::kAvx2))
        GTEST_SKIP() << "no AVX2 here (" << vemrix::testing::kernel_form_needs(KernelForm::kAvx2)
                     << ")";
    kq_two_part_expect<kq_two_part::KqfQ4K>(2306);
    kq_two_part_expect<kq_two_part::KqfQ6K>(2307);
}
#endif

INSTANTIATE_TEST_SUITE_P(EveryForm, KQuantRowsForm, ::testing::ValuesIn(kAllKernelForms),
                         [](const ::testing::TestParamInfo<KernelForm>& i) {
                             return vemrix::testing::kernel_form_test_name(i.param);
                         });

// The forms found are the processor's: a broken check would silently run a
// lesser form, or run instructions the processor lacks. The tables follow a
// forced form, and a form the processor lacks is refused.
TEST(KernelForms, DetectionMatchesTheProcessorAndTablesFollowTheForm) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512dq");
    const bool vnni = avx512 && __builtin_cpu_supports("avx512vnni");
#else
    const bool avx2 = false, avx512 = false, vnni = false;
#endif
    EXPECT_TRUE(kernel_form_available(KernelForm::kPortable));
    EXPECT_EQ(kernel_form_available(KernelForm::kAvx2), avx2);
    EXPECT_EQ(kernel_form_available(KernelForm::kAvx512), avx512);
    EXPECT_EQ(kernel_form_available(KernelForm::kAvx512Vnni), vnni);
    const KernelForm best = vnni     ? KernelForm::kAvx512Vnni
                            : avx512 ? KernelForm::kAvx512
                            : avx2   ? KernelForm::kAvx2
                                     : KernelForm::kPortable;
    EXPECT_EQ(kernel_form_best(), best);
    EXPECT_EQ(kernel_form(), best);
    EXPECT_EQ(q4_k_kernels().form, best);
    for (KernelForm f : kAllKernelForms) {
        SCOPED_TRACE(kernel_form_name(f));
        if (!kernel_form_available(f)) {
            EXPECT_THROW(force_kernel_form(f), InvariantError);
            EXPECT_THROW(q4_k_kernels(f), InvariantError);
            EXPECT_EQ(kernel_form(), best);
            continue;
        }
        {
            const ScopedKernelForm forced(f);
            EXPECT_EQ(kernel_form(), f);
            EXPECT_EQ(q4_k_kernels().form, f);
            EXPECT_EQ(q6_k_kernels().form, f);
            EXPECT_EQ(q8_0_kernels().form, f);
            EXPECT_EQ(f32_kernels().form, f);
            // Only the x86 forms have row lanes; the portable one runs the
            // one-row entries.
            EXPECT_EQ(q4_k_kernels().row_lanes != nullptr, f != KernelForm::kPortable);
            EXPECT_EQ(q8_0_kernels().row_lanes != nullptr, f != KernelForm::kPortable);
            {
                // Nested scopes restore the outer form.
                const ScopedKernelForm portable(KernelForm::kPortable);
                EXPECT_EQ(kernel_form(), KernelForm::kPortable);
            }
            EXPECT_EQ(kernel_form(), f);
        }
        EXPECT_EQ(kernel_form(), best);
    }
    std::vector<float> out(1);
    if (!avx2) {
        EXPECT_THROW(q4_k_rows_avx2(1, nullptr, 1, nullptr, out.data()), InvariantError);
        EXPECT_THROW(q6_k_rows_avx2(1, nullptr, 1, nullptr, out.data()), InvariantError);
    }
    if (!avx512) {
        EXPECT_THROW(q4_k_rows_avx512(1, nullptr, 1, nullptr, out.data()), InvariantError);
        EXPECT_THROW(q6_k_rows_avx512(1, nullptr, 1, nullptr, out.data()), InvariantError);
    }
    if (!vnni) {
        EXPECT_THROW(q4_k_rows_avx512_vnni(1, nullptr, 1, nullptr, out.data()), InvariantError);
        EXPECT_THROW(q6_k_rows_avx512_vnni(1, nullptr, 1, nullptr, out.data()), InvariantError);
    }
}

}  // namespace
}  // namespace vemrix
