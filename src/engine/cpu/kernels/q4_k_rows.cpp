// The portable (Highway) forms of the Q4_K x Q8_K products, compiled for
// every target Highway knows and chosen at run time: one row against one
// activation row, many weight rows (the portable decode entry of the Q4_K
// table, kernel_tables.h) and four activation rows against many weight rows;
// and the checked entry points, which run the table's form. 256-bit integer
// steps (kquant_simd-inl.h), 512-bit steps on AVX-512.
//
// The x86 decode forms (four weight rows per step) are kquant_rows.h and
// kquant_rows_avx512_vnni.h; the scalar reference is q4_k_reference.cpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/q4_k_rows.cpp"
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

#undef VEMRIX_KQ_X86_512
#undef VEMRIX_Q4K_BLOCK
#undef VEMRIX_Q4K_BLOCK_MULTI

#if VEMRIX_KQ_SIMD
// All eight 6-bit scales and minimums at once (the unpacking rule of
// q4k_scale_min applied to four bytes per 32-bit word).
HWY_INLINE void q4k_unpack(const uint8_t* s, uint8_t* sc, uint8_t* mn) {
    uint32_t w0, w1, w2;
    std::memcpy(&w0, s, 4);
    std::memcpy(&w1, s + 4, 4);
    std::memcpy(&w2, s + 8, 4);
    const uint32_t sc_lo = w0 & 0x3F3F3F3Fu;
    const uint32_t mn_lo = w1 & 0x3F3F3F3Fu;
    const uint32_t sc_hi = (w2 & 0x0F0F0F0Fu) | (((w0 >> 6) & 0x03030303u) << 4);
    const uint32_t mn_hi = ((w2 >> 4) & 0x0F0F0F0Fu) | (((w1 >> 6) & 0x03030303u) << 4);
    std::memcpy(sc, &sc_lo, 4);
    std::memcpy(sc + 4, &sc_hi, 4);
    std::memcpy(mn, &mn_lo, 4);
    std::memcpy(mn + 4, &mn_hi, 4);
}

// sum over j of m[j] * (bsums[2j] + bsums[2j+1]).
HWY_INLINE int32_t q4k_min_sum(const uint8_t* mn, const int16_t* bsums) {
#if defined(VEMRIX_KQ_X86_256)
    uint64_t m8;
    std::memcpy(&m8, mn, 8);
    const __m128i m16 = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(m8)));
    const __m256i mm = _mm256_set_m128i(_mm_unpackhi_epi16(m16, m16), _mm_unpacklo_epi16(m16, m16));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bsums));
    return KQ::hsum(_mm256_madd_epi16(b, mm));
#else
    int32_t summ = 0;
    for (size_t j = 0; j < 8; ++j) summ += int32_t{mn[j]} * (bsums[2 * j] + bsums[2 * j + 1]);
    return summ;
#endif
}

// The 16-bit scale vector of sub-block t from the eight unpacked scales.
#if defined(VEMRIX_KQ_X86_256)
HWY_INLINE __m256i q4k_scale_vec(const uint8_t* sc) {
    uint64_t v;
    std::memcpy(&v, sc, 8);
    return _mm256_broadcastsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(v)));
}
HWY_INLINE __m256i q4k_pick(__m256i scv, int t) {
    return _mm256_shuffle_epi8(scv, _mm256_set1_epi16(static_cast<short>(0x8000 | t)));
}
#endif

HWY_INLINE float q4k_block(const BlockQ4_K& x, const BlockQ8_K& y) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    auto acc = KQ::zero();
#if defined(VEMRIX_KQ_X86_256)
    const __m256i scv = q4k_scale_vec(sc);
#endif
    for (size_t c = 0; c < 4; ++c) {
#if defined(VEMRIX_KQ_X86_256)
        const auto s_lo = q4k_pick(scv, static_cast<int>(2 * c));
        const auto s_hi = q4k_pick(scv, static_cast<int>(2 * c + 1));
#else
        const auto s_lo = KQ::scale1(sc[2 * c]);
        const auto s_hi = KQ::scale1(sc[2 * c + 1]);
#endif
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto q = KQ::load(x.qs + 32 * c + off);
            acc = KQ::add32(acc, KQ::dot(KQ::low4(q), KQ::load(y.qs + 64 * c + off), s_lo));
            acc = KQ::add32(acc, KQ::dot(KQ::high4(q), KQ::load(y.qs + 64 * c + 32 + off), s_hi));
        }
    }
    const int32_t sumi = KQ::hsum(acc);
    const int32_t summ = q4k_min_sum(mn, y.bsums);
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi) -
           (half_to_f32(x.dmin) * y.d) * static_cast<float>(summ);
}

// One Q4_K block against R activation blocks: the weight nibbles and scales
// are unpacked once. Each result equals q4k_block(x, y[r]).
template <size_t R>
HWY_INLINE void q4k_block_multi(const BlockQ4_K& x, const BlockQ8_K* const* y, size_t i,
                                float* res) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    KQ::V acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = KQ::zero();
#if defined(VEMRIX_KQ_X86_256)
    const __m256i scv = q4k_scale_vec(sc);
#endif
    for (size_t c = 0; c < 4; ++c) {
#if defined(VEMRIX_KQ_X86_256)
        const auto s_lo = q4k_pick(scv, static_cast<int>(2 * c));
        const auto s_hi = q4k_pick(scv, static_cast<int>(2 * c + 1));
#else
        const auto s_lo = KQ::scale1(sc[2 * c]);
        const auto s_hi = KQ::scale1(sc[2 * c + 1]);
#endif
        for (size_t off = 0; off < 32; off += KQ::W) {
            const auto q = KQ::load(x.qs + 32 * c + off);
            const auto lo = KQ::low4(q), hi = KQ::high4(q);
            for (size_t r = 0; r < R; ++r) {
                const int8_t* yq = y[r][i].qs;
                acc[r] = KQ::add32(acc[r], KQ::dot(lo, KQ::load(yq + 64 * c + off), s_lo));
                acc[r] = KQ::add32(acc[r], KQ::dot(hi, KQ::load(yq + 64 * c + 32 + off), s_hi));
            }
        }
    }
    const float d = half_to_f32(x.d), dmin = half_to_f32(x.dmin);
    for (size_t r = 0; r < R; ++r) {
        const BlockQ8_K& yb = y[r][i];
        const int32_t sumi = KQ::hsum(acc[r]);
        const int32_t summ = q4k_min_sum(mn, yb.bsums);
        res[r] = (d * yb.d) * static_cast<float>(sumi) - (dmin * yb.d) * static_cast<float>(summ);
    }
}
#endif

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define VEMRIX_KQ_X86_512 1
// AVX-512: one 512-bit step per 32-byte chunk of a Q4_K block. The chunk's
// bytes sit in both halves; the low half keeps the low nibbles (sub-block 2c,
// activation values 64c .. 64c+31), the high half the high nibbles (sub-block
// 2c+1, values 64c+32 .. 64c+63), so one contiguous 64-byte activation load
// pairs with it. Same exact integer sums as the 256-bit form.
HWY_INLINE __m512i q4k_nibbles512(const uint8_t* q) {
    const __m512i b =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    const __m512i shift = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1);
    return _mm512_and_si512(_mm512_srlv_epi16(b, shift), _mm512_set1_epi8(0x0F));
}
// 16-bit scale lanes: sc[2c] in the low half, sc[2c+1] in the high half.
HWY_INLINE __m512i q4k_scales512(const uint8_t* sc, size_t c) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(sc[2 * c])),
                              _mm256_set1_epi16(sc[2 * c + 1]), 1);
}
HWY_INLINE __m512i q4k_dot512(__m512i q, const int8_t* y, __m512i s) {
    return _mm512_madd_epi16(_mm512_maddubs_epi16(q, _mm512_loadu_si512(y)), s);
}

HWY_INLINE float q4k_block512(const BlockQ4_K& x, const BlockQ8_K& y) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    __m512i acc = _mm512_setzero_si512();
    for (size_t c = 0; c < 4; ++c)
        acc = _mm512_add_epi32(
            acc, q4k_dot512(q4k_nibbles512(x.qs + 32 * c), y.qs + 64 * c, q4k_scales512(sc, c)));
    const int32_t sumi = _mm512_reduce_add_epi32(acc);
    const int32_t summ = q4k_min_sum(mn, y.bsums);
    return (half_to_f32(x.d) * y.d) * static_cast<float>(sumi) -
           (half_to_f32(x.dmin) * y.d) * static_cast<float>(summ);
}

template <size_t R>
HWY_INLINE void q4k_block_multi512(const BlockQ4_K& x, const BlockQ8_K* const* y, size_t i,
                                   float* res) {
    uint8_t sc[8], mn[8];
    q4k_unpack(x.scales, sc, mn);
    __m512i acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (size_t c = 0; c < 4; ++c) {
        const __m512i q = q4k_nibbles512(x.qs + 32 * c);
        const __m512i s = q4k_scales512(sc, c);
        for (size_t r = 0; r < R; ++r)
            acc[r] = _mm512_add_epi32(acc[r], q4k_dot512(q, y[r][i].qs + 64 * c, s));
    }
    const float d = half_to_f32(x.d), dmin = half_to_f32(x.dmin);
    for (size_t r = 0; r < R; ++r) {
        const BlockQ8_K& yb = y[r][i];
        const int32_t sumi = _mm512_reduce_add_epi32(acc[r]);
        const int32_t summ = q4k_min_sum(mn, yb.bsums);
        res[r] = (d * yb.d) * static_cast<float>(sumi) - (dmin * yb.d) * static_cast<float>(summ);
    }
}
#define VEMRIX_Q4K_BLOCK q4k_block512
#define VEMRIX_Q4K_BLOCK_MULTI q4k_block_multi512
#elif VEMRIX_KQ_SIMD
#define VEMRIX_Q4K_BLOCK q4k_block
#define VEMRIX_Q4K_BLOCK_MULTI q4k_block_multi
#endif

float Q4KDot(size_t n, const BlockQ4_K* x, const BlockQ8_K* y) {
#if VEMRIX_KQ_SIMD
    float acc = 0.0f;
    for (size_t i = 0; i < n / QK_K; ++i) acc = acc + VEMRIX_Q4K_BLOCK(x[i], y[i]);
    return acc;
#else
    return ref::vec_dot_q4_k_q8_k(n, {x, n / QK_K}, {y, n / QK_K});
#endif
}

// out[j] = dot(weight row j, y) for rows consecutive weight rows.
void Q4KRows(size_t n, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < rows; ++j) {
        const BlockQ4_K* x = w + j * bpr;
        float acc = 0.0f;
        for (size_t i = 0; i < bpr; ++i) acc = acc + VEMRIX_Q4K_BLOCK(x[i], y[i]);
        out[j] = acc;
    }
#else
    for (size_t j = 0; j < rows; ++j) out[j] = Q4KDot(n, w + j * bpr, y);
#endif
}

// Four activation rows against nw weight rows: out[r * ldo + j].
void Q4KRows4(size_t n, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out,
              size_t ldo) {
    const size_t bpr = n / QK_K;
#if VEMRIX_KQ_SIMD
    for (size_t j = 0; j < nw; ++j) {
        const BlockQ4_K* x = w + j * bpr;
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t i = 0; i < bpr; ++i) {
            float res[4];
            VEMRIX_Q4K_BLOCK_MULTI<4>(x[i], y, i, res);
            for (size_t r = 0; r < 4; ++r) acc[r] = acc[r] + res[r];
        }
        for (size_t r = 0; r < 4; ++r) out[r * ldo + j] = acc[r];
    }
#else
    for (size_t r = 0; r < 4; ++r)
        for (size_t j = 0; j < nw; ++j) out[r * ldo + j] = Q4KDot(n, w + j * bpr, y[r]);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace quant_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace quant_simd {
HWY_EXPORT(Q4KDot);
HWY_EXPORT(Q4KRows);
HWY_EXPORT(Q4KRows4);
}  // namespace quant_simd
using namespace quant_simd;

float vec_dot_q4_k_q8_k(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y) {
    if (n < QK_K) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    return HWY_DYNAMIC_DISPATCH(Q4KDot)(n, x.data(), y.data());
}

namespace portable {
void q4_k_rows(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out) {
    HWY_DYNAMIC_DISPATCH(Q4KRows)(bpr * QK_K, w, rows, y, out);
}
void q4_k_rows4(size_t bpr, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out,
                size_t ldo) {
    HWY_DYNAMIC_DISPATCH(Q4KRows4)(bpr * QK_K, w, nw, y, out, ldo);
}
}  // namespace portable

void vec_dot_q4_k_rows(size_t n, std::span<const BlockQ4_K> w, size_t rows,
                       std::span<const BlockQ8_K> y, float* out) {
    const size_t bpr = n / QK_K;
    if (rows == 0) return;
    if (bpr == 0) {
        std::fill(out, out + rows, 0.0f);
        return;
    }
    detail::check_vec_dot(n, w.size() >= rows * bpr ? bpr : 0, y.size());
    q4_k_kernels().rows(bpr, w.data(), rows, y.data(), out);
}

void vec_dot_q4_k_rows4(size_t n, std::span<const BlockQ4_K> w, size_t nw,
                        const std::array<std::span<const BlockQ8_K>, 4>& y, float* out,
                        size_t ldo) {
    const size_t bpr = n / QK_K;
    if (nw == 0) return;
    if (bpr == 0) {
        for (size_t r = 0; r < 4; ++r) std::fill(out + r * ldo, out + r * ldo + nw, 0.0f);
        return;
    }
    const BlockQ8_K* ys[4];
    for (size_t r = 0; r < 4; ++r) {
        detail::check_vec_dot(n, w.size() >= nw * bpr ? bpr : 0, y[r].size());
        ys[r] = y[r].data();
    }
    q4_k_kernels().rows4(bpr, w.data(), nw, ys, out, ldo);
}

}  // namespace vemrix
#endif
