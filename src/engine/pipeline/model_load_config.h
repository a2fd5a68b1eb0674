// Load settings handed to every encoder and decoder load.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/tensor/dtype.h"

namespace vemrix {

// The defaults (a value-initialised record) leave every optional setting
// absent and every switch off.
struct ModelLoadConfig {
    // Requested maximum sequence length of an encoder; none or 0: not requested.
    std::optional<size_t> max_sequence_length;
    // Keep the embedding tables on the CPU although a GPU context is held.
    bool offload_embeddings = false;
    // Run the LM head (or an encoder's head) on the CPU although a GPU context is held.
    bool offload_lm_head = false;
    // Element type wanted for the loaded weights (embedding tables, encoder
    // layers, classification head); none keeps the stored type.
    std::optional<DType> weight_dtype;
    // Element type wanted for the LM head; none keeps the stored type.
    std::optional<DType> lm_head_dtype;
};

}  // namespace vemrix
