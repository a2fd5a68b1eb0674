// GenerationOverrides: optional generation settings laid over a model's
// defaults: one set per generator (fixed when it is built) and one per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/config/generation_config.h"

namespace vemrix {

struct GenerationOverrides {
    std::optional<std::size_t> top_k;
    std::optional<std::size_t> no_repeat_ngram_size;
    std::optional<std::size_t> max_length;
    std::optional<std::size_t> max_new_tokens;
    // Beam search when 2 or more.
    std::optional<std::size_t> num_beams;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> min_p;
    std::optional<float> repetition_penalty;
    std::optional<float> length_penalty;
    // true: sample; false: greedy.
    std::optional<bool> do_sample;
};

// The per-call settings of the C generation-settings record: a float is set
// when it is 0.0 or more (a negative value or NaN is unset; -0.0 is 0.0), a
// count when it is 0 or more, do_sample by 0 (false) or 1 (true) only.
// no_repeat_ngram_size, max_length, num_beams and length_penalty stay unset.
GenerationOverrides generation_overrides_from_c(float temperature, std::int32_t top_k, float top_p,
                                                float min_p, float repetition_penalty,
                                                std::int32_t max_new_tokens,
                                                std::int32_t do_sample);

// The settings of one generation: `base` with the generator's overrides and
// the call's laid over it, the call winning field by field.
//
// Strategy: num_beams >= 2 chooses beam search (the base's beam settings when
// it already searches beams, else 4 beams); else do_sample false chooses
// greedy; else do_sample true on a base that does not sample chooses sampling
// with top_k 50, top_p 0.9, min_p 0.1, temperature 0.7; else the base's
// strategy stays. The sampling fields apply only to a sampling result, the
// beam fields only to beam search; max_new_tokens, max_length,
// no_repeat_ngram_size and repetition_penalty apply under every strategy.
// Everything else is the base's. Applying one overrides record twice gives
// what applying it once gives.
GenerationConfig resolve_generation_config(const GenerationConfig& base,
                                           const GenerationOverrides& generator,
                                           const GenerationOverrides& call);

}  // namespace vemrix
