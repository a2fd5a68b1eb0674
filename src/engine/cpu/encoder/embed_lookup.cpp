/*
 * Fills or adds to embedding output one token row at a time, with a separate kernel for each table
 * storage type. Each kernel checks the output frame, then passes a per-token function to
 * for_each_token, which spreads the sequences over the pool and hands over the id and its output
 * row. The word lookups overwrite rows while embed_add_token_types adds to them, so the word
 * lookup has to come first.
 */
#include "engine/cpu/encoder/embed_lookup.h"

#include <cstring>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/tensor/q8_0_row_groups.h"

namespace vemrix {

namespace {

// Out of step shapes stop the program here, because the kernels write through raw pointers with no
// bounds check of their own.
void check_frame(const ArrayF32& output, const Array<uint32_t>& ids, size_t hidden) {
    if (output.ndim() != 3 || ids.ndim() != 2 || output.dim(0) != ids.dim(0) ||
        output.dim(1) != ids.dim(1) || output.dim(2) != hidden)
        invariant_stop("embedding output must be [batch, seq, hidden] for ids [batch, seq]");
}

// Kernels write `hidden` consecutive floats from this pointer, so the last axis must have stride
// 1; the outer axes may have other strides. For a packed [2, 3, 4] output, b = 1 and p = 2 give
// offset 12 + 8 = 20.
float* out_row(const ArrayF32& output, size_t b, size_t p) {
    if (output.stride(2) != 1) invariant_stop("Non-contiguous output slice");
    return output.data() + static_cast<ptrdiff_t>(b) * output.stride(0) +
           static_cast<ptrdiff_t>(p) * output.stride(1);
}

// Work is split by sequence and each one writes its own rows, so no locking is needed as long as
// `f` writes only to the row it is given.
template <typename F>
void for_each_token(const ArrayF32& output, const Array<uint32_t>& ids, F&& f) {
    const size_t batch = output.dim(0), seq = output.dim(1);
    pool::parallel_for(0, batch, [&](size_t b) {
        for (size_t p = 0; p < seq; ++p) f(ids(b, p), out_row(output, b, p));
    });
}

}  // namespace

void embed_lookup_f32(const ArrayF32& output, const Array<uint32_t>& ids, const ArrayF32& table) {
    const size_t hidden = table.dim(1), rows = table.dim(0);
    check_frame(output, ids, hidden);
    // Row offsets are computed as id * hidden, which holds only for a packed row-major table.
    const ArrayF32 t = table.as_standard_layout();
    for_each_token(output, ids, [&](uint32_t id, float* out) {
        if (id >= rows) return;
        std::memcpy(out, t.data() + static_cast<size_t>(id) * hidden, hidden * sizeof(float));
    });
}

void embed_lookup_half(const ArrayF32& output, const Array<uint32_t>& ids,
                       const Array<bf16>& table) {
    const size_t hidden = table.dim(1), rows = table.dim(0);
    check_frame(output, ids, hidden);
    const Array<bf16> t = table.as_standard_layout();
    for_each_token(output, ids, [&](uint32_t id, float* out) {
        if (id >= rows) return;
        const bf16* src = t.data() + static_cast<size_t>(id) * hidden;
        for (size_t h = 0; h < hidden; ++h) out[h] = bf16_bits_to_f32(src[h].bits);
    });
}

void embed_lookup_q8(const ArrayF32& output, const Array<uint32_t>& ids,
                     const QuantizedMatrix<BlockQ8_0>& table) {
    const size_t hidden = table.cols, per_row = table.cols / QK8_0;
    check_frame(output, ids, hidden);
    // Rows must be whole blocks, and there must be enough of them for the declared row count,
    // before any block is read.
    if (table.cols % QK8_0 != 0 || table.blocks.size() < table.rows * per_row)
        invariant_stop("Q8_0 embedding table holds too few blocks for its rows");
    for_each_token(output, ids, [&](uint32_t id, float* out) {
        if (id >= table.rows) return;
        for (size_t j = 0; j < per_row; ++j) {
            const BlockQ8_0 blk = q8_0_block_at(table, id, j);
            const float d = to_f32(blk.d);
            // Each stored integer is multiplied by its block's scale: with d = 0.5, a stored -4
            // becomes -2. Value 5 of block 1 lands at out[37], as QK8_0 is 32.
            for (size_t i = 0; i < QK8_0; ++i) out[j * QK8_0 + i] = static_cast<float>(blk.qs[i]) * d;
        }
    });
}

void embed_add_token_types(const ArrayF32& output, const Array<uint32_t>& type_ids,
                           const ArrayF32& table) {
    const size_t hidden = table.dim(1), types = table.dim(0);
    check_frame(output, type_ids, hidden);
    const ArrayF32 t = table.as_standard_layout();
    for_each_token(output, type_ids, [&](uint32_t id, float* out) {
        // Unlike the word lookups, a bad id is not skipped. It is found when its token is reached,
        // so other rows may already have been added to by then.
        if (id >= types) invariant_stopf("Token type ID {} is out of range [0, {})", id, types);
        const float* src = t.data() + static_cast<size_t>(id) * hidden;
        for (size_t h = 0; h < hidden; ++h) out[h] += src[h];
    });
}

}  // namespace vemrix
