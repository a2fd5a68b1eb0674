// GpuKVCache: the key/value history of one generation in GPU buffers, one K
// and one V tensor [batch, kv_heads, capacity, head_dim] per decoder layer,
// allocated once for the full capacity. Position p of head h of batch row b
// occupies head_dim values at ((b·heads + h)·capacity + p)·head_dim. Layers
// write their new rows with `update`; the owner advances the length once per
// pass with `increment_len`, as for the CPU cache.
#pragma once

#include <memory>
#include <vector>

#include "engine/kv_cache/kv_cache.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/blocks/cache.h"

namespace vemrix {

inline constexpr const char* kGpuCacheLogTarget = "vemrix_transformers::gpu::cache::gpu";

class GpuKVCache final : public KVCache {
  public:
    // Buffers labelled "Layer {} K-Cache" / "Layer {} V-Cache", zero-filled by
    // the device. Errors: "Cache capacity cannot be zero.", a layer larger
    // than the storage-binding limit, buffer-creation and
    // kernel-compilation errors.
    static Result<std::unique_ptr<GpuKVCache>> create(const std::shared_ptr<WgpuContext>& ctx,
                                                      size_t num_layers, size_t batch, size_t heads,
                                                      size_t head_dim, size_t capacity);

    size_t seq_length() const override { return seq_length_; }
    size_t capacity() const override;
    Status set_seq_length(size_t len) override;
    void reset() override { seq_length_ = 0; }
    Status increment_len(size_t n) override;
    // Copies every layer's whole buffers (each through its own submission);
    // the copy shares the compiled update kernel.
    std::unique_ptr<KVCache> clone_box() const override;

    // Records the copy of new_k / new_v [batch, new_tokens, heads·head_dim]
    // into positions offset .. offset + new_tokens - 1 of `layer`; the length
    // is not advanced. Errors (nothing recorded): "Layer index {} out of
    // bounds", "Input tensors for cache update must be rank 3", "cache
    // overflow: current_len={}, new_tokens={}, max_len={}".
    Status update(wgpu::CommandEncoder encoder, size_t layer, const GpuTensor& new_k,
                  const GpuTensor& new_v, size_t offset);

    size_t num_layers() const { return k_caches_.size(); }
    // The whole tensors of a layer (every capacity position).
    const GpuTensor& k_cache(size_t layer) const { return k_caches_.at(layer); }
    const GpuTensor& v_cache(size_t layer) const { return v_caches_.at(layer); }

  private:
    GpuKVCache() = default;

    std::vector<GpuTensor> k_caches_;
    std::vector<GpuTensor> v_caches_;
    std::shared_ptr<const GpuUpdateCache> kernel_;
    size_t seq_length_ = 0;
};

}  // namespace vemrix
