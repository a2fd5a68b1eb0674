// SIMD form of the f16 widening, compiled for every target Highway knows and
// chosen at run time. f16 -> f32 is exact, so every target gives the scalar
// form's values.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/tensor/half_widen_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "engine/tensor/half_widen.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace half_widen_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void WidenF16(const f16* src, size_t n, float* dst) {
    size_t i = 0;
    // Only where the conversion is an instruction (F16C with AVX2, NEON):
    // Highway's emulation elsewhere takes infinities and NaNs for finite
    // values.
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2) || HWY_ARCH_ARM_A64
    const hn::ScalableTag<float> df;
    const hn::Rebind<hwy::float16_t, decltype(df)> dh;
    const size_t lanes = hn::Lanes(df);
    const auto* s = reinterpret_cast<const hwy::float16_t*>(src);
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::PromoteTo(df, hn::LoadU(dh, s + i)), df, dst + i);
#endif
    for (; i < n; ++i) dst[i] = to_f32(src[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace half_widen_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace half_widen_simd {
HWY_EXPORT(WidenF16);
}  // namespace half_widen_simd

void widen_f16_run(const f16* src, size_t n, float* dst) {
    HWY_DYNAMIC_DISPATCH(half_widen_simd::WidenF16)(src, n, dst);
}
}  // namespace vemrix
#endif
