/*
 * Holds the keys and values of each layer in buffers allocated once, with a single length shared
 * by all layers. New rows arrive either through `update`, which copies them in behind the current
 * length, or through `layer_views_extended`, which hands out views for the caller to fill. Neither
 * moves the length, so `increment_len` has to follow once every layer has its rows; advancing
 * between layers would shift the later ones. Rewinding changes only the length and leaves old rows
 * in place until they are overwritten.
 */
#include "engine/kv_cache/cpu_kv_cache.h"

#include <fmt/format.h>

#include <algorithm>

namespace vemrix {

namespace {

// Keys of one layer: storage [batch, kv_dim, stride], seen as [batch, capacity, kv_dim].
ArrayF32 position_minor_keys(size_t batch, size_t capacity, size_t kv_dim, size_t stride) {
    const ArrayF32 storage = ArrayF32::zeros(Shape{batch, kv_dim, stride});
    // Element (b, t, c) of the view lies at b·kv_dim·stride + t + c·stride. With stride 16,
    // position 3 of column 2 in batch row 0 is element 2·16 + 3 = 35.
    return storage.strided_view(
        0, Shape{batch, capacity, kv_dim},
        Strides{static_cast<ptrdiff_t>(kv_dim * stride), 1, static_cast<ptrdiff_t>(stride)});
}

}  // namespace

// The key stride is the capacity rounded up by integer division: 100 gives 115 / 16 = 7, times 16
// = 112, while 96 stays 96.
CpuKVCache::CpuKVCache(size_t num_layers, size_t batch, size_t capacity, size_t kv_dim)
    : batch_(batch),
      capacity_(capacity),
      kv_dim_(kv_dim),
      key_stride_((capacity + kKeyStrideMultiple - 1) / kKeyStrideMultiple * kKeyStrideMultiple) {
    layers_.reserve(num_layers);
    for (size_t i = 0; i < num_layers; ++i) {
        layers_.emplace_back(position_minor_keys(batch, capacity, kv_dim, key_stride_),
                             ArrayF32::zeros(Shape{batch, capacity, kv_dim}));
    }
}

std::unique_ptr<KVCache> CpuKVCache::new_boxed(size_t num_layers, size_t batch, size_t capacity,
                                               size_t kv_dim) {
    return std::make_unique<CpuKVCache>(num_layers, batch, capacity, kv_dim);
}

Status CpuKVCache::set_seq_length(size_t len) {
    // Refusing a longer length keeps seq_length_ <= capacity_, which the subtractions in
    // `check_room` and `layer_views_extended` rely on.
    if (len > capacity_) {
        return make_error("seq_length {} exceeds cache capacity {}", len, capacity_);
    }
    seq_length_ = len;
    return {};
}

Status CpuKVCache::check_room(size_t new_tokens) const {
    // seq_length_ <= capacity_ always holds, so the subtraction cannot wrap.
    if (new_tokens > capacity_ - seq_length_) {
        return make_error("cache overflow: current_len={}, new_tokens={}, max_len={}", seq_length_,
                          new_tokens, capacity_);
    }
    return {};
}

Status CpuKVCache::increment_len(size_t n) {
    VEMRIX_TRY_STATUS(check_room(n));
    seq_length_ += n;
    return {};
}

std::unique_ptr<KVCache> CpuKVCache::clone_box() const {
    // Same layout; each buffer copied whole (padding included).
    auto copy = std::make_unique<CpuKVCache>(layers_.size(), batch_, capacity_, kv_dim_);
    const size_t key_elems = batch_ * kv_dim_ * key_stride_, value_elems = batch_ * capacity_ * kv_dim_;
    for (size_t i = 0; i < layers_.size(); ++i) {
        // The key view starts at offset 0 of its storage, so a flat copy from data() covers the
        // whole buffer whatever the strides. Zero-sized buffers are skipped.
        if (key_elems) std::copy_n(layers_[i].first.data(), key_elems, copy->layers_[i].first.data());
        if (value_elems) std::copy_n(layers_[i].second.data(), value_elems, copy->layers_[i].second.data());
    }
    copy->seq_length_ = seq_length_;
    return copy;
}

Status CpuKVCache::update(size_t layer, const ArrayF32& new_k, const ArrayF32& new_v) {
    if (layer >= layers_.size()) {
        return make_error("layer index {} out of bounds (num_layers={})", layer, layers_.size());
    }
    if (new_k.ndim() != 3)
        return make_error("cache update: new keys must be 3-D, got {} axes", new_k.ndim());
    const size_t n = new_k.dim(1);
    VEMRIX_TRY_STATUS(check_room(n));
    // Comparing the full shapes also rejects values with a different number of axes. All checks
    // come before the first assign, so a failure leaves both arrays untouched.
    if (new_k.dim(0) != batch_ || new_k.dim(2) != kv_dim_ || new_v.shape() != new_k.shape()) {
        return make_error(
            "cache update: rows of shape [{}, {}, {}] / {} axes do not fit a cache of batch {} "
            "and width {}",
            new_k.dim(0), new_k.dim(1), new_k.dim(2), new_v.ndim(), batch_, kv_dim_);
    }
    const auto& [k, v] = layers_[layer];
    // The slice is a view, so assign writes through to the layer's buffer, scattering each key row
    // across the strided columns.
    k.slice_axis(1, seq_length_, seq_length_ + n).assign(new_k);
    v.slice_axis(1, seq_length_, seq_length_ + n).assign(new_v);
    return {};
}

std::optional<CpuKVCache::LayerArrays> CpuKVCache::get_layer(size_t layer) const {
    if (layer >= layers_.size()) return std::nullopt;
    const auto& [k, v] = layers_[layer];
    return LayerArrays{k.slice_axis(1, 0, seq_length_), v.slice_axis(1, 0, seq_length_)};
}

Result<CpuKVCache::LayerArrays> CpuKVCache::layer_views_extended(size_t layer, size_t new_tokens) {
    if (layer >= layers_.size()) return make_error("layer index out of bounds");
    if (new_tokens > capacity_ - seq_length_) {
        return make_error("cache overflow: {} > capacity", seq_length_ + new_tokens);
    }
    const auto& [k, v] = layers_[layer];
    // With length 5 and 2 new tokens the views span positions 0 to 6, and the caller fills 5 and
    // 6.
    const size_t end = seq_length_ + new_tokens;
    return LayerArrays{k.slice_axis(1, 0, end), v.slice_axis(1, 0, end)};
}

}  // namespace vemrix
