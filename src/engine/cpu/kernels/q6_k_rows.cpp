// The portable (Highway) forms of the Q6_K x Q8_K products and of Q6_K
// block decoding, compiled for every target Highway knows and chosen at run
// time: one row against one activation row and many weight rows (the
// portable decode entry of the Q6_K table, kernel_tables.h); and the checked
// entry points, which run the table's form. The unsigned 6-bit quants are
// multiplied and the offset 32 leaves through the activation's 16-value sums
// (the same exact integer as the scalar form's).
//
// The x86 decode forms (four weight rows per step) are kquant_rows.h and
// kquant_rows_avx512_vnni.h; the scalar reference is q6_k_reference.cpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/q6_k_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/kquant_simd-inl.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/tensor/dequantize.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace quant_simd {
namespace HWY_NAMESPACE {

#if VEMRIX_KQ_SIMD
// kBsums: take the activation's 16-value sums for the offset term (blocks
// made by quantize_row_q8_k); otherwise the activation quants are summed here.
template <bool kBsums>
HWY_INLINE float q6k_block(const BlockQ6_K& x, const BlockQ8_K& y) {
    auto acc = KQ::zero();
    auto acc32 = KQ::zero();
    const auto k32 = KQ::set8(32);
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = x.ql + 64 * h;
        const uint8_t* qh = x.qh + 32 * h;
        const int8_t* sc = x.scales + 8 * h;
        const int8_t* yq = y.qs + 128 * h;
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto a = KQ::load(ql + off);
            const auto b = KQ::load(ql + 32 + off);
            const auto c = KQ::load(qh + off);
            const auto q0 = KQ::or8(KQ::low4(a), KQ::and8(KQ::shl8(c, 4), 0x30));
            const auto q1 = KQ::or8(KQ::low4(b), KQ::and8(KQ::shl8(c, 2), 0x30));
            const auto q2 = KQ::or8(KQ::high4(a), KQ::and8(c, 0x30));
            const auto q3 = KQ::or8(KQ::high4(b), KQ::and8(KQ::shr8(c, 2), 0x30));
            // Sub-block of value 32k + off + t is 2k + (off + t) / 16.
#if defined(VEMRIX_KQ_X86_256)
            // Both 128-bit lanes hold this half's eight scales as 16-bit
            // values; one byte shuffle per quarter picks scale 2k for the low
            // lane (values 0..15) and 2k + 1 for the high lane (16..31).
            const __m256i sh = _mm256_broadcastsi128_si256(
                _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
            const auto pick = [&](int k) {
                const __m128i lo = _mm_set1_epi16(static_cast<short>((4 * k) | ((4 * k + 1) << 8)));
                const __m128i hi =
                    _mm_set1_epi16(static_cast<short>((4 * k + 2) | ((4 * k + 3) << 8)));
                return _mm256_shuffle_epi8(sh, _mm256_set_m128i(hi, lo));
            };
            const auto s0 = pick(0), s1 = pick(1), s2 = pick(2), s3 = pick(3);
#else
            const size_t o = off / 16;
            const auto s0 = KQ::scale1(sc[0 + o]), s1 = KQ::scale1(sc[2 + o]);
            const auto s2 = KQ::scale1(sc[4 + o]), s3 = KQ::scale1(sc[6 + o]);
#endif
            const auto y0 = KQ::load(yq + off), y1 = KQ::load(yq + 32 + off);
            const auto y2 = KQ::load(yq + 64 + off), y3 = KQ::load(yq + 96 + off);
            acc = KQ::add32(acc, KQ::dot(q0, y0, s0));
            acc = KQ::add32(acc, KQ::dot(q1, y1, s1));
            acc = KQ::add32(acc, KQ::dot(q2, y2, s2));
            acc = KQ::add32(acc, KQ::dot(q3, y3, s3));
            if constexpr (!kBsums) {
                acc32 = KQ::add32(acc32, KQ::dot(k32, y0, s0));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y1, s1));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y2, s2));
                acc32 = KQ::add32(acc32, KQ::dot(k32, y3, s3));
            }
        }
    }
    // sum sc * (q - 32) * y = sum sc * q * y - sum sc * 32 * y.
    int32_t offset;
    if constexpr (kBsums) {
#if defined(VEMRIX_KQ_X86_256)
        // Sixteen scale x group-sum products paired into 32-bit lanes (exact).
        const __m256i sc16 =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.scales)));
        const __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
        return (half_to_f32(x.d) * y.d) *
               static_cast<float>(KQ::hsum(
                   _mm256_sub_epi32(acc, _mm256_slli_epi32(_mm256_madd_epi16(sc16, bs), 5))));
#else
        offset = 0;
        for (size_t g = 0; g < 16; ++g) offset += int32_t{x.scales[g]} * y.bsums[g];
        offset *= 32;
#endif
    } else {
        offset = KQ::hsum(acc32);
    }
    const int32_t sumi = KQ::hsum(acc) - offset;
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi);
}
#endif

float Q6KDot(size_t n, const BlockQ6_K* x, const BlockQ8_K* y) {
#if VEMRIX_KQ_SIMD
    float acc = 0.0f;
    for (size_t i = 0; i < n / QK_K; ++i) acc = acc + q6k_block<false>(x[i], y[i]);
    return acc;
#else
    return ref::vec_dot_q6_k_q8_k(n, {x, n / QK_K}, {y, n / QK_K});
#endif
}

void Q6KRows(size_t n, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < rows; ++j) {
        const BlockQ6_K* x = w + j * bpr;
        float acc = 0.0f;
        for (size_t i = 0; i < bpr; ++i) acc = acc + q6k_block<true>(x[i], y[i]);
        out[j] = acc;
    }
#else
    for (size_t j = 0; j < rows; ++j) out[j] = Q6KDot(n, w + j * bpr, y);
#endif
}

// One Q6_K block to 256 values, (d * (q - 32)) * scale per value.
void DequantQ6K(const BlockQ6_K& b, float* out) {
#if defined(VEMRIX_KQ_X86_256)
    const __m256 d = _mm256_set1_ps(half_to_f32(b.d));
    const __m256i k32 = _mm256_set1_epi8(32);
    for (size_t h = 0; h < 2; ++h) {
        const uint8_t* ql = b.ql + 64 * h;
        const uint8_t* qh = b.qh + 32 * h;
        const int8_t* sc = b.scales + 8 * h;
        float* o = out + 128 * h;
        const auto a = KQ::load(ql);
        const auto bb = KQ::load(ql + 32);
        const auto c = KQ::load(qh);
        __m256i q[4];
        q[0] = _mm256_sub_epi8(KQ::or8(KQ::low4(a), KQ::and8(KQ::shl8(c, 4), 0x30)), k32);
        q[1] = _mm256_sub_epi8(KQ::or8(KQ::low4(bb), KQ::and8(KQ::shl8(c, 2), 0x30)), k32);
        q[2] = _mm256_sub_epi8(KQ::or8(KQ::high4(a), KQ::and8(c, 0x30)), k32);
        q[3] = _mm256_sub_epi8(KQ::or8(KQ::high4(bb), KQ::and8(KQ::shr8(c, 2), 0x30)), k32);
        for (size_t k = 0; k < 4; ++k) {
            const __m128i lo = _mm256_castsi256_si128(q[k]), hi = _mm256_extracti128_si256(q[k], 1);
            const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
            for (size_t p = 0; p < 4; ++p) {
                const __m256 s = _mm256_set1_ps(static_cast<float>(sc[2 * k + p / 2]));
                const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[p]));
                _mm256_storeu_ps(o + 32 * k + 8 * p, _mm256_mul_ps(_mm256_mul_ps(d, v), s));
            }
        }
    }
#else
    ref::dequantize_q6_k(b, std::span<float>(out, QK_K));
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace quant_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace quant_simd {
HWY_EXPORT(Q6KDot);
HWY_EXPORT(Q6KRows);
HWY_EXPORT(DequantQ6K);
}  // namespace quant_simd
using namespace quant_simd;

float vec_dot_q6_k_q8_k(size_t n, std::span<const BlockQ6_K> x, std::span<const BlockQ8_K> y) {
    if (n < QK_K) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    return HWY_DYNAMIC_DISPATCH(Q6KDot)(n, x.data(), y.data());
}

namespace portable {
void q6_k_rows(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    HWY_DYNAMIC_DISPATCH(Q6KRows)(bpr * QK_K, w, rows, y, out);
}
}  // namespace portable

void vec_dot_q6_k_rows(size_t n, std::span<const BlockQ6_K> w, size_t rows,
                       std::span<const BlockQ8_K> y, float* out) {
    const size_t bpr = n / QK_K;
    if (rows == 0) return;
    if (bpr == 0) {
        std::fill(out, out + rows, 0.0f);
        return;
    }
    detail::check_vec_dot(n, w.size() >= rows * bpr ? bpr : 0, y.size());
    q6_k_kernels().rows(bpr, w.data(), rows, y.data(), out);
}

void dequantize_q6_k(const BlockQ6_K& block, std::span<float> out) {
    if (out.size() < QK_K)
        invariant_stop("index out of range: dequantize_q6_k output shorter than 256");
    HWY_DYNAMIC_DISPATCH(DequantQ6K)(block, out.data());
}

}  // namespace vemrix
#endif
