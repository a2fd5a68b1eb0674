/*
 * Holds one key tensor and one value tensor per layer, records writes into them through a single
 * compiled kernel, and keeps the count of filled positions. Control passes from `create`, which
 * fills an otherwise empty object, to `update` for each layer and then to one of the length
 * setters. `update` leaves the count alone, so the layers of one pass can write at the same offset
 * before the length moves. Both setters refuse a length above the capacity, and `increment_len`
 * relies on that.
 */
#include "engine/gpu/layers/gpu_kv_cache.h"

#include "engine/base/log.h"

namespace vemrix {

Result<std::unique_ptr<GpuKVCache>> GpuKVCache::create(const std::shared_ptr<WgpuContext>& ctx,
                                                       size_t num_layers, size_t batch,
                                                       size_t heads, size_t head_dim,
                                                       size_t capacity) {
    if (capacity == 0) return Error("Cache capacity cannot be zero.");
    VEMRIX_INFO(kGpuCacheLogTarget,
                "[GpuKVCache] Starting new()... batch={}, heads={}, capacity={}", batch, heads,
                capacity);
    std::unique_ptr<GpuKVCache> cache(new GpuKVCache());
    // `capacity()` reads index 2 of this shape, so the order of the dimensions matters. With batch
    // 1, 8 heads, capacity 2048 and head_dim 64 there are 1,048,576 values, so layer_bytes is
    // 4,194,304.
    const std::vector<size_t> shape{batch, heads, capacity, head_dim};
    // The attention binds a layer's keys whole.
    const uint64_t layer_bytes = uint64_t{4} * shape_element_count(shape);
    if (layer_bytes > ctx->storage_binding_limit())
        return make_error(
            "a GPU cache of {} positions takes {} bytes per layer, above the storage-binding "
            "limit of {} bytes",
            capacity, layer_bytes, ctx->storage_binding_limit());
    for (size_t i = 0; i < num_layers; ++i) {
        // K then V is appended in each round, so index i names the same layer in both lists.
        for (auto* list : {&cache->k_caches_, &cache->v_caches_}) {
            const std::string label =
                fmt::format("Layer {} {}-Cache", i, list == &cache->k_caches_ ? "K" : "V");
            VEMRIX_TRY(GpuTensor t, GpuTensor::empty(ctx, shape, DType::F32, label.c_str()));
            list->push_back(std::move(t));
        }
    }
    VEMRIX_TRY(GpuUpdateCache kernel, GpuUpdateCache::create(ctx));
    cache->kernel_ = std::make_shared<const GpuUpdateCache>(std::move(kernel));
    return cache;
}

size_t GpuKVCache::capacity() const { return k_caches_.empty() ? 0 : k_caches_.front().shape()[2]; }

Status GpuKVCache::set_seq_length(size_t len) {
    if (len > capacity())
        return make_error("seq_length {} exceeds cache capacity {}", len, capacity());
    seq_length_ = len;
    return ok_status();
}

Status GpuKVCache::increment_len(size_t n) {
    // Written as a subtraction so that a huge n cannot wrap the sum; it cannot underflow because
    // seq_length_ never exceeds the capacity. With capacity 10 and length 8, n = 2 is accepted and
    // n = 3 is refused.
    if (n > capacity() - seq_length_)
        return make_error("cache overflow: current_len={}, new_tokens={}, max_len={}", seq_length_,
                          n, capacity());
    seq_length_ += n;
    return ok_status();
}

Status GpuKVCache::update(wgpu::CommandEncoder encoder, size_t layer, const GpuTensor& new_k,
                          const GpuTensor& new_v, size_t offset) {
    if (layer >= k_caches_.size()) return make_error("Layer index {} out of bounds", layer);
    if (new_k.rank() != 3 || new_v.rank() != 3)
        return Error("Input tensors for cache update must be rank 3");
    return kernel_->encode(encoder, new_k, new_v, k_caches_[layer], v_caches_[layer], offset);
}

std::unique_ptr<KVCache> GpuKVCache::clone_box() const {
    std::unique_ptr<GpuKVCache> copy(new GpuKVCache());
    for (size_t i = 0; i < k_caches_.size(); ++i) {
        auto k = k_caches_[i].deep_clone(fmt::format("Cloned Layer {} K-Cache", i).c_str());
        // The return type has no room for an error, so a failed buffer copy stops the program.
        if (!k.ok()) invariant_stop(k.error().to_string());
        copy->k_caches_.push_back(std::move(k).value());
    }
    for (size_t i = 0; i < v_caches_.size(); ++i) {
        auto v = v_caches_[i].deep_clone(fmt::format("Cloned Layer {} V-Cache", i).c_str());
        if (!v.ok()) invariant_stop(v.error().to_string());
        copy->v_caches_.push_back(std::move(v).value());
    }
    copy->kernel_ = kernel_;
    copy->seq_length_ = seq_length_;
    return copy;
}

}  // namespace vemrix
