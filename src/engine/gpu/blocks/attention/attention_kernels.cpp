#include "engine/gpu/blocks/attention/attention_kernels.h"

namespace vemrix {

namespace {

void attention_kernels_rank(const GpuTensor& t, size_t rank) {
    if (t.rank() != rank) invariant_stopf("tensor is not rank {}: {} != {}", rank, t.rank(), rank);
}

void attention_kernels_ok(const Status& st) {
    if (!st.ok()) invariant_stop(st.error().to_string());
}

// heads [b, h, s, d] rotated at positions offset + i, into a new pool tensor.
GpuTensor attention_kernels_rotate(wgpu::CommandEncoder encoder, const GpuRoPE& rope,
                                   const GpuTensor& heads, uint32_t offset, GpuTensorPool& pool) {
    GpuTensor out = pool.get(heads.shape());
    attention_kernels_ok(rope.encode(encoder, heads, out, offset));
    return out;
}

}  // namespace

Result<GpuAttentionKernels> GpuAttentionKernels::create(const std::shared_ptr<WgpuContext>& ctx,
                                                        uint32_t hidden_size, uint32_t num_heads,
                                                        uint32_t num_kv_heads) {
    GpuAttentionKernels k;
    VEMRIX_TRY(k.ops_, GpuAttentionOps::create(ctx, hidden_size, num_heads, num_kv_heads));
    VEMRIX_TRY(k.repeat_kv_, GpuRepeatKV::create(ctx));
    return k;
}

GpuAttentionKernels::KeyValue GpuAttentionKernels::project_kv(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    uint32_t position_offset, GpuTensorPool& pool, const GpuRoPE* rope) const {
    KeyValue kv{project(encoder, hidden, w.k_weight(), w.k_bias(), pool),
                project(encoder, hidden, w.v_weight(), w.v_bias(), pool)};
    if (rope != nullptr) {
        GpuTensor kh = split_heads(encoder, kv.k, pool);
        GpuTensor rotated = attention_kernels_rotate(encoder, *rope, kh, position_offset, pool);
        kv.k = merge_heads(encoder, rotated, pool);
    }
    return kv;
}

std::pair<GpuTensor, GpuTensor> GpuAttentionKernels::query_heads_kv(wgpu::CommandEncoder encoder,
                                                                    GpuTensor k, GpuTensor v,
                                                                    GpuTensorPool& pool) const {
    attention_kernels_rank(k, 4);
    const uint32_t h = num_heads();
    if (k.shape()[1] == h) return {std::move(k), std::move(v)};
    const auto& s = k.shape();
    GpuTensor k_rep = pool.get({s[0], h, s[2], s[3]});
    GpuTensor v_rep = pool.get({s[0], h, s[2], s[3]});
    repeat_kv_.encode(encoder, k, k_rep);
    repeat_kv_.encode(encoder, v, v_rep);
    return {std::move(k_rep), std::move(v_rep)};
}

GpuTensor GpuAttentionKernels::attend_core(wgpu::CommandEncoder encoder, const GpuTensor& q_heads,
                                           const GpuTensor& k, const GpuTensor& v,
                                           const GpuTensor& padding_mask, bool is_causal,
                                           uint32_t position_offset, const GpuAttention& w,
                                           GpuTensorPool& pool) const {
    const size_t axes[] = {0, 1, 3, 2};
    GpuTensor kt = k.permute(encoder, ops_.permute(), axes);
    GpuTensor scores = batched_matmul(encoder, q_heads, kt, pool);
    if (scores.rank() < 3) invariant_stop("index out of bounds: scores need three dimensions");
    const uint32_t s = static_cast<uint32_t>(scores.shape()[2]);
    ops_.mask_and_softmax(encoder, scores, &padding_mask, is_causal, position_offset,
                          s + position_offset);
    GpuTensor context = batched_matmul(encoder, scores, v, pool);
    GpuTensor merged = merge_heads(encoder, context, pool);
    return project(encoder, merged, w.o_weight(), w.o_bias(), pool);
}

GpuTensor GpuAttentionKernels::attend_with_cache(wgpu::CommandEncoder encoder,
                                                 const GpuTensor& hidden, const GpuTensor& cached_k,
                                                 const GpuTensor& cached_v,
                                                 const GpuTensor& padding_mask,
                                                 const GpuAttention& w, uint32_t position_offset,
                                                 GpuTensorPool& pool, const GpuRoPE* rope) const {
    attention_kernels_rank(hidden, 3);
    attention_kernels_rank(cached_k, 3);
    const size_t b = hidden.shape()[0], l = cached_k.shape()[1], d = cached_k.shape()[2];
    GpuTensor q = project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor qh = split_heads(encoder, q, pool);
    if (rope != nullptr) qh = attention_kernels_rotate(encoder, *rope, qh, position_offset, pool);
    const size_t g = num_kv_heads();
    auto [k, v] =
        query_heads_kv(encoder, cached_k.view({b, g, l, d}), cached_v.view({b, g, l, d}), pool);
    return attend_core(encoder, qh, k, v, padding_mask, true, position_offset, w, pool);
}

GpuTensor GpuAttentionKernels::attend_without_cache(
    wgpu::CommandEncoder encoder, const GpuTensor& hidden, const GpuAttention& w,
    const GpuTensor& padding_mask, bool is_causal, const GpuTensor& key_heads,
    const GpuTensor& value_heads, uint32_t position_offset, GpuTensorPool& pool) const {
    GpuTensor q = project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor qh = split_heads(encoder, q, pool);
    auto [k, v] = query_heads_kv(encoder, key_heads, value_heads, pool);
    return attend_core(encoder, qh, k, v, padding_mask, is_causal, position_offset, w, pool);
}

Result<GpuAttentionKernels> GpuAttention::create_kernels(const std::shared_ptr<WgpuContext>& ctx,
                                                         uint32_t hidden_size, uint32_t num_heads,
                                                         uint32_t num_kv_heads) {
    return GpuAttentionKernels::create(ctx, hidden_size, num_heads, num_kv_heads);
}

}  // namespace vemrix
