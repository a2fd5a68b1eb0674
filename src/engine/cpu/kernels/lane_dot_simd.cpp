// SIMD forms of the four-lane dot products: four weight rows share each
// activation load, each row keeping its own four-lane fused accumulator, so
// the summation order (and the result) is that of the scalar form.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/lane_dot_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "engine/cpu/kernels/lane_dot.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace lane_dot_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef VEMRIX_LANE_DOT_SIMD
#undef VEMRIX_LANE_PAIRS
// A fused multiply-add exists (Highway emulates it with two roundings on the
// older x86 targets, which would change results).
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2) || (HWY_ARCH_ARM_A64 && HWY_TARGET == HWY_NEON)
#define VEMRIX_LANE_DOT_SIMD 1
#else
#define VEMRIX_LANE_DOT_SIMD 0
#endif

#if VEMRIX_LANE_DOT_SIMD
using D4 = hn::FixedTag<float, 4>;

struct LoadF32 {
    HWY_INLINE hn::Vec<D4> operator()(const float* p) const { return hn::LoadU(D4(), p); }
    HWY_INLINE float scalar(const float* p) const { return *p; }
};
struct LoadBF16 {
    HWY_INLINE hn::Vec<D4> operator()(const bf16* p) const {
        const hn::FixedTag<uint16_t, 4> d16;
        const hn::FixedTag<uint32_t, 4> d32;
        const auto u = hn::PromoteTo(d32, hn::LoadU(d16, reinterpret_cast<const uint16_t*>(p)));
        return hn::BitCast(D4(), hn::ShiftLeft<16>(u));
    }
    HWY_INLINE float scalar(const bf16* p) const { return bf16_widen(*p); }
};
struct LoadF16 {
    HWY_INLINE hn::Vec<D4> operator()(const f16* p) const {
        const hn::Rebind<hwy::float16_t, D4> dh;
        return hn::PromoteTo(D4(), hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(p)));
    }
    HWY_INLINE float scalar(const f16* p) const { return to_f32(*p); }
};

HWY_INLINE float reduce_lanes(hn::Vec<D4> v) {
    alignas(16) float l[4];
    hn::Store(v, D4(), l);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// R weight rows at once, each with its own accumulator (R independent
// fused chains hide the multiply-add latency).
template <size_t R, typename W, typename Load>
HWY_INLINE void rowsR(const float* x, const W* w, size_t ldw, size_t k, float* out, Load load) {
    const D4 d;
    hn::Vec<D4> acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = hn::Zero(d);
    size_t i = 0;
    for (; i + 16 <= k; i += 16) {
        for (size_t g = 0; g < 16; g += 4) {
            const auto xv = hn::LoadU(d, x + i + g);
            for (size_t r = 0; r < R; ++r) acc[r] = hn::MulAdd(xv, load(w + r * ldw + i + g), acc[r]);
        }
    }
    float s[R];
    for (size_t r = 0; r < R; ++r) s[r] = reduce_lanes(acc[r]);
    for (; i < k; ++i) {
        const float xi = x[i];
        for (size_t r = 0; r < R; ++r) s[r] = s[r] + xi * load.scalar(w + r * ldw + i);
    }
    for (size_t r = 0; r < R; ++r) out[r] = s[r];
}

template <typename W, typename Load>
HWY_INLINE float row1(const float* x, const W* w, size_t k, Load load) {
    const D4 d;
    auto a = hn::Zero(d);
    size_t i = 0;
    for (; i + 16 <= k; i += 16)
        for (size_t g = 0; g < 16; g += 4) a = hn::MulAdd(hn::LoadU(d, x + i + g), load(w + i + g), a);
    float s = reduce_lanes(a);
    for (; i < k; ++i) s = s + x[i] * load.scalar(w + i);
    return s;
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
// Two weight rows per 256-bit register: the low half holds one row's four
// lanes, the high half the other's, and both halves take the same four
// activation values, so each half runs exactly the four-lane order.
struct Pair32 {
    static HWY_INLINE __m256 load2(const float* a, const float* b) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
    }
};
template <size_t P, typename Pair, typename W, typename Load>
HWY_INLINE void rows_pairs(const float* x, const W* w, size_t ldw, size_t k, float* out, Load load) {
    __m256 acc[P];
    for (size_t p = 0; p < P; ++p) acc[p] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= k; i += 16) {
        for (size_t g = 0; g < 16; g += 4) {
            const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + i + g));
            for (size_t p = 0; p < P; ++p) {
                const W* wa = w + (2 * p) * ldw + i + g;
                acc[p] = _mm256_fmadd_ps(xv, Pair::load2(wa, wa + ldw), acc[p]);
            }
        }
    }
    float s[2 * P];
    for (size_t p = 0; p < P; ++p) {
        alignas(32) float l[8];
        _mm256_store_ps(l, acc[p]);
        s[2 * p] = (l[0] + l[1]) + (l[2] + l[3]);
        s[2 * p + 1] = (l[4] + l[5]) + (l[6] + l[7]);
    }
    for (; i < k; ++i) {
        const float xi = x[i];
        for (size_t r = 0; r < 2 * P; ++r) s[r] = s[r] + xi * load.scalar(w + r * ldw + i);
    }
    for (size_t r = 0; r < 2 * P; ++r) out[r] = s[r];
}

// Eight values of each of two rows widened into two registers, each holding
// four values of both rows (row a's in the low half, row b's in the high):
// lo = values 0-3, hi = values 4-7.
struct EightBF16 {
    static HWY_INLINE void widen(const bf16* a, const bf16* b, __m256& lo, __m256& hi) {
        // Zero half-words interleaved below the values widen four of each
        // row per half in one step.
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
        const __m256i zero = _mm256_setzero_si256();
        lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, v));
        hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, v));
    }
};
struct EightF16 {
    static HWY_INLINE void widen(const f16* a, const f16* b, __m256& lo, __m256& hi) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        lo = _mm256_cvtph_ps(_mm_unpacklo_epi64(va, vb));
        hi = _mm256_cvtph_ps(_mm_unpackhi_epi64(va, vb));
    }
};

// 16-bit pairs: eight values of each row per load. This is also the AVX-512
// form: four rows per 512-bit register leave eight rows only two chains of
// dependent multiply-adds, and one-row products streamed about 8% fewer
// bytes per second than with these four.
//
// The rows of the next block (pf_rows rows at pf, stride ldw) are requested
// a line at a time as this block reads its own: rows far apart are separate
// streams that the hardware prefetchers start late. The requests fill L2
// only: brought into L1 a block early they evicted lines still in use and
// held L1's miss slots, and one thread streamed about 12% fewer bytes per
// second.
template <size_t P, typename Eight, typename W, typename Load>
HWY_INLINE void rows_pairs16(const float* x, const W* w, size_t ldw, size_t k, float* out, Load load, const W* pf,
                             size_t pf_rows) {
    __m256 acc[P];
    for (size_t p = 0; p < P; ++p) acc[p] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= k; i += 16) {
        if (i % 32 == 0)
            for (size_t r = 0; r < pf_rows; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(pf + r * ldw + i), _MM_HINT_T1);
        for (size_t h = 0; h < 16; h += 8) {
            const __m256 x0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + i + h));
            const __m256 x1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + i + h + 4));
            for (size_t p = 0; p < P; ++p) {
                const W* wa = w + (2 * p) * ldw + i + h;
                __m256 lo, hi;
                Eight::widen(wa, wa + ldw, lo, hi);
                acc[p] = _mm256_fmadd_ps(x0, lo, acc[p]);
                acc[p] = _mm256_fmadd_ps(x1, hi, acc[p]);
            }
        }
    }
    float s[2 * P];
    for (size_t p = 0; p < P; ++p) {
        alignas(32) float l[8];
        _mm256_store_ps(l, acc[p]);
        s[2 * p] = (l[0] + l[1]) + (l[2] + l[3]);
        s[2 * p + 1] = (l[4] + l[5]) + (l[6] + l[7]);
    }
    for (; i < k; ++i) {
        const float xi = x[i];
        for (size_t r = 0; r < 2 * P; ++r) s[r] = s[r] + xi * load.scalar(w + r * ldw + i);
    }
    for (size_t r = 0; r < 2 * P; ++r) out[r] = s[r];
}

template <typename W>
struct EightFor;
template <>
struct EightFor<bf16> {
    using type = EightBF16;
};
template <>
struct EightFor<f16> {
    using type = EightF16;
};

template <typename W>
struct PairFor;
template <>
struct PairFor<float> {
    using type = Pair32;
};
#define VEMRIX_LANE_PAIRS 1
#else
#define VEMRIX_LANE_PAIRS 0
#endif

// What a block of eight 16-bit rows at j requests: the rows after it in
// this call, or, for the last whole block, the first rows the caller reads
// next.
template <typename W>
HWY_INLINE size_t block_prefetch(const W* w, size_t ldw, size_t rows, size_t j, const W* next, size_t next_rows,
                                 const W*& pf) {
    if (j + 16 <= rows || next == nullptr) {
        pf = w + (j + 8) * ldw;
        return std::min<size_t>(8, rows - j - 8);
    }
    pf = next;
    return std::min<size_t>(8, next_rows);
}

template <typename W, typename Load>
void rows_impl(const float* x, const W* w, size_t ldw, size_t rows, size_t k, float* out, Load load,
               const W* next = nullptr, size_t next_rows = 0) {
    size_t j = 0;
#if VEMRIX_LANE_PAIRS
    if constexpr (std::is_same_v<W, bf16> || std::is_same_v<W, f16>) {
        const W* pf = nullptr;
        for (; j + 8 <= rows; j += 8) {
            const size_t n = block_prefetch(w, ldw, rows, j, next, next_rows, pf);
            rows_pairs16<4, typename EightFor<W>::type>(x, w + j * ldw, ldw, k, out + j, load, pf, n);
        }
    } else {
        for (; j + 8 <= rows; j += 8) rows_pairs<4, typename PairFor<W>::type>(x, w + j * ldw, ldw, k, out + j, load);
    }
#endif
    for (; j + 8 <= rows; j += 8) rowsR<8>(x, w + j * ldw, ldw, k, out + j, load);
    for (; j + 4 <= rows; j += 4) rowsR<4>(x, w + j * ldw, ldw, k, out + j, load);
    for (; j < rows; ++j) out[j] = row1(x, w + j * ldw, k, load);
}

void F32Rows(const float* x, const float* w, size_t ldw, size_t rows, size_t k, float* out) {
    rows_impl(x, w, ldw, rows, k, out, LoadF32());
}
void BF16Rows(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out, const bf16* next,
              size_t next_rows) {
    rows_impl(x, w, ldw, rows, k, out, LoadBF16(), next, next_rows);
}
void F16Rows(const float* x, const f16* w, size_t ldw, size_t rows, size_t k, float* out) {
    rows_impl(x, w, ldw, rows, k, out, LoadF16());
}
#else
void F32Rows(const float* x, const float* w, size_t ldw, size_t rows, size_t k, float* out) {
    for (size_t j = 0; j < rows; ++j) out[j] = ref::lane_dot_f32(x, w + j * ldw, k);
}
void BF16Rows(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out, const bf16*, size_t) {
    for (size_t j = 0; j < rows; ++j) out[j] = ref::lane_dot_bf16(x, w + j * ldw, k);
}
void F16Rows(const float* x, const f16* w, size_t ldw, size_t rows, size_t k, float* out) {
    for (size_t j = 0; j < rows; ++j) out[j] = ref::lane_dot_f16(x, w + j * ldw, k);
}
#endif

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace lane_dot_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace lane_dot_simd {
HWY_EXPORT(F32Rows);
HWY_EXPORT(BF16Rows);
HWY_EXPORT(F16Rows);
HWY_EXPORT(TargetName);
}  // namespace lane_dot_simd
using namespace lane_dot_simd;

void lane_dot_f32_rows(const float* x, const float* w, size_t ldw, size_t rows, size_t k,
                       float* out) {
    HWY_DYNAMIC_DISPATCH(F32Rows)(x, w, ldw, rows, k, out);
}
void lane_dot_bf16_rows(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k,
                        float* out) {
    HWY_DYNAMIC_DISPATCH(BF16Rows)(x, w, ldw, rows, k, out, nullptr, 0);
}
void lane_dot_bf16_rows_then(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out,
                             const bf16* next, size_t next_rows) {
    HWY_DYNAMIC_DISPATCH(BF16Rows)(x, w, ldw, rows, k, out, next, next_rows);
}
void lane_dot_f16_rows(const float* x, const f16* w, size_t ldw, size_t rows, size_t k,
                       float* out) {
    HWY_DYNAMIC_DISPATCH(F16Rows)(x, w, ldw, rows, k, out);
}
float lane_dot_f16(const float* x, const f16* w, size_t k) {
    float r;
    lane_dot_f16_rows(x, w, k, 1, k, &r);
    return r;
}
float lane_dot_f32(const float* x, const float* w, size_t k) {
    float r;
    lane_dot_f32_rows(x, w, k, 1, k, &r);
    return r;
}
float lane_dot_bf16(const float* x, const bf16* w, size_t k) {
    float r;
    lane_dot_bf16_rows(x, w, k, 1, k, &r);
    return r;
}
const char* lane_dot_target() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }
}  // namespace vemrix
#endif
