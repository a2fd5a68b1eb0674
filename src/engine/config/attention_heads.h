// Attention head geometry of a configuration, checked once at load time.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/base/result.h"

namespace vemrix {

struct AttentionHeads {
    size_t num_heads = 0;
    size_t num_kv_heads = 0;
    size_t head_dim = 0;
};

// The head geometry of a configuration: head_dim is the explicit value when
// given, else hidden_size / num_heads. A zero head count, a zero head
// dimension, a hidden size that does not split into the heads (without an
// explicit head_dim) and key/value heads that do not divide the query heads
// are errors here, so that no later step divides by zero or reads a head
// past its array.
Result<AttentionHeads> check_attention_heads(size_t hidden_size, size_t num_heads,
                                             size_t num_kv_heads,
                                             std::optional<size_t> head_dim = std::nullopt);

}  // namespace vemrix
