// The Q6_K row-lane product (sixteen activation rows per vector group,
// row_lane_kernels.h): the weight rows unpacked once (row_lane::Q6KUnpacked),
// then each form's group kernels (q6_k_row_lanes_avx2-inl.h,
// q6_k_row_lanes_avx512-inl.h) over a few activation groups at a time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_drivers.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/kernels/row_lane_parts.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#endif

namespace vemrix {

using row_lane::Q6KUnpacked;

namespace row_lane {

// Expands packed weight blocks into signed bytes q - 32, sixteen scales, a float factor and an
// integer correction, so that the group kernels do no bit unpacking. Those kernels multiply by y +
// 128 as an unsigned byte, which adds 128 * scale * (q - 32) to every product; they start each
// block's sum from corr, which removes exactly that excess. The product function below checks its
// arguments, then hands this unpacker and the form's group kernel to the shared driver.
VEMRIX_ROW_LANE_UNPACK_TARGET void unpack_q6k_row(const BlockQ6_K* row, size_t bpr,
                                                  Q6KUnpacked* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const BlockQ6_K& b = row[i];
        Q6KUnpacked& o = out[i];
        // Sums of the quants q (0 .. 63) of each eight values.
        alignas(32) uint64_t sums8[QK_K / 8];
#if VEMRIX_ROW_LANE_X86
        // Touches four 64-byte steps of a block further along the row. Near the row's end the
        // address lies past it, which is harmless because a prefetch does not fault.
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks));
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 128);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 192);
        const __m256i low = _mm256_set1_epi8(0x0F), two = _mm256_set1_epi8(0x30),
                      offset = _mm256_set1_epi8(32);
        const __m256i zero = _mm256_setzero_si256();
        for (size_t h = 0; h < 2; ++h) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h));
            const __m256i c =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h + 32));
            // The shifts below work on 16-bit units and carry bits between neighbouring bytes; the
            // masks remove them. A high byte of 0xB4 adds 0, 16, 48 and 32 to groups 0 to 3.
            const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh + 32 * h));
            // Bits 2t, 2t+1 of the high byte become bits 4, 5 of value group t.
            const __m256i q[4] = {_mm256_or_si256(_mm256_and_si256(a, low),
                                                  _mm256_and_si256(_mm256_slli_epi16(hb, 4), two)),
                                  _mm256_or_si256(_mm256_and_si256(c, low),
                                                  _mm256_and_si256(_mm256_slli_epi16(hb, 2), two)),
                                  _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a, 4), low),
                                                  _mm256_and_si256(hb, two)),
                                  _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 4), low),
                                                  _mm256_and_si256(_mm256_srli_epi16(hb, 2), two))};
            for (size_t t = 0; t < 4; ++t) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.s + 128 * h + 32 * t),
                                    _mm256_sub_epi8(q[t], offset));
                // Summed before the offset is taken off, since this instruction adds unsigned
                // bytes. Each store fills four sums: h = 1, t = 2 writes sums8[24..27], for values
                // 192..223.
                _mm256_store_si256(reinterpret_cast<__m256i*>(sums8 + 16 * h + 4 * t),
                                   _mm256_sad_epu8(q[t], zero));
            }
        }
#else
        for (size_t h = 0; h < 2; ++h)
            for (size_t l = 0; l < 32; ++l) {
                const uint8_t a = b.ql[64 * h + l], c = b.ql[64 * h + 32 + l],
                              hb = b.qh[32 * h + l];
                int8_t* s = o.s + 128 * h + l;
                s[0] = static_cast<int8_t>(((a & 0x0F) | ((hb & 3) << 4)) - 32);
                s[32] = static_cast<int8_t>(((c & 0x0F) | (((hb >> 2) & 3) << 4)) - 32);
                s[64] = static_cast<int8_t>(((a >> 4) | (((hb >> 4) & 3) << 4)) - 32);
                s[96] = static_cast<int8_t>(((c >> 4) | (((hb >> 6) & 3) << 4)) - 32);
            }
        // Adding 32 back gives the same unsigned sums as the vector branch, so the correction code
        // below serves both.
        for (size_t e = 0; e < QK_K / 8; ++e) {
            uint64_t sum = 0;
            for (size_t v = 8 * e; v < 8 * e + 8; ++v) sum += static_cast<uint64_t>(o.s[v] + 32);
            sums8[e] = sum;
        }
#endif
        int32_t corr = 0;
        for (size_t j = 0; j < 16; ++j) {
            o.sc[j] = b.scales[j];
            // Sixteen offsets of 32 turn the sum of q into the sum of q - 32. With eight-value
            // sums 300 and 280 and scale 3, this adds 3 * (580 - 512) = 204, which contributes
            // -26112 to o.corr.
            corr += b.scales[j] * (static_cast<int32_t>(sums8[2 * j] + sums8[2 * j + 1]) - 16 * 32);
        }
        // At most 2^27 in magnitude, so it fits an int32_t.
        o.corr = -128 * corr;
        o.d = to_f32(b.d);
    }
}

}  // namespace row_lane

// The form F selects only the ops table; unpacking is the same for all three forms.
template <KernelForm F>
void q6_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ6_K* w, size_t nw,
                    float* out, size_t ldo) {
    // Runs before the ops table is fetched, and also in builds without the x86 code.
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    // The unpacker and the group kernel must agree on Q6KUnpacked, as the kernel reads what the
    // unpacker wrote.
    kquant_row_lane_product<Q6KUnpacked>(ops, act, r0, r1, w, nw, out, ldo,
                                         row_lane::unpack_q6k_row, ops.q6k_group);
#else
    (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

#define VEMRIX_Q6_K_ROW_LANE_FORM(F)                                                             \
    template void q6_k_row_lanes<F>(const RowLaneQ8K&, size_t, size_t, const BlockQ6_K*, size_t, \
                                    float*, size_t);
// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations; a further form needs its own line here.
VEMRIX_Q6_K_ROW_LANE_FORM(KernelForm::kAvx2)
VEMRIX_Q6_K_ROW_LANE_FORM(KernelForm::kAvx512)
VEMRIX_Q6_K_ROW_LANE_FORM(KernelForm::kAvx512Vnni)
#undef VEMRIX_Q6_K_ROW_LANE_FORM

}  // namespace vemrix
