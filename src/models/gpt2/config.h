// Gpt2Config: the configuration of a GPT-2 model from its config.json, with
// the GPT-2 metadata and weight-name layout derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/weights/layout.h"
#include "engine/config/model_metadata.h"

namespace vemrix {

// "gpt2": the model_type of a file without one.
std::string gpt2_default_model_type();

// Fields in declaration order; each has exactly one key ("n_positions" never
// stands in for "n_ctx").
struct Gpt2Config {
    uint64_t vocab_size = 0;                         // required
    uint64_t n_ctx = 0;                              // required
    uint64_t n_embd = 0;                             // required
    uint64_t n_layer = 0;                            // required
    uint64_t n_head = 0;                             // required
    float layer_norm_epsilon = 0.0f;                 // required
    std::optional<std::string> activation_function;  // null: absent
    std::string model_type = gpt2_default_model_type();

    bool operator==(const Gpt2Config&) const = default;

    // The whole config.json text. Messages name "struct Gpt2Config"; a head
    // count of zero or one that does not divide n_embd is refused.
    static Result<Gpt2Config> deserialize(std::string_view text);
};

// hidden n_embd, n_head query and key/value heads of n_embd / n_head, n_ctx
// positions, pre-norm LayerNorm, no rotary positions; the activation is
// activation_function lower-cased and parsed (GeluNew when absent or unknown).
ModelMetadata gpt2_metadata(const Gpt2Config& config);

// The GPT-2 names: "wte.weight", "h.{}.attn.c_attn.weight", ...; prefixed by
// "transformer." exactly when model_type is "distilgpt2". The fused
// query/key/value weight stands in q_weight (k_weight and v_weight are empty)
// and the LM head is the token-embedding table.
ModelLayout gpt2_model_layout(const Gpt2Config& config);

}  // namespace vemrix
