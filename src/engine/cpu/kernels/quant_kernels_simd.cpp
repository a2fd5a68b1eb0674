// The SIMD form of the Q8_K activation quantizer, compiled for every target
// Highway knows and chosen at run time (the scalar form is quant_kernels.cpp).
// The K-quant products are q4_k_rows.cpp and q6_k_rows.cpp, the Q8_0 row
// product q8_0_rows.cpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/quant_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace quant_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;

// Quantizes 256 values to one Q8_K block (the scalar rules, lane-wise:
// rounding half away from zero is trunc(t) plus the sign when |t - trunc(t)|
// >= 0.5, both steps exact).
void QuantQ8K(const float* x, size_t nb, BlockQ8_K* out) {
    const DF df;
    const DI di;
    const size_t n = hn::Lanes(df);
    if (n > 16 || 16 % n != 0) {
        ref::quantize_row_q8_k_into(std::span<const float>(x, nb * QK_K),
                                    std::span<BlockQ8_K>(out, nb));
        return;
    }
    const hn::Rebind<int8_t, DI> d8;
    for (size_t b = 0; b < nb; ++b) {
        const float* v = x + b * QK_K;
        BlockQ8_K& blk = out[b];
        auto amax = hn::Zero(df);
        for (size_t i = 0; i < QK_K; i += n) {
            const auto a = hn::Abs(hn::LoadU(df, v + i));
            amax = hn::IfThenElse(hn::Gt(a, amax), a, amax);  // NaN never wins
        }
        const float m = hn::GetLane(hn::MaxOfLanes(df, amax));
        if (m == 0.0f) {
            std::memset(&blk, 0, sizeof(blk));
            continue;
        }
        const float d = m / 127.0f;
        const float iscale = 1.0f / d;
        blk.d = d;
        const auto is = hn::Set(df, iscale);
        const auto half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f);
        const auto hi = hn::Set(df, 127.0f), lo = hn::Set(df, -128.0f);
        for (size_t g = 0; g < QK_K / 16; ++g) {
            auto gsum = hn::Zero(di);
            for (size_t i = 16 * g; i < 16 * g + 16; i += n) {
                const auto t = hn::Mul(is, hn::LoadU(df, v + i));
                const auto tr = hn::Trunc(t);
                const auto up = hn::Ge(hn::Abs(hn::Sub(t, tr)), half);
                auto r = hn::IfThenElse(up, hn::Add(tr, hn::CopySign(one, t)), tr);
                r = hn::IfThenElse(hn::Ge(r, hi), hi, r);
                r = hn::IfThenElse(hn::Le(r, lo), lo, r);
                r = hn::IfThenZeroElse(hn::IsNaN(t), r);
                const auto q = hn::ConvertTo(di, r);
                gsum = hn::Add(gsum, q);
                hn::StoreU(hn::DemoteTo(d8, q), d8, blk.qs + i);
            }
            blk.bsums[g] = static_cast<int16_t>(hn::GetLane(hn::SumOfLanes(di, gsum)));
        }
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace quant_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace quant_simd {
HWY_EXPORT(QuantQ8K);
HWY_EXPORT(TargetName);
}  // namespace quant_simd
using namespace quant_simd;

void quantize_row_q8_k_into(std::span<const float> x, std::span<BlockQ8_K> out) {
    if (x.size() % QK_K != 0) ref::quantize_row_q8_k_into(x, out);  // stops with the length message
    if (out.size() < x.size() / QK_K) invariant_stop("index out of range: Q8_K output too short");
    HWY_DYNAMIC_DISPATCH(QuantQ8K)(x.data(), x.size() / QK_K, out.data());
}

const char* quant_kernels_target() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace vemrix
#endif
