// DecoderLoadOptions: what a generator asks of a decoder model's load.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/models/load_config.h"
#include "engine/tensor/dtype.h"

namespace vemrix {

// A default-constructed record: no overrides, every switch off.
struct DecoderLoadOptions {
    // Capacity of the GPU key/value caches instead of the generation's own.
    std::optional<size_t> kv_cache_capacity;
    // Keep the embedding tables (or the LM head) on the CPU although the
    // layers run on the GPU.
    bool offload_embeddings = false;
    bool offload_lm_head = false;
    // Storage of the decoder layers and embedding tables; none keeps the stored type.
    std::optional<DType> weight_dtype;
    // Storage of the LM head; none keeps the stored type (a tied dense head
    // then shares the embedding table).
    std::optional<DType> lm_head_dtype;

    // The settings the pipeline builder reads.
    LoadConfig load_config() const {
        LoadConfig c;
        c.offload_embeddings = offload_embeddings;
        c.offload_lm_head = offload_lm_head;
        c.weight_dtype = weight_dtype;
        c.lm_head_dtype = lm_head_dtype;
        return c;
    }
};

}  // namespace vemrix
