/*
 * Validates and stores the projection tensors of an attention layer, and records multi-head
 * attention from separate GPU passes. GpuAttention::create fills absent biases with zeros, checks
 * that the shapes fit together and, when a query, key or value bias was given, joins those three
 * into one buffer with a device copy. GpuAttentionOps then works on such a record: self_attention
 * projects the hidden rows, splits them into heads, attends, merges the heads and projects again.
 * The passes go into the caller's encoder in the order of the calls, each reading what an earlier
 * one wrote. Shape errors and failed encodes stop, while creation errors are returned.
 */
#include "engine/gpu/blocks/attention/attention.h"

#include <cmath>

namespace vemrix {

namespace {
void attention_check(size_t a, size_t b, const char* message) {
    if (a != b) invariant_stopf("{}: {} != {}", message, a, b);
}

void attention_rank(const GpuTensor& t, size_t rank) {
    if (t.rank() != rank) invariant_stopf("tensor is not rank {}: {} != {}", rank, t.rank(), rank);
}

// Turns a failed encode into a stop, because the operations below return a plain tensor and have
// no way to hand a Status back.
void attention_ok(const Status& st) {
    if (!st.ok()) invariant_stop(st.error().to_string());
}

// The bias length is the weight's output dimension, shape()[0], so the rank must be tested before
// that entry is read. The tensor is made on the weight's own context.
Result<GpuTensor> attention_zero_bias(const GpuTensor& weight, const char* label) {
    if (weight.rank() == 0) invariant_stopf("attention weight {} has no dimensions", label);
    return GpuTensor::zeros(weight.context(), {weight.shape()[0]}, DType::F32, label);
}
}  // namespace

Result<GpuAttention> GpuAttention::create(GpuTensor q_weight, std::optional<GpuTensor> q_bias,
                                          GpuTensor k_weight, std::optional<GpuTensor> k_bias,
                                          GpuTensor v_weight, std::optional<GpuTensor> v_bias,
                                          GpuTensor o_weight, std::optional<GpuTensor> o_bias) {
    // Both flags must be taken before the absent biases are filled in below. After that each
    // optional holds a value, and a bias from the model could no longer be told from zeros.
    const bool given_qkv = q_bias || k_bias || v_bias;
    const bool given_o = o_bias.has_value();
    if (!q_bias) {
        VEMRIX_TRY(q_bias, attention_zero_bias(q_weight, "q_bias_zero"));
    }
    if (!k_bias) {
        VEMRIX_TRY(k_bias, attention_zero_bias(k_weight, "k_bias_zero"));
    }
    if (!v_bias) {
        VEMRIX_TRY(v_bias, attention_zero_bias(v_weight, "v_bias_zero"));
    }
    if (!o_bias) {
        VEMRIX_TRY(o_bias, attention_zero_bias(o_weight, "o_bias_zero"));
    }
    // Holds references into the parameters, so the table must be used before the tensors are moved
    // into the result at the end.
    struct Proj {
        const GpuTensor& w;
        const GpuTensor& b;
        const char* names[3];
    };
    const Proj projs[] = {
        {q_weight, *q_bias, {"Q weight must be 2D", "Q bias must be 1D",
                             "Q weight output dim must match bias size"}},
        {k_weight, *k_bias, {"K weight must be 2D", "K bias must be 1D",
                             "K weight output dim must match bias size"}},
        {v_weight, *v_bias, {"V weight must be 2D", "V bias must be 1D",
                             "V weight output dim must match bias size"}},
        {o_weight, *o_bias, {"output weight must be 2D", "output bias must be 1D",
                             "output weight output dim must match bias size"}},
    };
    // Ranks are checked before sizes, since shape()[0] may be read only once a dimension is known
    // to exist. A zero bias made above passes the size check by construction.
    for (const Proj& p : projs) {
        attention_check(p.w.rank(), 2, p.names[0]);
        attention_check(p.b.rank(), 1, p.names[1]);
        attention_check(p.w.shape()[0], p.b.shape()[0], p.names[2]);
    }
    // Keys and values are computed from the same hidden rows as the queries, so the input widths
    // must agree. Their output widths are not compared with Q's here, because with fewer key-value
    // heads they are smaller.
    attention_check(k_weight.shape()[1], q_weight.shape()[1],
                    "K weight input dim must match Q weight input dim");
    attention_check(v_weight.shape()[1], q_weight.shape()[1],
                    "V weight input dim must match Q weight input dim");
    // The output projection reads the merged heads, which are as wide as Q's output, and must
    // bring them back to the hidden width. With Q of [768, 512], it has to be [512, 768].
    attention_check(o_weight.shape()[1], q_weight.shape()[0],
                    "output projection input dim must match Q projection output dim");
    attention_check(o_weight.shape()[0], q_weight.shape()[1],
                    "output projection output dim must match hidden size");
    GpuAttention a;
    a.has_o_bias_ = given_o;
    if (given_qkv) {
        // One buffer of the three biases, copied on the device.
        const auto& ctx = q_weight.context();
        const uint64_t qn = q_bias->shape()[0], kn = k_bias->shape()[0], vn = v_bias->shape()[0];
        VEMRIX_TRY(GpuTensor stacked,
                   GpuTensor::empty(ctx, {qn + kn + vn}, DType::F32, "qkv_bias_stacked"));
        const wgpu::Api& api = wgpu::api();
        wgpu::CommandEncoderDescriptor d{};
        d.label = wgpu::sv("qkv bias stacking");
        // The scopes open before the encoder is made, so that errors from creating, recording and
        // submitting are all reported by the pop below. Nothing in between may return early, or
        // the scopes would stay pushed.
        ctx->push_error_scopes();
        auto enc =
            wgpu::CommandEncoderRef::adopt(api.deviceCreateCommandEncoder(ctx->device(), &d));
        uint64_t at = 0;
        for (const GpuTensor* b : {&*q_bias, &*k_bias, &*v_bias}) {
            // Four bytes per f32. With biases of 8, 4 and 4 entries, the copies start at bytes 0,
            // 32 and 48 of a 64-byte buffer.
            const uint64_t bytes = b->shape()[0] * 4;
            if (bytes > 0)
                api.commandEncoderCopyBufferToBuffer(enc.get(), b->buffer(), 0, stacked.buffer(),
                                                     at, bytes);
            at += bytes;
        }
        auto cmd = wgpu::CommandBufferRef::adopt(api.commandEncoderFinish(enc.get(), nullptr));
        (void)ctx->submissions().submit(cmd.get());
        VEMRIX_TRY_STATUS(ctx->pop_error_scopes());
        // Set only after the pop reported no error. has_qkv_bias() is derived from this field
        // being present.
        a.stacked_qkv_bias_ = std::move(stacked);
    }
    // The moves come last, since the checks and the bias copy above still read the parameters.
    a.q_weight_ = std::move(q_weight);
    a.q_bias_ = std::move(*q_bias);
    a.k_weight_ = std::move(k_weight);
    a.k_bias_ = std::move(*k_bias);
    a.v_weight_ = std::move(v_weight);
    a.v_bias_ = std::move(*v_bias);
    a.o_weight_ = std::move(o_weight);
    a.o_bias_ = std::move(*o_bias);
    return a;
}

Result<GpuAttentionOps> GpuAttentionOps::create(const std::shared_ptr<WgpuContext>& ctx,
                                                uint32_t hidden_size, uint32_t num_heads,
                                                uint32_t num_kv_heads) {
    if (num_heads == 0) invariant_stop("attempt to divide by zero");
    GpuAttentionOps ops;
    VEMRIX_TRY(ops.linear_, GpuLinear::create(ctx));
    VEMRIX_TRY(ops.add_bias_, GpuAddBias::create(ctx));
    VEMRIX_TRY(ops.bmm_, GpuBmm::create(ctx));
    VEMRIX_TRY(ops.softmax_, GpuSoftmax::create(ctx));
    VEMRIX_TRY(ops.apply_mask_, GpuApplyMask::create(ctx));
    VEMRIX_TRY(ops.reshape_, GpuReshape::create(ctx));
    VEMRIX_TRY(ops.unreshape_, GpuUnreshape::create(ctx));
    VEMRIX_TRY(ops.permute_, GpuPermute::create(ctx));
    ops.context_ = ctx;
    ops.num_heads_ = num_heads;
    ops.num_kv_heads_ = num_kv_heads;
    // Integer division, which the zero test above protects. A hidden size of 768 with 12 heads
    // gives a head_dim of 64 and a scale of 1/8.
    ops.head_dim_ = hidden_size / num_heads;
    ops.scale_ = 1.0f / std::sqrt(static_cast<float>(ops.head_dim_));
    return ops;
}

// The linear pass takes rows, so batch and sequence are folded into one dimension and restored by
// a view: [2, 5, k] runs as [10, k] and returns as [2, 5, n]. The bias is added into a second pool
// tensor, not in place.
GpuTensor GpuAttentionOps::project(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                   const GpuTensor& weight, const GpuTensor& bias,
                                   GpuTensorPool& pool) const {
    attention_rank(input, 3);
    const size_t b = input.shape()[0], s = input.shape()[1], k = input.shape()[2];
    if (weight.rank() < 2) invariant_stop("projection weight must have two dimensions");
    const size_t n = weight.shape()[0];
    GpuTensor y = pool.get({b * s, n});
    attention_ok(linear_.encode(encoder, input.view({b * s, k}), weight, y));
    if (bias.rank() == 0) invariant_stop("projection bias has no dimensions");
    if (bias.shape()[0] == 0) return y.view({b, s, n});
    GpuTensor z = pool.get({b * s, n});
    add_bias_.encode(encoder, y, bias, z);
    return z.view({b, s, n});
}

GpuTensor GpuAttentionOps::split_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                       GpuTensorPool& pool) const {
    attention_rank(input, 3);
    const size_t b = input.shape()[0], s = input.shape()[1], w = input.shape()[2];
    // The width alone decides the head count. With 12 heads, 4 key-value heads and a head_dim of
    // 64, a width of 768 gives 12 heads and a width of 256 gives 4, both of size 64.
    const uint32_t h = w == static_cast<uint32_t>(num_heads_ * head_dim_) ? num_heads_
                                                                           : num_kv_heads_;
    // create() rejects a zero num_heads but accepts a zero num_kv_heads, so the divisor is tested
    // here.
    if (h == 0) invariant_stop("attempt to divide by zero");
    GpuTensor out = pool.get({b, h, s, w / h});
    reshape_.encode(encoder, input, out, false);
    return out;
}

GpuTensor GpuAttentionOps::merge_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                       GpuTensorPool& pool) const {
    attention_rank(input, 4);
    const auto& d = input.shape();
    GpuTensor out = pool.get({d[0], d[2], d[1] * d[3]});
    unreshape_.encode(encoder, input, out);
    return out;
}

GpuTensor GpuAttentionOps::batched_matmul(wgpu::CommandEncoder encoder, const GpuTensor& a,
                                          const GpuTensor& b, GpuTensorPool& pool) const {
    attention_rank(a, 4);
    attention_rank(b, 4);
    const size_t batch = a.shape()[0], heads = a.shape()[1], m = a.shape()[2], k = a.shape()[3];
    const size_t k2 = b.shape()[2], n = b.shape()[3];
    if (k != k2) invariant_stopf("Matrix dimensions incompatible for BMM: {} vs {}", k, k2);
    GpuTensor c = pool.get({batch * heads, m, n});
    // Batch and heads fold into one batch dimension. b is viewed with a's counts, so it must have
    // as many heads as a; grouped key-value heads have to be repeated beforehand.
    attention_ok(bmm_.encode(encoder, a.view({batch * heads, m, k}),
                             b.view({batch * heads, k, n}), c));
    return c.view({batch, heads, m, n});
}

void GpuAttentionOps::mask_and_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                                       const GpuTensor* padding_mask, bool is_causal,
                                       uint32_t position_offset) const {
    const uint32_t l = scores.rank() < 4 ? 0 : static_cast<uint32_t>(scores.shape()[3]);
    // Key indices run below L, so a logical length of L + position_offset cuts off none of them. A
    // lower rank passes 0 and is stopped in the other overload if a mask is applied.
    mask_and_softmax(encoder, scores, padding_mask, is_causal, position_offset,
                     l + position_offset);
}

void GpuAttentionOps::mask_and_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                                       const GpuTensor* padding_mask, bool is_causal,
                                       uint32_t position_offset, uint32_t logical_key_len) const {
    if (padding_mask != nullptr || is_causal) {
        if (scores.rank() < 4) invariant_stop("tensor is not rank 4");
        if (padding_mask == nullptr)
            invariant_stop("a causal mask needs a padding mask of the key width");
        apply_mask_.encode(encoder, scores, *padding_mask, is_causal, position_offset,
                           logical_key_len);
    }
    // Scaling happens here, after masking. At a scale of 1/8 a masked score of -1e9 becomes
    // -1.25e8, which softmax still turns into zero.
    softmax_.encode(encoder, scores, scale_);
}

GpuTensor GpuAttentionOps::attend(wgpu::CommandEncoder encoder, const GpuTensor& q,
                                  const GpuTensor& k, const GpuTensor& v,
                                  const GpuTensor* padding_mask, bool is_causal,
                                  uint32_t position_offset, GpuTensorPool& pool) const {
    // Swaps the last two axes, [b, h, L, d] to [b, h, d, L], so that the product with the queries
    // has one row per query and one column per key.
    const size_t axes[] = {0, 1, 3, 2};
    GpuTensor kt = k.permute(encoder, permute_, axes);
    GpuTensor scores = batched_matmul(encoder, q, kt, pool);
    mask_and_softmax(encoder, scores, padding_mask, is_causal, position_offset);
    return batched_matmul(encoder, scores, v, pool);
}

GpuTensor GpuAttentionOps::self_attention(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                                          const GpuAttention& w, const GpuTensor& padding_mask,
                                          GpuTensorPool& pool) const {
    GpuTensor q = project(encoder, hidden, w.q_weight(), w.q_bias(), pool);
    GpuTensor k = project(encoder, hidden, w.k_weight(), w.k_bias(), pool);
    GpuTensor v = project(encoder, hidden, w.v_weight(), w.v_bias(), pool);
    GpuTensor qh = split_heads(encoder, q, pool);
    GpuTensor kh = split_heads(encoder, k, pool);
    GpuTensor vh = split_heads(encoder, v, pool);
    // Not causal and at offset 0, so the padding mask alone hides keys. Since attend() does not
    // repeat grouped heads, the key and value projections must yield as many heads as the queries.
    GpuTensor context = attend(encoder, qh, kh, vh, &padding_mask, false, 0, pool);
    GpuTensor merged = merge_heads(encoder, context, pool);
    return project(encoder, merged, w.o_weight(), w.o_bias(), pool);
}

}  // namespace vemrix
