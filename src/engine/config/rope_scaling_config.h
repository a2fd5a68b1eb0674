// RopeScalingConfig: the "rope_scaling" section of a decoder configuration.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace vemrix {

class JsonReader;

struct RopeScalingConfig {
    // Members in declaration order (also the order of the positional form).
    float factor = 0.0f;
    float high_freq_factor = 0.0f;
    float low_freq_factor = 0.0f;
    uint64_t original_max_position_embeddings = 0;
    std::string rope_type;  // from "rope_type" or "type"
    std::optional<std::vector<float>> long_factor;
    std::optional<std::vector<float>> short_factor;

    RopeScalingConfig clone() const { return *this; }
    bool operator==(const RopeScalingConfig&) const = default;

    // Reads a "rope_scaling" value at the reader's position: null gives none,
    // an object is read by key ("type" and "rope_type" fill the same member,
    // so both together are a duplicate of `rope_type`; unknown keys are
    // skipped), an array positionally (missing trailing members take their
    // defaults). Errors end in " at line {} column {}".
    static Result<std::optional<RopeScalingConfig>> read(JsonReader& reader);
    // The same over a whole text holding one value.
    static Result<std::optional<RopeScalingConfig>> deserialize(std::string_view text);
    // The same over an already parsed value (its text form is read; a
    // document keeps no duplicate keys, so none can be reported).
    static Result<std::optional<RopeScalingConfig>> from_json(const nlohmann::json& value);
};

}  // namespace vemrix

namespace vemrix {

class WeightLoader;

// The rope-scaling section of a GGUF file's metadata: present exactly when
// "{arch}.rope.scaling.type" holds a text. Numeric members are read under
// "{arch}.rope.scaling.*" (and, with `llama_fallback`, under
// "llama.rope.scaling.*" when missing there); missing factors give 1.0. The
// original context length is "orig_ctx_len", else "original_context_length",
// else `default_original_max`.
std::optional<RopeScalingConfig> rope_scaling_from_gguf(const WeightLoader& loader,
                                                        std::string_view arch,
                                                        uint64_t default_original_max,
                                                        bool llama_fallback);

}  // namespace vemrix
