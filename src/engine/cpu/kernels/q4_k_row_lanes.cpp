// The Q4_K row-lane product (sixteen activation rows per vector group,
// row_lane_kernels.h): the weight rows unpacked once (row_lane::Q4KUnpacked),
// then each form's group kernels (q4_k_row_lanes_avx2-inl.h,
// q4_k_row_lanes_avx512-inl.h) over a few activation groups at a time.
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

using row_lane::Q4KUnpacked;

namespace row_lane {

// Expands one weight row of bpr blocks into out, which needs room for as many entries, so that the
// group kernels can reread plain bytes and ready factors for each activation group.
VEMRIX_ROW_LANE_UNPACK_TARGET void unpack_q4k_row(const BlockQ4_K* row, size_t bpr,
                                                  Q4KUnpacked* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const BlockQ4_K& b = row[i];
        Q4KUnpacked& o = out[i];
#if VEMRIX_ROW_LANE_X86
        // Near the row's end these addresses lie beyond it; a prefetch is only a hint and does not
        // fault.
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks));
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 128);
        const __m256i low = _mm256_set1_epi8(0x0F);
        for (size_t c = 0; c < 4; ++c) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qs + 32 * c));
            // Low nibbles go first and high nibbles 32 bytes later, which puts sub-block j at u[32
            // * j], in the order the kernels walk it.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.u + 64 * c), _mm256_and_si256(q, low));
            // The shift works on 16-bit words, so bits of the upper byte slide into the lower one
            // and the mask has to clear them: bytes CD AB become BC 0A, then 0C 0A.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.u + 64 * c + 32),
                                _mm256_and_si256(_mm256_srli_epi16(q, 4), low));
        }
#else
        for (size_t c = 0; c < 4; ++c)
            for (size_t l = 0; l < 32; ++l) {
                o.u[64 * c + l] = b.qs[32 * c + l] & 0x0F;
                o.u[64 * c + 32 + l] = b.qs[32 * c + l] >> 4;
            }
#endif
        uint8_t sc[8], mn[8];
        for (size_t j = 0; j < 8; ++j) q4k_scale_min(b.scales, j, sc[j], mn[j]);
        for (size_t j = 0; j < 8; ++j) o.sc[j] = sc[j];
        // Two minimums share one 32-bit word, the even one in the low half, so a kernel can
        // broadcast it and multiply-add it against a pair of 16-bit activation sums. Minimums 3
        // and 5 give 3 + 5 * 65536 = 327683.
        for (size_t p = 0; p < 4; ++p)
            o.mn[p] = static_cast<int32_t>(mn[2 * p] | (uint32_t{mn[2 * p + 1]} << 16));
        o.d = to_f32(b.d);
        o.dmin = to_f32(b.dmin);
    }
}

}  // namespace row_lane

template <KernelForm F>
void q4_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw,
                    float* out, size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    // The shared driver gets the unpacker and the group kernel as arguments; only the kernel
    // depends on F.
    kquant_row_lane_product<Q4KUnpacked>(ops, act, r0, r1, w, nw, out, ldo,
                                         row_lane::unpack_q4k_row, ops.q4k_group);
#else
    (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

#define VEMRIX_Q4_K_ROW_LANE_FORM(F)                                                             \
    template void q4_k_row_lanes<F>(const RowLaneQ8K&, size_t, size_t, const BlockQ4_K*, size_t, \
                                    float*, size_t);
// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations; another form needs its own line here.
VEMRIX_Q4_K_ROW_LANE_FORM(KernelForm::kAvx2)
VEMRIX_Q4_K_ROW_LANE_FORM(KernelForm::kAvx512)
VEMRIX_Q4_K_ROW_LANE_FORM(KernelForm::kAvx512Vnni)
#undef VEMRIX_Q4_K_ROW_LANE_FORM

}  // namespace vemrix
