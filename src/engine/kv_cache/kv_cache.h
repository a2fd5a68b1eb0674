// KVCache: the key/value history of one generation, shared by every decoder
// layer. A decoder pass writes its new rows at positions seq_length()
// onward in every layer and then advances the length once by the number of
// new tokens. Implementations keep 0 <= seq_length() <= capacity().
#pragma once

#include <cstddef>
#include <memory>

#include "engine/base/result.h"

namespace vemrix {

class KVCache {
  public:
    virtual ~KVCache() = default;

    // Type-erased access; decoders test the concrete kind with
    // `kv_cache_as<T>` (a dynamic_cast, null for another kind).
    virtual const KVCache* as_any() const { return this; }
    virtual KVCache* as_any_mut() { return this; }

    virtual size_t seq_length() const = 0;
    // Positions the cache can hold.
    virtual size_t capacity() const = 0;
    // Moves the length back or forward; a length above the capacity is
    // refused ("seq_length {} exceeds cache capacity {}") and changes nothing.
    virtual Status set_seq_length(size_t len) = 0;
    // Length 0; the stored rows keep their contents (they are stale).
    virtual void reset() = 0;
    // Adds `n` to the length; a result above the capacity is refused
    // ("cache overflow: current_len={}, new_tokens={}, max_len={}").
    virtual Status increment_len(size_t n) = 0;
    // A new, independent copy of the whole cache.
    virtual std::unique_ptr<KVCache> clone_box() const = 0;
};

template <typename T>
T* kv_cache_as(KVCache& cache) {
    return dynamic_cast<T*>(cache.as_any_mut());
}
template <typename T>
const T* kv_cache_as(const KVCache& cache) {
    return dynamic_cast<const T*>(cache.as_any());
}

}  // namespace vemrix
