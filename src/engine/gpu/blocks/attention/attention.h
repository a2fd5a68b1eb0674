// Multi-head attention on the GPU: the weights record of one layer
// (`GpuAttention`) and the kernel set with the head layout that records the
// attention operations (`GpuAttentionOps`). Operations record into the
// current frame; intermediates and results come from the frame's pool and
// live until the frame ends.
#pragma once

#include <memory>
#include <optional>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/kernel.h"
#include "engine/gpu/kernels/add_bias.h"
#include "engine/gpu/kernels/apply_mask.h"
#include "engine/gpu/kernels/bmm.h"
#include "engine/gpu/kernels/layout/permute.h"
#include "engine/gpu/kernels/layout/reshape.h"
#include "engine/gpu/kernels/linear.h"
#include "engine/gpu/kernels/softmax.h"

namespace vemrix {

class GpuAttentionKernels;

// Query, key, value and output projections of one layer, each a weight
// [out, in] (any type the linear projection takes) and an f32 bias [out].
class GpuAttention {
  public:
    // Absent biases become zero f32 tensors ("q_bias_zero", "k_bias_zero",
    // "v_bias_zero", "o_bias_zero"). Shape disagreements stop with the
    // failed check and both sizes; an upload error is returned.
    static Result<GpuAttention> create(GpuTensor q_weight, std::optional<GpuTensor> q_bias,
                                       GpuTensor k_weight, std::optional<GpuTensor> k_bias,
                                       GpuTensor v_weight, std::optional<GpuTensor> v_bias,
                                       GpuTensor o_weight, std::optional<GpuTensor> o_bias);
    // The kernel set of a GPT-2-style decoder layer (attention_kernels.h).
    static Result<GpuAttentionKernels> create_kernels(const std::shared_ptr<WgpuContext>& ctx,
                                                      uint32_t hidden_size, uint32_t num_heads,
                                                      uint32_t num_kv_heads);

    const GpuTensor& q_weight() const { return q_weight_; }
    const GpuTensor& q_bias() const { return q_bias_; }
    const GpuTensor& k_weight() const { return k_weight_; }
    const GpuTensor& k_bias() const { return k_bias_; }
    const GpuTensor& v_weight() const { return v_weight_; }
    const GpuTensor& v_bias() const { return v_bias_; }
    const GpuTensor& o_weight() const { return o_weight_; }
    const GpuTensor& o_bias() const { return o_bias_; }
    // Whether the model gave each bias (an absent one is zeros, adding it
    // can be skipped).
    bool has_qkv_bias() const { return stacked_qkv_bias_.has_value(); }
    bool has_o_bias() const { return has_o_bias_; }
    // The query, key and value biases one after the other [q_out + 2·kv_out]
    // (zeros for an absent one), present when the model gives any of them.
    const std::optional<GpuTensor>& stacked_qkv_bias() const { return stacked_qkv_bias_; }

  private:
    GpuTensor q_weight_, q_bias_, k_weight_, k_bias_, v_weight_, v_bias_, o_weight_, o_bias_;
    std::optional<GpuTensor> stacked_qkv_bias_;
    bool has_o_bias_ = false;
};

class GpuAttentionOps {
  public:
    // head_dim = hidden_size / num_heads (rounded down); scale =
    // 1/sqrt(head_dim). num_heads 0 stops ("attempt to divide by zero").
    static Result<GpuAttentionOps> create(const std::shared_ptr<WgpuContext>& ctx,
                                          uint32_t hidden_size, uint32_t num_heads,
                                          uint32_t num_kv_heads);

    // x [b, s, k] · weightᵀ + bias → [b, s, n]; a bias of length 0 is not added.
    GpuTensor project(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& weight,
                      const GpuTensor& bias, GpuTensorPool& pool) const;
    // [b, s, w] → [b, h, s, w/h], h = num_heads when w = num_heads·head_dim,
    // else num_kv_heads.
    GpuTensor split_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          GpuTensorPool& pool) const;
    // [b, h, s, d] → [b, s, h·d].
    GpuTensor merge_heads(wgpu::CommandEncoder encoder, const GpuTensor& input,
                          GpuTensorPool& pool) const;
    // [b, h, m, k] · [·, ·, k, n] → [b, h, m, n].
    GpuTensor batched_matmul(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                             GpuTensorPool& pool) const;
    // Scores [b, h, s, L] in place: the padding mask [b, L] (0.0 masks a key)
    // and, when causal, keys after position_offset + query row are set to
    // -1e9, then softmax(scale · scores) per row. A causal mask needs a
    // padding mask (pass an all-ones one).
    void mask_and_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                          const GpuTensor* padding_mask, bool is_causal,
                          uint32_t position_offset) const;
    // The same with the keys at or past `logical_key_len` masked too (cache
    // slots not yet written when the keys are a whole cache).
    void mask_and_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                          const GpuTensor* padding_mask, bool is_causal, uint32_t position_offset,
                          uint32_t logical_key_len) const;
    // softmax(Q Kᵀ) V per head → context [b, h, s, d].
    GpuTensor attend(wgpu::CommandEncoder encoder, const GpuTensor& q, const GpuTensor& k,
                     const GpuTensor& v, const GpuTensor* padding_mask, bool is_causal,
                     uint32_t position_offset, GpuTensorPool& pool) const;
    // Bidirectional self-attention of an encoder layer: hidden [b, s, k],
    // padding mask [b, s] → [b, s, n_out].
    GpuTensor self_attention(wgpu::CommandEncoder encoder, const GpuTensor& hidden,
                             const GpuAttention& weights, const GpuTensor& padding_mask,
                             GpuTensorPool& pool) const;

    uint32_t num_heads() const { return num_heads_; }
    uint32_t num_kv_heads() const { return num_kv_heads_; }
    uint32_t head_dim() const { return head_dim_; }
    float scale() const { return scale_; }
    const GpuPermute& permute() const { return permute_; }

  private:
    std::shared_ptr<WgpuContext> context_;
    GpuLinear linear_;
    GpuAddBias add_bias_;
    GpuBmm bmm_;
    GpuSoftmax softmax_;
    GpuApplyMask apply_mask_;
    GpuReshape reshape_;
    GpuUnreshape unreshape_;
    GpuPermute permute_;
    uint32_t num_heads_ = 0;
    uint32_t num_kv_heads_ = 0;
    uint32_t head_dim_ = 0;
    float scale_ = 1.0f;
};

}  // namespace vemrix
