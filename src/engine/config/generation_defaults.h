// HFGenerationDefaults: the publisher's recommended generation settings from
// a model directory's optional generation_config.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/base/result.h"
#include "engine/config/generation_config.h"

namespace vemrix {

struct HFGenerationDefaults {
    bool do_sample = false;
    float temperature = 1.0f;
    std::optional<float> top_p;
    std::optional<uint64_t> top_k;
    std::optional<uint64_t> max_new_tokens;
    std::optional<uint64_t> max_length;
    std::optional<float> repetition_penalty;
    std::optional<uint64_t> decoder_start_token_id;  // read, used by no model

    bool operator==(const HFGenerationDefaults&) const = default;

    // "struct HFGenerationDefaults": the expected-type text of a wrong top-level value.
    static constexpr std::string_view expecting = "struct HFGenerationDefaults";

    // Reads the eight keys above (every other key, token ids included, is
    // skipped); the strict record rules apply (duplicate keys, wrong types,
    // trailing characters are errors with their position).
    static Result<HFGenerationDefaults> from_json(std::string_view text);

    // generation_config.json beside `model_path` (in it when it is a
    // directory or does not exist, in its parent directory when it is a
    // file). No file gives none silently; a file that cannot be read or
    // parsed gives none after a warning naming the file and the problem.
    static std::optional<HFGenerationDefaults> load(const std::filesystem::path& model_path);

    // The model's default settings: sampling with top_k/top_p/temperature
    // when do_sample, else greedy; max_length, else `max_position_embeddings`;
    // repetition_penalty, else 1.0 (off); BOS added.
    GenerationConfig to_generation_config(uint64_t max_position_embeddings) const;
};

}  // namespace vemrix
