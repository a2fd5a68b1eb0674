// The scalar Q8_0 row product, which every SIMD form of it equals bit for
// bit.
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/tensor/dequantize.h"

namespace vemrix {
namespace ref {

void matvec_q8_0(std::span<float> out, std::span<const float> x, std::span<const BlockQ8_0> w,
                 size_t k) {
    detail::check_matvec_q8_0(out.size(), x.size(), w.size(), k);
    const size_t bpr = k / QK8_0;
    const size_t used = x.size() / QK8_0;
    for (size_t r = 0; r < out.size(); ++r) {
        float acc = 0.0f;
        for (size_t b = 0; b < used; ++b) {
            const BlockQ8_0& blk = w[r * bpr + b];
            const float d = to_f32(blk.d);
            const float* xb = x.data() + b * QK8_0;
            float s = 0.0f;
            for (size_t j = 0; j < QK8_0; ++j) s = s + xb[j] * (d * static_cast<float>(blk.qs[j]));
            acc = acc + s;
        }
        out[r] = acc;
    }
}

}  // namespace ref
}  // namespace vemrix
