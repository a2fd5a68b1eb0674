// LoadConfig: the loading options of every model load (encoders and decoders).
#pragma once

#include <cstddef>
#include <optional>

#include "engine/tensor/dtype.h"

namespace vemrix {

// A default-constructed record means: every option absent, every switch off.
struct LoadConfig {
    // Requested longest input of an encoder; none or 0: not requested.
    std::optional<size_t> max_sequence_length;
    // Capacity of a decoder's GPU key/value caches instead of the requested length.
    std::optional<size_t> kv_cache_capacity;
    // Fetch a catalogue entry's GGUF weights when it lists them (also chosen
    // by a block-quantized `weight_dtype`).
    bool prefer_gguf = false;
    // Keep the embedding tables on the CPU although a GPU context is held.
    bool offload_embeddings = false;
    // Run the LM head on the CPU although a GPU context is held.
    bool offload_lm_head = false;
    // Element type wanted for the loaded weights (embedding tables, encoder
    // and decoder layers, classification head); none keeps the stored type.
    std::optional<DType> weight_dtype;
    // Element type wanted for the LM head; none keeps the stored type.
    std::optional<DType> lm_head_dtype;

    // The requested maximum sequence length, with 0 read as not requested.
    std::optional<size_t> requested_max_sequence_length() const {
        if (max_sequence_length && *max_sequence_length > 0) return max_sequence_length;
        return std::nullopt;
    }
};

}  // namespace vemrix
