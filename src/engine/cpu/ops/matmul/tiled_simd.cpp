// SIMD form of the tiled f32 kernel: one vector lane per input row, so every
// lane runs the scalar in-order sum (separate multiply and add, no fusion) of
// its own row; eight features advance together to hide the add latency.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/ops/matmul/tiled_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/aligned_allocator.h>

#include "engine/cpu/ops/matmul/tiled.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace tiled_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <size_t F>
HWY_INLINE void features(const float* xt, size_t k, const float* b, size_t j, const float* bias,
                         float* out, size_t ldo, size_t rows) {
    const hn::ScalableTag<float> df;
    const size_t n = hn::Lanes(df);
    hn::Vec<decltype(df)> s[F];
    for (size_t f = 0; f < F; ++f) s[f] = hn::Zero(df);
    const float* w = b + j * k;
    for (size_t i = 0; i < k; ++i) {
        const auto xv = hn::Load(df, xt + i * n);
        for (size_t f = 0; f < F; ++f) s[f] = hn::Add(s[f], hn::Mul(xv, hn::Set(df, w[f * k + i])));
    }
    HWY_ALIGN float lanes[hn::MaxLanes(df)];
    for (size_t f = 0; f < F; ++f) {
        const auto v = bias ? hn::Add(hn::Set(df, bias[j + f]), s[f]) : hn::Add(s[f], hn::Zero(df));
        hn::Store(v, df, lanes);
        for (size_t l = 0; l < rows; ++l) out[l * ldo + j + f] = lanes[l];
    }
}

void TiledBlock(const float* a, size_t m, size_t k, const float* b, size_t n, const float* bias,
                float* out, size_t ldo) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    if (lanes < 4 || k == 0) {
        ref::tiled_f32_block(a, m, k, b, n, bias, out, ldo);
        return;
    }
    auto xt = hwy::AllocateAligned<float>(k * lanes);
    for (size_t r0 = 0; r0 < m; r0 += lanes) {
        const size_t rows = std::min(lanes, m - r0);
        // xt[i * lanes + l] = a[r0 + l][i]; missing rows read as 0 and are never stored.
        for (size_t l = 0; l < lanes; ++l)
            for (size_t i = 0; i < k; ++i) xt[i * lanes + l] = l < rows ? a[(r0 + l) * k + i] : 0.0f;
        float* o = out + r0 * ldo;
        size_t j = 0;
        for (; j + 8 <= n; j += 8) features<8>(xt.get(), k, b, j, bias, o, ldo, rows);
        for (; j + 4 <= n; j += 4) features<4>(xt.get(), k, b, j, bias, o, ldo, rows);
        for (; j < n; ++j) features<1>(xt.get(), k, b, j, bias, o, ldo, rows);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tiled_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace tiled_simd {
HWY_EXPORT(TiledBlock);
}  // namespace tiled_simd

void tiled_f32_block(const float* a, size_t m, size_t k, const float* b, size_t n,
                     const float* bias, float* out, size_t ldo) {
    HWY_DYNAMIC_DISPATCH(tiled_simd::TiledBlock)(a, m, k, b, n, bias, out, ldo);
}
}  // namespace vemrix
#endif
