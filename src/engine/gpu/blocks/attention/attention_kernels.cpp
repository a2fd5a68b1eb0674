/*
 * Records decoder attention in which the keys and values may be a whole cache, part of it still
 * unwritten. project_kv makes the new key and value rows, which the caller stores before calling
 * attend_with_cache; attend_without_cache takes key and value heads directly. Both attending
 * methods project and split the queries, work out how many key rows count, and meet in
 * attend_core. That method checks the shapes, runs one combined attention pass and applies the
 * output projection. Head counts and the scale come from the shared GpuAttentionOps.
 */
#include "engine/gpu/blocks/attention/attention_kernels.h"

#include <algorithm>

namespace vemrix {

namespace {

void attention_kernels_rank(const GpuTensor& t, size_t rank) {
    if (t.rank() != rank) invariant_stopf("tensor is not rank {}: {} != {}", rank, t.rank(), rank);
}

// The attention methods return tensors, not results, so an encode error can only stop.
void attention_kernels_ok(const Status& st) {
    if (!st.ok()) invariant_stop(st.error().to_string());
}

// heads [b, h, s, d] rotated at positions offset + i, into a new pool tensor.
GpuTensor attention_kernels_rotate(wgpu::CommandEncoder encoder, const GpuRoPE& rope,
                                   const GpuTensor& heads, uint32_t offset, GpuTensorPool& pool) {
    // The rotation writes to a tensor of its own, leaving the input heads as they were.
    GpuTensor out = pool.get(heads.shape());
    attention_kernels_ok(rope.encode(encoder, heads, out, offset));
    return out;
}

}  // namespace

Result<GpuAttentionKernels> GpuAttentionKernels::create(const std::shared_ptr<WgpuContext>& ctx,
                                                        uint32_t hidden_size, uint32_t num_heads,
                                                        uint32_t num_kv_heads) {
    GpuAttentionKernels k;
    // A head count of 0 stops inside this call, before the attention kernel is created.
    VEMRIX_TRY(k.ops_, GpuAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(k.flash_, GpuFlashAttention::create(ctx));
    return k;
}

GpuAttentionKernels::KeyValue GpuAttentionKernels::project_kv(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    uint32_t position_offset, GpuTensorPool& pool, const GpuRoPE* rope) const {
    KeyValue kv{project(encoder, hidden, w.k_weight(), w.k_bias(), pool),
                project(encoder, hidden, w.v_weight(), w.v_bias(), pool)};
    // The rotation works per head, so the keys are split, rotated and merged back into [b, s, G·d]
    // rows. Values are left unrotated. With position_offset 5 and three new rows, the keys are
    // rotated at positions 5, 6 and 7; attend_with_cache must get the same table and offset for
    // its queries to match them.
    if (rope != nullptr) {
        GpuTensor kh = split_heads(encoder, kv.k, pool);
        GpuTensor rotated = attention_kernels_rotate(encoder, *rope, kh, position_offset, pool);
        kv.k = merge_heads(encoder, rotated, pool);
    }
    return kv;
}

GpuTensor GpuAttentionKernels::attend_core(wgpu::CommandEncoder encoder, const GpuTensor& q_heads,
                                           const GpuTensor& k, const GpuTensor& v, uint32_t key_len,
                                           const GpuTensor& padding_mask, bool is_causal,
                                           uint32_t position_offset, const GpuAttention& w,
                                           GpuTensorPool& pool) const {
    attention_kernels_rank(q_heads, 4);
    attention_kernels_rank(k, 4);
    // One stride layout serves both tensors in the pass below, so their shapes must be identical.
    if (v.shape() != k.shape()) invariant_stop("keys and values must have one shape");
    const auto qd = q_heads.dims4();  // [b, H, s, d]
    const auto kd = k.dims4();        // [b, G, L, d]
    if (kd[0] != qd[0] || kd[3] != qd[3])
        invariant_stopf("keys {} do not match query heads {}", format_shape(k.shape()),
                        format_shape(q_heads.shape()));
    // The mask must span the physical key width L, not just the written part. A mask that is not
    // rank 2 is reported with width 0.
    if (padding_mask.rank() != 2 || padding_mask.shape()[1] != kd[2])
        invariant_stopf("Mask and Score physical widths must match: {} vs {}",
                        padding_mask.rank() == 2 ? padding_mask.shape()[1] : 0, kd[2]);
    AttentionProblem p;
    p.batch = static_cast<uint32_t>(qd[0]);
    p.heads = static_cast<uint32_t>(qd[1]);
    p.kv_heads = static_cast<uint32_t>(kd[1]);
    p.q_len = static_cast<uint32_t>(qd[2]);
    p.head_dim = static_cast<uint32_t>(qd[3]);
    // Caps the key count at the rows that exist. A cache of 8 rows with 5 written uses 5 keys;
    // three key rows asked for with a length of 5 use 3.
    p.key_len = std::min<uint32_t>(key_len, static_cast<uint32_t>(kd[2]));
    p.causal = is_causal;
    p.position_offset = position_offset;
    p.scale = ops_.scale();
    // The context is laid out by rows, [b, s, H·d], so it can go to the output projection without
    // a merge_heads pass.
    GpuTensor context = pool.get({qd[0], qd[2], qd[1] * qd[3]});
    // The strides use the full capacity kd[2], not key_len: the next head's rows start after the
    // whole capacity of the previous one, written or not.
    const AttentionStrides kv = AttentionStrides::heads_major(kd[1], kd[2], kd[3]);
    flash_.encode(encoder, p, q_heads, AttentionStrides::heads_major(qd[1], qd[2], qd[3]), k, kv, v,
                  kv, &padding_mask, nullptr, 0, context,
                  AttentionStrides::rows_major(qd[1], qd[2], qd[3]));
    return project(encoder, context, w.o_weight(), w.o_bias(), pool);
}

GpuTensor GpuAttentionKernels::attend_with_cache(wgpu::CommandEncoder encoder,
                                                 const GpuTensor& hidden, const GpuTensor& cached_k,
                                                 const GpuTensor& cached_v,
                                                 const GpuTensor& padding_mask,
                                                 const GpuAttention& w, uint32_t position_offset,
                                                 GpuTensorPool& pool, const GpuRoPE* rope) const {
    attention_kernels_rank(hidden, 3);
    attention_kernels_rank(cached_k, 3);
    const size_t b = hidden.shape()[0], s = hidden.shape()[1], l = cached_k.shape()[1],
                 d = cached_k.shape()[2];
    GpuTensor q = project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor qh = split_heads(encoder, q, pool);
    // Queries turn at the positions of the new rows, the same ones project_kv used for their keys.
    // Keys already in the cache are not rotated again.
    if (rope != nullptr) qh = attention_kernels_rotate(encoder, *rope, qh, position_offset, pool);
    const size_t g = num_kv_heads();
    // The cache folds batch and key-value heads into its first dimension, and the views below
    // unfold it. A batch of 2 with 4 key-value heads needs 8 there.
    if (cached_k.shape()[0] != b * g) invariant_stop("cache rows must be batch times kv heads");
    // Slots at or past the written length are not keys yet.
    return attend_core(encoder, qh, cached_k.view({b, g, l, d}), cached_v.view({b, g, l, d}),
                       static_cast<uint32_t>(s + position_offset), padding_mask, true,
                       position_offset, w, pool);
}

// No rotary table is taken, so the queries go in unrotated and the key heads are used as given.
GpuTensor GpuAttentionKernels::attend_without_cache(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    const GpuTensor& padding_mask, bool is_causal, const GpuTensor& key_heads,
    const GpuTensor& value_heads, uint32_t position_offset, GpuTensorPool& pool) const {
    GpuTensor q = project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor qh = split_heads(encoder, q, pool);
    attention_kernels_rank(key_heads, 4);
    // Keys at or past s + position_offset are not written yet.
    const uint64_t s = qh.shape()[2];
    return attend_core(encoder, qh, key_heads, value_heads,
                       static_cast<uint32_t>(std::min<uint64_t>(s + position_offset, 0xffffffffu)),
                       padding_mask, is_causal, position_offset, w, pool);
}

// Defined here because attention.h only forward-declares GpuAttentionKernels, and the full type is
// needed to return it.
Result<GpuAttentionKernels> GpuAttention::create_kernels(const std::shared_ptr<WgpuContext>& ctx,
                                                         uint32_t hidden_size, uint32_t num_heads,
                                                         uint32_t num_kv_heads) {
    return GpuAttentionKernels::create(ctx, hidden_size, num_heads, num_kv_heads);
}

}  // namespace vemrix
