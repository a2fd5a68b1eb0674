// CpuDecoder: a decoder layer stack on the CPU, as the model families hand it
// to text generation (embeddings before it, the LM head after it).
#pragma once

#include <cstddef>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"

namespace vemrix {

class CpuDecoder {
  public:
    virtual ~CpuDecoder() = default;

    // Type-erased access; callers test the concrete stack with `as<T>()`.
    virtual const CpuDecoder* as_any() const { return this; }
    virtual CpuDecoder* as_any_mut() { return this; }
    template <typename T>
    const T* as() const {
        return dynamic_cast<const T*>(as_any());
    }

    // hidden [batch, seq, hidden] through layers start..end (end exclusive)
    // into a new array of the same shape; the caller's array is not changed.
    // mask: the 2-D f32 mask of the model's `causal_mask`. With a cache of
    // the stack's own kind, each layer's new keys and values go to positions
    // seq_length .. seq_length + seq and the length grows by seq once, after
    // every layer succeeded; a cache of another kind is ignored.
    virtual Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                            size_t position_offset, KVCache* cache,
                                            size_t start_layer, size_t end_layer) const = 0;
    // The final normalization as a new array.
    virtual ArrayF32 final_norm(const ArrayF32& hidden) const = 0;

    virtual size_t num_layers() const = 0;
    // Shape facts; a stack that keeps them elsewhere answers 0.
    virtual size_t hidden_size() const = 0;
    virtual size_t num_heads() const = 0;
    virtual size_t num_kv_heads() const = 0;
    virtual size_t head_dim() const = 0;

    // Every layer, without the final norm.
    Result<ArrayF32> forward_all_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                        size_t position_offset, KVCache* cache) const {
        return forward_layers(hidden, mask, position_offset, cache, 0, num_layers());
    }
    // Every layer, then the final norm.
    Result<ArrayF32> forward(const ArrayF32& hidden, const ArrayF32& mask, size_t position_offset,
                             KVCache* cache) const {
        VEMRIX_TRY(ArrayF32 h, forward_all_layers(hidden, mask, position_offset, cache));
        return final_norm(h);
    }
};

}  // namespace vemrix
