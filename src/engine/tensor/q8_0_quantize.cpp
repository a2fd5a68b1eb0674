/*
 * Cuts each row of a float matrix into runs of 32 and stores each run as 8-bit steps of its own
 * scale, the largest magnitude over 127. quantize_matrix_q8_0 yields the blocks in row order.
 * quantize_q8_0_row_groups then has them interleaved, which leaves a matrix of fewer than 16 rows
 * as it was.
 */
#include "engine/tensor/q8_0_quantize.h"

#include "engine/base/error.h"
#include "engine/base/half.h"
#include "engine/tensor/q8_0_row_groups.h"

namespace vemrix {

Result<BlockVec<BlockQ8_0>> quantize_matrix_q8_0(const ArrayF32& m) {
    if (m.ndim() != 2) invariant_stop("quantize_matrix_q8_0: expected a 2-D array");
    const size_t rows = m.dim(0), cols = m.dim(1);
    if (cols % QK8_0 != 0)
        return make_error("Matrix columns ({}) must be a multiple of {} for Q8_0 quantization", cols,
                          QK8_0);
    const size_t bpr = cols / QK8_0;
    BlockVec<BlockQ8_0> out(rows * bpr);
    const ptrdiff_t rs = m.stride(0), cs = m.stride(1);
    const float* base = m.data();
    for (size_t r = 0; r < rows; ++r) {
        for (size_t b = 0; b < bpr; ++b) {
            const float* p = base + static_cast<ptrdiff_t>(r) * rs +
                             static_cast<ptrdiff_t>(b * QK8_0) * cs;
            float v[QK8_0];
            for (size_t j = 0; j < QK8_0; ++j) v[j] = p[static_cast<ptrdiff_t>(j) * cs];
            float amax = 0.0f;
            for (size_t j = 0; j < QK8_0; ++j) {
                const float a = std::fabs(v[j]);
                if (a > amax) amax = a;
            }
            BlockQ8_0& blk = out[r * bpr + b];
            blk = BlockQ8_0{};
            // Zeros and NaNs both leave amax at 0, because a NaN never compares greater. Such a
            // block stays all zero, which avoids dividing by a zero scale.
            if (!(amax > 0.0f)) continue;
            const float d32 = amax / 127.0f;
            const float id = 1.0f / d32;
            blk.d = f16_from_f32(d32);
            // With amax 254 the scale is 2, so -3 becomes -1.5 and is stored as -2.
            for (size_t j = 0; j < QK8_0; ++j) blk.qs[j] = quantize_to_int8(id * v[j]);
        }
    }
    return out;
}

Result<QuantizedMatrix<BlockQ8_0>> quantize_q8_0_row_groups(const ArrayF32& m) {
    VEMRIX_TRY(auto blocks, quantize_matrix_q8_0(m));
    QuantizedMatrix<BlockQ8_0> q;
    q.blocks = std::move(blocks);
    q.rows = m.dim(0);
    q.cols = m.dim(1);
    q8_0_pack_row_groups(q);
    return q;
}

}  // namespace vemrix
