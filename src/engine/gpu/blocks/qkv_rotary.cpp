/*
 * Records the compute pass that turns stacked query, key and value projections into rotated
 * queries and new cache rows. `encode` first checks the shapes, the room left in the cache and the
 * reach of the rotary tables, then walks the row chunks of those tables and records one pass for
 * each chunk that holds positions of the new tokens. The passes write to the same outputs and
 * differ in the table buffers they bind and in the token range given in the uniforms.
 */
#include "engine/gpu/blocks/qkv_rotary.h"

#include <algorithm>

namespace vemrix {

namespace {

// Copied byte for byte into the uniform buffer, so order and types must agree with the shader's
// struct. Sixteen 32-bit fields make 64 bytes, with `pad` filling the last 16-byte row.
struct QkvRotaryInfo {
    uint32_t batch, seq, heads, kv_heads, head_dim, position_offset, write_offset, capacity,
        cos_stride, sin_stride, has_bias, pairs, part_start, s_begin, s_end, pad;
};
static_assert(sizeof(QkvRotaryInfo) == 64);

// Stops unless the tensor is F32 and has exactly the wanted shape; `what` names it in the message.
void qkv_rotary_shape(const GpuTensor& t, const std::vector<size_t>& want, const char* what) {
    if (t.shape() != want || t.dtype() != DType::F32)
        invariant_stopf("{} is {}, expected F32 {}", what, format_shape(t.shape()),
                        format_shape(want));
}

}  // namespace

Result<GpuQkvRotary> GpuQkvRotary::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuQkvRotary k;
    k.context_ = ctx;
    using T = wgpu::BufferBindingType;
    const LayoutEntry entries[] = {{0, T::Uniform},         {1, T::ReadOnlyStorage},
                                   {2, T::ReadOnlyStorage}, {3, T::ReadOnlyStorage},
                                   {4, T::ReadOnlyStorage}, {5, T::Storage},
                                   {6, T::Storage},         {7, T::Storage}};
    // The binding numbers above are the ones `encode` fills: 0 for the uniforms, 1 to 4 for what
    // is read, 5 to 7 for what is written.
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/blocks/qkv_rotary.wgsl", "./qkv_rotary.wgsl",
                                        "QKV Rotary Layout", "QKV Rotary Pipeline Layout",
                                        "QKV Rotary Pipeline"},
                                       entries));
    return k;
}

Status GpuQkvRotary::encode(wgpu::CommandEncoder encoder, const GpuTensor& qkv,
                            const GpuTensor* bias, const GpuRoPE& rope, size_t batch, size_t seq,
                            size_t heads, size_t kv_heads, size_t head_dim, size_t position_offset,
                            size_t write_offset, const GpuTensor& q_out, const GpuTensor& k_cache,
                            const GpuTensor& v_cache) const {
    // Rotation works on pairs of components, so an odd head size would leave one without a
    // partner.
    if (head_dim % 2 != 0) invariant_stopf("RoPE needs an even head size, got {}", head_dim);
    // With 8 query heads, 2 key/value heads and a head size of 64, a row is (8 + 2·2)·64 = 768
    // wide.
    const size_t width = (heads + 2 * kv_heads) * head_dim;
    qkv_rotary_shape(qkv, {batch * seq, width}, "the projections");
    if (bias != nullptr) qkv_rotary_shape(*bias, {width}, "the stacked bias");
    qkv_rotary_shape(q_out, {batch, seq, heads * head_dim}, "the queries");
    // The rank is tested before `dims4`, which needs rank 4. As both caches have one shape, the
    // checks below look at the key cache alone.
    if (k_cache.rank() != 4 || v_cache.shape() != k_cache.shape())
        invariant_stop("key and value caches must be [B, G, capacity, D] of one shape");
    const auto c = k_cache.dims4();
    if (c[0] != batch || c[1] != kv_heads || c[3] != head_dim)
        invariant_stopf("cache {} does not hold {} key/value heads of {}",
                        format_shape(k_cache.shape()), kv_heads, head_dim);
    // Compared by subtraction, because write_offset + seq could wrap around. With a capacity of 16
    // and 12 rows in use, 4 new tokens fit and 5 stop.
    if (write_offset > c[2] || seq > c[2] - write_offset)
        invariant_stopf("cache overflow: current_len={}, new_tokens={}, max_len={}", write_offset,
                        seq, c[2]);
    const size_t half = head_dim / 2;
    // The narrower table decides. Tables wider than half the head size are accepted, which is why
    // their full widths go to the shader as strides.
    const size_t columns = std::min(rope.cos().shape()[1], rope.sin().shape()[1]);
    if (half > columns)
        invariant_stopf("RoPE head size {} needs {} table columns, the tables have {}", head_dim,
                        half, columns);
    const size_t positions = rope.max_positions();
    // Returned as an error and not a stop, and before the loop, so the encoder is still untouched
    // when it happens.
    if (position_offset > positions || seq > positions - position_offset)
        return make_error("RoPE positions {}..{} exceed the {} positions of the tables",
                          position_offset, position_offset + seq, positions);
    // The product is formed in 64 bits and then checked. The example above with one batch of 10
    // tokens gives 1·10·12·32 = 3840 pairs, values included, since this pass writes them too.
    VEMRIX_TRY(
        const uint32_t pairs,
        checked_count(uint64_t{batch} * seq * (heads + 2 * kv_heads) * half, "QKV rotary pairs"));
    // Only the failure matters here; the count itself is dropped.
    VEMRIX_TRY_STATUS(checked_count(k_cache.element_count(), "KV cache size"));
    const std::vector<GpuRowChunk> cos_parts = rope.cos().row_chunks();
    const std::vector<GpuRowChunk> sin_parts = rope.sin().row_chunks();
    if (cos_parts.size() != sin_parts.size())
        invariant_stop("RoPE tables must be held in the same row ranges");
    const uint64_t first = position_offset, last = first + seq;
    for (size_t p = 0; p < cos_parts.size(); ++p) {
        // Overlap of the tokens' positions with this chunk, both as half-open ranges. For chunks
        // of 1024 rows, offset 1000 and 50 tokens, the first chunk takes positions 1000 to 1023 (s
        // 0 to 24) and the second 1024 to 1049 (s 24 to 50).
        const uint64_t c0 = cos_parts[p].row_start, c1 = c0 + cos_parts[p].tensor.shape()[0];
        const uint64_t lo = std::max(first, c0), hi = std::min(last, c1);
        if (lo >= hi) continue;
        const QkvRotaryInfo u{static_cast<uint32_t>(batch),
                              static_cast<uint32_t>(seq),
                              static_cast<uint32_t>(heads),
                              static_cast<uint32_t>(kv_heads),
                              static_cast<uint32_t>(head_dim),
                              static_cast<uint32_t>(position_offset),
                              static_cast<uint32_t>(write_offset),
                              static_cast<uint32_t>(c[2]),
                              static_cast<uint32_t>(rope.cos().shape()[1]),
                              static_cast<uint32_t>(rope.sin().shape()[1]),
                              bias != nullptr ? 1u : 0u,
                              pairs,
                              static_cast<uint32_t>(c0),
                              static_cast<uint32_t>(lo - first),
                              static_cast<uint32_t>(hi - first),
                              0};
        // Sized by the full pair count even when the chunk covers part of the tokens; s_begin and
        // s_end carry the chunk's share.
        VEMRIX_TRY(Workgroups g, element_workgroups(*context_, pairs));
        // Without a bias, binding 2 is given a null buffer and has_bias is 0.
        encode_kernel(*context_, encoder, kernel_,
                      {"QKV Rotary Uniforms",
                       &u,
                       sizeof(u),
                       0,
                       {{1, qkv.buffer()},
                        {2, bias != nullptr ? bias->buffer() : nullptr},
                        {3, cos_parts[p].tensor.buffer()},
                        {4, sin_parts[p].tensor.buffer()},
                        {5, q_out.buffer()},
                        {6, k_cache.buffer()},
                        {7, v_cache.buffer()}},
                       "QKV Rotary Bind Group",
                       "QKV Rotary",
                       g});
    }
    return ok_status();
}

}  // namespace vemrix
