/*
 * Turns linear-layer weights into GPU tensors of shape [rows, cols]. upload_linear_layer_weight
 * branches on the weight kind, brings the data into row order where a branch provides for it, and
 * passes a flat span to the upload for that format. Those uploads test the column count where the
 * format groups columns, then compare the item count with the shape through check_count, and only
 * then create the tensor, so a mismatch comes back as an error value. BF16 and the block formats
 * travel as a RawTensor that borrows its bytes, which must stay alive until the upload call
 * returns.
 */
#include "engine/gpu/kernels/linear_weights.h"

#include <cstring>

#include "engine/base/half.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/typed_tensor.h"
#include "engine/tensor/widen.h"

namespace vemrix {

namespace {

// Items are whatever the span holds: single values for F32 and BF16, whole blocks for the
// quantized formats, so per_row is then cols divided by the block size.
Status check_count(size_t have, size_t rows, size_t per_row, const char* what) {
    // Dividing SIZE_MAX keeps the test itself from overflowing, and it must come before the
    // products below, which could otherwise wrap to a matching count. With per_row 0 the division
    // is skipped, the product is 0 and only an empty span passes.
    if (per_row != 0 && rows > SIZE_MAX / per_row)
        return make_error("{} weight shape overflows", what);
    if (have != rows * per_row)
        return make_error("{} weight holds {} items, its shape needs {}", what, have,
                          rows * per_row);
    return ok_status();
}

}  // namespace

Result<GpuTensor> upload_linear_weight_f32(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const float> values, size_t rows, size_t cols,
                                           const char* label) {
    VEMRIX_TRY_STATUS(check_count(values.size(), rows, cols, "F32"));
    return GpuTensor::from_slice(ctx, values, {rows, cols}, label);
}

Result<GpuTensor> upload_linear_weight_bf16(const std::shared_ptr<WgpuContext>& ctx,
                                            std::span<const uint16_t> bits, size_t rows,
                                            size_t cols, const char* label) {
    // Two values share a 32-bit word, so an even count makes each row fill whole words. With 3
    // columns, row 1 would begin in the upper half of a word.
    if (cols % 2 != 0)
        return make_error("BF16 linear weight needs an even number of columns, got {}", cols);
    VEMRIX_TRY_STATUS(check_count(bits.size(), rows, cols, "BF16"));
    // Little-endian u16 pairs are exactly the packed words.
    RawTensor raw = RawTensor::borrowed(
        label, {rows, cols}, DType::BF16,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bits.data()), bits.size() * 2),
        nullptr);
    return GpuTensor::from_raw_bytes(ctx, raw, label);
}

Result<GpuTensor> upload_linear_weight_q4k(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const BlockQ4_K> blocks, size_t rows,
                                           size_t cols, const char* label) {
    // This has to precede the division by QK_K, which would round down: 300 columns would count as
    // one block. With 2 rows of 512 columns each row has 2 blocks, and the span must hold 4.
    if (cols % QK_K != 0)
        return make_error("Q4_K linear weight needs columns in blocks of 256, got {}", cols);
    VEMRIX_TRY_STATUS(check_count(blocks.size(), rows, cols / QK_K, "Q4_K"));
    RawTensor raw = RawTensor::borrowed(
        label, {rows, cols}, DType::Q4_K,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blocks.data()),
                                 blocks.size() * sizeof(BlockQ4_K)),
        nullptr);
    return GpuTensor::from_raw_bytes(ctx, raw, label);
}

Result<GpuTensor> upload_linear_weight_q8_0(const std::shared_ptr<WgpuContext>& ctx,
                                            std::span<const BlockQ8_0> blocks, size_t rows,
                                            size_t cols, const char* label) {
    if (cols % QK8_0 != 0)
        return make_error("Q8_0 linear weight needs columns in blocks of 32, got {}", cols);
    VEMRIX_TRY_STATUS(check_count(blocks.size(), rows, cols / QK8_0, "Q8_0"));
    // The structs are uploaded as raw memory, so padding added by the compiler would shift each
    // block after the first. At 34 bytes, a row of 64 columns takes 2 blocks or 68 bytes.
    static_assert(sizeof(BlockQ8_0) == 34);
    RawTensor raw = RawTensor::borrowed(
        label, {rows, cols}, DType::Q8_0,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blocks.data()),
                                 blocks.size() * sizeof(BlockQ8_0)),
        nullptr);
    return GpuTensor::from_raw_bytes(ctx, raw, label);
}

// Copies each block to a multiple of 212 bytes in a zero-filled buffer, so the bytes after a block
// stay zero. Block 1 lands at byte 212, which is word 53; unpadded it would start at byte 210, in
// the middle of a word.
std::vector<uint8_t> pad_q6k_blocks(std::span<const BlockQ6_K> blocks) {
    std::vector<uint8_t> out(blocks.size() * 212, 0);
    for (size_t i = 0; i < blocks.size(); ++i)
        std::memcpy(out.data() + 212 * i, &blocks[i], sizeof(BlockQ6_K));
    return out;
}

Result<GpuTensor> upload_linear_weight_q6k(const std::shared_ptr<WgpuContext>& ctx,
                                           std::span<const BlockQ6_K> blocks, size_t rows,
                                           size_t cols, const char* label) {
    if (cols % QK_K != 0)
        return make_error("Q6_K linear weight needs columns in blocks of 256, got {}", cols);
    VEMRIX_TRY_STATUS(check_count(blocks.size(), rows, cols / QK_K, "Q6_K"));
    // The RawTensor only borrows this buffer, so it needs a name that lives until from_raw_bytes
    // returns.
    std::vector<uint8_t> padded = pad_q6k_blocks(blocks);
    RawTensor raw = RawTensor::borrowed(label, {rows, cols}, DType::Q6_K, padded, nullptr);
    return GpuTensor::from_raw_bytes(ctx, raw, label);
}

Result<GpuTensor> upload_linear_layer_weight(const std::shared_ptr<WgpuContext>& ctx,
                                             const LinearWeights& weights,
                                             F32MatmulStrategy f32_strategy, const char* label) {
    // The order is outputs first, then inputs, which become rows and cols of the uploads. The
    // strategy is passed along because the stored axes of an F32 array depend on it.
    const auto [out, in] = linear_weights_shape(weights, f32_strategy);
    switch (weights.kind()) {
        case LinearWeights::Kind::F32: {
            const ArrayF32& w = **weights.f32();
            // Pre-transposed weights are stored as [in, out], so they are turned back to [out,
            // in]. The flat span taken below has to list values row by row, which a transposed or
            // strided array may not do, hence the layout test on the next line.
            ArrayF32 oriented = f32_strategy == F32MatmulStrategy::PreTransposed ? w.t() : w;
            ArrayF32 standard = oriented.is_standard_layout() ? oriented : oriented.to_owned();
            return upload_linear_weight_f32(ctx, standard.as_span(), out, in, label);
        }
        case LinearWeights::Kind::BF16: {
            const Array<bf16>& w = **weights.bf16_weights();
            // The span taken from this array points into its storage, so it is kept in a local
            // until the upload has returned.
            Array<bf16> standard = w.is_standard_layout() ? w : w.to_owned();
            std::span<const bf16> v = standard.as_span();
            return upload_linear_weight_bf16(
                ctx,
                std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(v.data()), v.size()),
                out, in, label);
        }
        case LinearWeights::Kind::Q4_K: {
            const auto& m = **weights.q4_k();
            return upload_linear_weight_q4k(
                ctx, std::span<const BlockQ4_K>(m.blocks.data(), m.blocks.size()), out, in, label);
        }
        case LinearWeights::Kind::Q6_K: {
            const auto& m = **weights.q6_k();
            return upload_linear_weight_q6k(
                ctx, std::span<const BlockQ6_K>(m.blocks.data(), m.blocks.size()), out, in, label);
        }
        case LinearWeights::Kind::F16: {
            // No GPU kernel reads F16: widened to F32, which holds every value exactly.
            const ArrayF32 values = widen_to_f32(**weights.f16_weights());
            return upload_linear_weight_f32(ctx, values.as_span(), out, in, label);
        }
        case LinearWeights::Kind::Q8_0: {
            // The blocks in row order (CPU layers may hold rows interleaved).
            const auto& held = **weights.q8_0();
            // Packed rows are put back in order first, because check_count compares only the
            // number of blocks and cannot notice a wrong order. When packed_rows is 0, m stays
            // empty and the held blocks are used without reordering.
            const QuantizedMatrix<BlockQ8_0> m =
                held.packed_rows != 0 ? q8_0_row_order(held) : QuantizedMatrix<BlockQ8_0>{};
            const auto& rows = held.packed_rows != 0 ? m : held;
            return upload_linear_weight_q8_0(
                ctx, std::span<const BlockQ8_0>(rows.blocks.data(), rows.blocks.size()), out, in,
                label);
        }
    }
    // Reached only for a kind without a case above, since each case returns.
    return make_error("the GPU linear projection has no form for {} weights",
                      weights.dtype());
}

}  // namespace vemrix
