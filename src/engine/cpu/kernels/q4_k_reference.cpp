// The scalar Q4_K x Q8_K dot product, which every SIMD form of it equals
// bit for bit.
#include <cstdint>

#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/tensor/dequantize.h"

namespace vemrix {
namespace ref {

float vec_dot_q4_k_q8_k(size_t n, std::span<const BlockQ4_K> x, std::span<const BlockQ8_K> y) {
    const size_t nb = n / QK_K;
    // A length below one block returns 0 before the span sizes are checked; the division drops a
    // partial block.
    if (nb == 0) return 0.0f;
    detail::check_vec_dot(n, x.size(), y.size());
    float acc = 0.0f;
    for (size_t i = 0; i < nb; ++i) {
        const BlockQ4_K& xb = x[i];
        const BlockQ8_K& yb = y[i];
        int32_t sumi = 0, summ = 0;
        for (size_t j = 0; j < 8; ++j) {
            uint8_t sc, m;
            q4k_scale_min(xb.scales, j, sc, m);
            // Two sub-blocks share 32 bytes, the even one in the low nibbles and the odd one in
            // the high: j = 5 reads from qs + 64 with a shift of 4.
            const uint8_t* q = xb.qs + 32 * (j / 2);
            const int shift = (j & 1) ? 4 : 0;
            int32_t s = 0;
            for (size_t l = 0; l < 32; ++l)
                s += ((q[l] >> shift) & 0x0F) * static_cast<int32_t>(yb.qs[32 * j + l]);
            sumi += static_cast<int32_t>(sc) * s;
            summ += static_cast<int32_t>(m) * (yb.bsums[2 * j] + yb.bsums[2 * j + 1]);
        }
        // The sums stay exact integers until here. The order of these float operations decides the
        // rounding, so a SIMD form has to repeat it to match bit for bit.
        acc = acc + ((to_f32(xb.d) * yb.d) * static_cast<float>(sumi) -
                     (to_f32(xb.dmin) * yb.d) * static_cast<float>(summ));
    }
    return acc;
}

}  // namespace ref
}  // namespace vemrix
