// The configuration text of a GGUF model, made from its metadata in the style
// of a checkpoint config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/weights/gguf_loader.h"

namespace vemrix {

// Compact JSON with sorted keys: "architecture", "bos_token_id",
// "eos_token_id", "hidden_size", "intermediate_size",
// "max_position_embeddings", "num_attention_heads", "num_hidden_layers",
// "num_key_value_heads", "rms_norm_eps", "rope_scaling", "rope_theta",
// "vocab_size". Counts, ids and the vocabulary are the file's own (null when
// it does not state them); the epsilon and rotary base have defaults. Never
// fails on metadata.
Result<std::string> gguf_metadata_to_config(const GgufLoader& loader);

// The vocabulary the file states: "general.vocabulary_size", else
// "{arch}.vocab_size", else the length of "tokenizer.ggml.tokens", else the
// rows of "token_embd.weight"; none when it states none of these.
std::optional<uint64_t> gguf_vocab_size(const GgufLoader& loader, std::string_view arch);

// The shortest decimal text that reads back as `value` (an f32), in the
// JSON style "10000.0", "0.00001", "1e-7", "1.5e20"; "null" when not finite.
std::string f32_json_text(float value);

}  // namespace vemrix
