// SIMD forms of the multi-row bf16 lane products (lane_dot_block.h).
//
// A register holds the four lanes of four outputs side by side (AVX-512: four
// weight rows of one activation row; AVX2: two weight rows), so one
// multiply-add advances sixteen (eight) lanes, each lane by the one fused
// step of the scalar order: lane l of output (r, j) takes x[r][i] * w[j][i]
// for i = l, l + 4, l + 8, ... in increasing order. The weight rows of a block
// of sixteen features are widened once per chunk of 512 values into a panel
// (group q of feature f at panel[64 q + 16 (f / 4) + 4 (f % 4)]) that every
// activation row of the unit reuses from the first-level cache; the lanes
// wait in memory between chunks (a store and a load change no value).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/matmul/lane_dot_block_simd.cpp"
#include <hwy/aligned_allocator.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/lane_dot_block.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace lane_dot_block_simd {
namespace HWY_NAMESPACE {

#undef VEMRIX_BLOCK_X86_512
#undef VEMRIX_BLOCK_X86_256
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define VEMRIX_BLOCK_X86_512 1
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define VEMRIX_BLOCK_X86_256 1
#endif

#if defined(VEMRIX_BLOCK_X86_512) || defined(VEMRIX_BLOCK_X86_256)
// Features per panel and groups of four values per chunk.
constexpr size_t kPanelFeatures = 16;
constexpr size_t kChunkGroups = 128;
// Floats of one group of the panel, and of one output row's lanes.
constexpr size_t kPanelStride = 4 * kPanelFeatures;
// Activation rows per register block.
constexpr size_t kBlockRows = 6;

// Groups q0 .. q0+nq-1 of the nf (at most 16) weight rows at w, widened into
// the panel; features past nf are zero.
HWY_INLINE void pack_panel(const bf16* w, size_t ldw, size_t nf, size_t q0, size_t nq,
                           float* panel) {
    for (size_t f = 0; f < kPanelFeatures; ++f) {
        float* dst = panel + 4 * f;
        if (f >= nf) {
            for (size_t q = 0; q < nq; ++q) _mm_store_ps(dst + kPanelStride * q, _mm_setzero_ps());
            continue;
        }
        const auto* src = reinterpret_cast<const uint16_t*>(w + f * ldw) + 4 * q0;
        size_t q = 0;
        for (; q + 2 <= nq; q += 2) {
            const __m256i u = _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(
                                                    reinterpret_cast<const __m128i*>(src + 4 * q))),
                                                16);
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + kPanelStride * q),
                            _mm256_castsi256_si128(u));
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + kPanelStride * (q + 1)),
                            _mm256_extracti128_si256(u, 1));
        }
        for (; q < nq; ++q)
            for (size_t l = 0; l < 4; ++l) {
                const uint32_t bits = static_cast<uint32_t>(src[4 * q + l]) << 16;
                std::memcpy(dst + kPanelStride * q + l, &bits, 4);
            }
    }
}
#endif

#if defined(VEMRIX_BLOCK_X86_512)
// R activation rows by the panel's sixteen features: acc holds each row's
// 64 lanes (feature f's four at 4 f).
template <size_t R>
HWY_INLINE void block_rows(float* acc, const float* x, size_t ldx, const float* panel, size_t nq) {
    __m512 a[R][4];
    for (size_t r = 0; r < R; ++r)
        for (size_t f = 0; f < 4; ++f) a[r][f] = _mm512_loadu_ps(acc + kPanelStride * r + 16 * f);
    for (size_t q = 0; q < nq; ++q) {
        const float* p = panel + kPanelStride * q;
        const __m512 w0 = _mm512_load_ps(p), w1 = _mm512_load_ps(p + 16);
        const __m512 w2 = _mm512_load_ps(p + 32), w3 = _mm512_load_ps(p + 48);
        for (size_t r = 0; r < R; ++r) {
            const __m512 xv = _mm512_broadcast_f32x4(_mm_loadu_ps(x + ldx * r + 4 * q));
            a[r][0] = _mm512_fmadd_ps(xv, w0, a[r][0]);
            a[r][1] = _mm512_fmadd_ps(xv, w1, a[r][1]);
            a[r][2] = _mm512_fmadd_ps(xv, w2, a[r][2]);
            a[r][3] = _mm512_fmadd_ps(xv, w3, a[r][3]);
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t f = 0; f < 4; ++f) _mm512_storeu_ps(acc + kPanelStride * r + 16 * f, a[r][f]);
}

template <size_t R>
HWY_INLINE void panel_rows(float* acc, const float* x, size_t ldx, const float* panel, size_t nq,
                           size_t) {
    block_rows<R>(acc, x, ldx, panel, nq);
}
#elif defined(VEMRIX_BLOCK_X86_256)
// R activation rows by four features (one quarter of the panel, at p).
template <size_t R>
HWY_INLINE void block_rows(float* acc, const float* x, size_t ldx, const float* p0, size_t nq) {
    __m256 a[R][2];
    for (size_t r = 0; r < R; ++r)
        for (size_t h = 0; h < 2; ++h) a[r][h] = _mm256_loadu_ps(acc + kPanelStride * r + 8 * h);
    for (size_t q = 0; q < nq; ++q) {
        const float* p = p0 + kPanelStride * q;
        const __m256 w0 = _mm256_load_ps(p), w1 = _mm256_load_ps(p + 8);
        for (size_t r = 0; r < R; ++r) {
            const __m256 xv =
                _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + ldx * r + 4 * q));
            a[r][0] = _mm256_fmadd_ps(xv, w0, a[r][0]);
            a[r][1] = _mm256_fmadd_ps(xv, w1, a[r][1]);
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t h = 0; h < 2; ++h) _mm256_storeu_ps(acc + kPanelStride * r + 8 * h, a[r][h]);
}

// The quarters that hold wanted features (nf of them).
template <size_t R>
HWY_INLINE void panel_rows(float* acc, const float* x, size_t ldx, const float* panel, size_t nq,
                           size_t nf) {
    for (size_t f4 = 0; 4 * f4 < nf; ++f4)
        block_rows<R>(acc + 16 * f4, x, ldx, panel + 16 * f4, nq);
}
#endif

#if defined(VEMRIX_BLOCK_X86_512) || defined(VEMRIX_BLOCK_X86_256)
void Bf16Block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n, size_t k,
               float* out, size_t ldo) {
    if (m == 0 || n == 0) return;
    const size_t k16 = k / 16 * 16, groups = k16 / 4;
    thread_local hwy::AlignedFreeUniquePtr<float[]> panel_buf;
    thread_local hwy::AlignedFreeUniquePtr<float[]> acc_buf;
    thread_local size_t acc_rows = 0;
    if (!panel_buf) panel_buf = hwy::AllocateAligned<float>(kPanelStride * kChunkGroups);
    if (acc_rows < m) {
        acc_buf = hwy::AllocateAligned<float>(kPanelStride * m);
        acc_rows = m;
    }
    float* panel = panel_buf.get();
    float* acc = acc_buf.get();
    for (size_t j0 = 0; j0 < n; j0 += kPanelFeatures) {
        const size_t nf = std::min(kPanelFeatures, n - j0);
        const bf16* wj = w + j0 * ldw;
        std::fill(acc, acc + kPanelStride * m, 0.0f);
        for (size_t q0 = 0; q0 < groups; q0 += kChunkGroups) {
            const size_t nq = std::min(kChunkGroups, groups - q0);
            pack_panel(wj, ldw, nf, q0, nq, panel);
            const float* xq = x + 4 * q0;
            size_t r = 0;
            for (; r + kBlockRows <= m; r += kBlockRows)
                panel_rows<kBlockRows>(acc + kPanelStride * r, xq + ldx * r, ldx, panel, nq, nf);
            float* ar = acc + kPanelStride * r;
            const float* xr = xq + ldx * r;
            switch (m - r) {
                case 5:
                    panel_rows<5>(ar, xr, ldx, panel, nq, nf);
                    break;
                case 4:
                    panel_rows<4>(ar, xr, ldx, panel, nq, nf);
                    break;
                case 3:
                    panel_rows<3>(ar, xr, ldx, panel, nq, nf);
                    break;
                case 2:
                    panel_rows<2>(ar, xr, ldx, panel, nq, nf);
                    break;
                case 1:
                    panel_rows<1>(ar, xr, ldx, panel, nq, nf);
                    break;
                default:
                    break;
            }
        }
        // The lanes reduced, then the tail values added one at a time.
        for (size_t r = 0; r < m; ++r) {
            const float* xr = x + ldx * r;
            for (size_t f = 0; f < nf; ++f) {
                const float* l = acc + kPanelStride * r + 4 * f;
                float s = (l[0] + l[1]) + (l[2] + l[3]);
                const bf16* wr = wj + f * ldw;
                for (size_t i = k16; i < k; ++i) s = s + xr[i] * bf16_widen(wr[i]);
                out[ldo * r + j0 + f] = s;
            }
        }
    }
}
#else
void Bf16Block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n, size_t k,
               float* out, size_t ldo) {
    for (size_t r = 0; r < m; ++r) lane_dot_bf16_rows(x + ldx * r, w, ldw, n, k, out + ldo * r);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace lane_dot_block_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace lane_dot_block_simd {
HWY_EXPORT(Bf16Block);
}  // namespace lane_dot_block_simd

void lane_dot_bf16_block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n,
                         size_t k, float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::Bf16Block)(x, ldx, m, w, ldw, n, k, out, ldo);
}
}  // namespace vemrix
#endif
