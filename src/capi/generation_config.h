// The per-call generation-settings record read into optional overrides.
#pragma once

#include <cstddef>
#include <optional>

#include "vemrix.h"

namespace vemrix::capi {

// The fields a C record can set; everything else stays unset.
struct CallGenerationOverrides {
    std::optional<float> temperature;
    std::optional<size_t> top_k;
    std::optional<float> top_p;
    std::optional<float> min_p;
    std::optional<float> repetition_penalty;
    std::optional<size_t> max_new_tokens;
    std::optional<bool> do_sample;
};

// NULL: nothing set. A float counts when value >= 0 (so NaN does not), an
// integer when >= 0, do_sample only when 0 or 1.
CallGenerationOverrides read_generation_config(const VemrixGenerationConfig* config) noexcept;

}  // namespace vemrix::capi
