// CpuKVCache: per layer one K and one V array [batch, capacity, kv_dim]
// (kv_dim = key/value heads × head dimension, head g at columns
// g·D .. (g+1)·D), allocated zero-filled once at creation and never grown.
//
// V is stored row by row (position-major). K is stored position-minor: per
// batch row, kv_dim rows of key_stride() positions (the capacity rounded up
// to kKeyStrideMultiple), and its arrays are strided views [batch, capacity,
// kv_dim] with strides {kv_dim · key_stride, 1, key_stride}. Attention reads
// each head's keys as a [D, T] matrix with unit column stride, as its score
// kernels want them, without transposing the cache at every step; the
// padding lets those kernels read whole vectors past the last position.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"

namespace vemrix {

class CpuKVCache final : public KVCache {
  public:
    using LayerArrays = std::pair<ArrayF32, ArrayF32>;  // (K, V)

    CpuKVCache(size_t num_layers, size_t batch, size_t capacity, size_t kv_dim);
    // The cache as an owned KVCache object.
    static std::unique_ptr<KVCache> new_boxed(size_t num_layers, size_t batch, size_t capacity,
                                              size_t kv_dim);

    size_t seq_length() const override { return seq_length_; }
    size_t capacity() const override { return capacity_; }
    Status set_seq_length(size_t len) override;
    void reset() override { seq_length_ = 0; }
    Status increment_len(size_t n) override;
    std::unique_ptr<KVCache> clone_box() const override;

    size_t num_layers() const { return layers_.size(); }
    size_t batch() const { return batch_; }
    size_t kv_dim() const { return kv_dim_; }
    // Distance in elements between one key component's successive rows.
    size_t key_stride() const { return key_stride_; }
    static constexpr size_t kKeyStrideMultiple = 16;

    // Copies new_k / new_v [batch, new_tokens, kv_dim] into positions
    // seq_length .. seq_length + new_tokens of `layer`; the length is not
    // advanced. Errors (nothing written): "layer index {} out of bounds
    // (num_layers={})", "cache overflow: current_len={}, new_tokens={},
    // max_len={}", and rows whose shape does not fit the cache.
    Status update(size_t layer, const ArrayF32& new_k, const ArrayF32& new_v);

    // Read-only views [batch, seq_length, kv_dim] of `layer`, no copy;
    // nothing for a layer index out of range.
    std::optional<LayerArrays> get_layer(size_t layer) const;

    // Mutable views [batch, seq_length + new_tokens, kv_dim] of `layer`: the
    // caller writes its new rows into the last new_tokens positions. The
    // length is not advanced. Errors: "layer index out of bounds",
    // "cache overflow: {} > capacity" (with seq_length + new_tokens).
    Result<LayerArrays> layer_views_extended(size_t layer, size_t new_tokens);

    // The whole arrays of every layer, over the full capacity.
    const std::vector<LayerArrays>& layers() const { return layers_; }

  private:
    Status check_room(size_t new_tokens) const;

    std::vector<LayerArrays> layers_;
    size_t batch_ = 0;
    size_t capacity_ = 0;
    size_t kv_dim_ = 0;
    size_t key_stride_ = 0;
    size_t seq_length_ = 0;
};

}  // namespace vemrix
