// GpuFlashAttention: softmax(scale · Q Kᵀ + bias, masked) V per query head in
// one pass, with the softmax taken online over tiles of keys, so the scores
// are never written to memory and the pass needs no temporaries of the key
// length. Queries, keys, values and the output are addressed through element
// strides, so a KV cache, projections [b, s, heads·d] and split heads
// [b, heads, s, d] are read and written where they lie.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/gpu/device/kernel.h"
#include "engine/gpu/device/tensor.h"

namespace vemrix {

// Element strides of a [batch, heads, rows, head_dim] view whose head_dim
// values are contiguous.
struct AttentionStrides {
    uint64_t batch = 0, head = 0, row = 0;

    // [b, heads, rows, d] stored in that order (split heads, a KV cache of
    // `rows` positions).
    static AttentionStrides heads_major(uint64_t heads, uint64_t rows, uint64_t d) {
        return {heads * rows * d, rows * d, d};
    }
    // [b, rows, heads·d] (projections, merged heads).
    static AttentionStrides rows_major(uint64_t heads, uint64_t rows, uint64_t d) {
        return {rows * heads * d, d, heads * d};
    }
};

struct AttentionProblem {
    uint32_t batch = 1;
    uint32_t heads = 1;
    uint32_t kv_heads = 1;
    uint32_t q_len = 1;
    uint32_t head_dim = 0;
    // Keys 0 .. key_len - 1 take part (a cache's written length).
    uint32_t key_len = 0;
    // Key j is hidden from query row i when j > position_offset + i.
    bool causal = false;
    uint32_t position_offset = 0;
    float scale = 1.0f;
    // The bias depends only on the distance of key and query (a learned
    // relative-position bias): row h of the bias holds q_len + key_len - 1
    // values, the one of key j for query row i at j - i + q_len - 1.
    bool bias_by_distance = false;
};

class GpuFlashAttention {
  public:
    // Head sizes up to this many values.
    static constexpr uint32_t kMaxHeadDim = 256;

    static Result<GpuFlashAttention> create(const std::shared_ptr<WgpuContext>& ctx);

    // Records the attention. `mask` (optional, f32) holds one padding row of
    // at least key_len values per batch row, or a single row for all
    // (0.0 hides a key); `bias` (optional, f32) is added to the scaled scores
    // at [(h · q_len + i) · bias_stride + j], or, by distance, at
    // [h · bias_stride + j - i + q_len - 1]. Stops when a stride reaches
    // past a tensor, head sizes are 0 or above kMaxHeadDim, or kv_heads does
    // not divide heads.
    void encode(wgpu::CommandEncoder encoder, const AttentionProblem& problem, const GpuTensor& q,
                AttentionStrides q_strides, const GpuTensor& k, AttentionStrides k_strides,
                const GpuTensor& v, AttentionStrides v_strides, const GpuTensor* mask,
                const GpuTensor* bias, uint64_t bias_stride, const GpuTensor& out,
                AttentionStrides out_strides) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix
