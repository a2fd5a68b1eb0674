// Pieces shared by the Llama-style decoder configurations (Llama, Mistral,
// Phi-3, Qwen2): token-id readers, the head-geometry check, the metadata and
// the weight-name layout they have in common.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/activation.h"
#include "engine/weights/layout.h"
#include "engine/config/model_metadata.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/json/json_reader.h"

namespace vemrix {

// How a family reads "bos_token_id" and "eos_token_id": one JSON integer
// (its low 32 bits; negative values wrap) or an array of integers 0..2^32-1.
struct TokenIdRule {
    std::string_view expected;  // "u32 or array of u32" (Llama, Phi, Qwen), "u32/array" (Mistral)
    // Message for an empty array; none: an empty array is an empty list.
    std::optional<std::string_view> empty_message;
};

inline constexpr TokenIdRule kLlamaTokenIds{"u32 or array of u32", "empty token_id array"};
inline constexpr TokenIdRule kMistralBosTokenId{"u32/array", "empty"};
inline constexpr TokenIdRule kMistralEosTokenIds{"u32/array", std::nullopt};

// One id: an integer, or the first element of an array (later elements are
// still read and range-checked).
Result<uint32_t> read_first_token_id(JsonReader& reader, const TokenIdRule& rule);
// A list: an integer gives a one-id list, an array all its ids in order.
Result<std::vector<uint32_t>> read_token_id_list(JsonReader& reader, const TokenIdRule& rule);

// The Llama-style readers of bos_token_id and eos_token_id.
inline Result<uint32_t> deserialize_first_token_id(JsonReader& reader) {
    return read_first_token_id(reader, kLlamaTokenIds);
}
inline Result<std::vector<uint32_t>> deserialize_token_id(JsonReader& reader) {
    return read_token_id_list(reader, kLlamaTokenIds);
}

// The head geometry the decoder layers can run: heads and key/value heads
// above zero, query heads a multiple of key/value heads, hidden_size a
// multiple of the heads, and an explicit head_dim equal to hidden_size /
// heads (the layers derive the head width from the hidden size). Errors name
// the configuration keys.
Status check_decoder_heads(uint64_t hidden_size, uint64_t num_heads, uint64_t num_kv_heads,
                           std::optional<uint64_t> head_dim);

// The Llama mapping of "hidden_act", compared exactly: "gelu_new" GeluNew,
// "relu" Relu, "gelu" Gelu, "tanh" Tanh, anything else Silu.
Activation llama_activation(std::string_view hidden_act);

// The decoder fields that go into ModelMetadata.
struct DecoderShape {
    uint64_t hidden_size = 0;
    uint64_t num_layers = 0;
    uint64_t num_attention_heads = 0;
    uint64_t num_kv_heads = 0;
    std::optional<uint64_t> head_dim;
    uint64_t vocab_size = 0;
    uint64_t max_position_embeddings = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    const std::optional<RopeScalingConfig>* rope_scaling = nullptr;
    Activation activation = Activation::Silu;
};

// A configuration C read from the config.json text of a checkpoint that is
// not GGUF, through C::deserialize ("Safetensors requires config.json"
// without one).
template <typename C>
Result<std::shared_ptr<const C>> config_from_json(std::optional<std::string_view> config_json) {
    if (!config_json) return Error("Safetensors requires config.json");
    VEMRIX_TRY(C c, C::deserialize(*config_json));
    return std::make_shared<const C>(std::move(c));
}

// Pre-norm RMSNorm metadata with rotary positions; head_dim is the explicit
// one or hidden / heads. Zero heads stop with "attempt to divide by zero"
// (the readers refuse such records before they exist).
ModelMetadata decoder_metadata(const DecoderShape& shape);

// The Llama weight names: "model.embed_tokens.weight", "model.layers.{}.…",
// "model.norm.weight"; the LM head is the embedding table when tied, else
// "lm_head.weight"; with `qkv_bias` the query/key/value biases (Qwen2).
ModelLayout llama_style_layout(bool tie_word_embeddings, bool qkv_bias);

}  // namespace vemrix
