/*
 * Turns the C settings record into optional overrides, so that a caller can change one setting and
 * leave the others unset.
 */
#include "capi/generation_config.h"

// Compiled callers rely on this layout; a changed field stops the build.
static_assert(sizeof(VemrixGenerationConfig) == 28, "VemrixGenerationConfig is a 28-byte record");
static_assert(alignof(VemrixGenerationConfig) == 4);

namespace vemrix::capi {
namespace {

std::optional<float> set_float(float v) {
    if (v >= 0.0f) return v;  // false for NaN
    return std::nullopt;
}

// Zero counts as set. The sign test precedes the cast, which would turn -1 into a huge size_t.
std::optional<size_t> set_count(int32_t v) {
    if (v >= 0) return static_cast<size_t>(v);
    return std::nullopt;
}

}  // namespace

CallGenerationOverrides read_generation_config(const VemrixGenerationConfig* config) noexcept {
    CallGenerationOverrides out;
    if (config == nullptr) return out;
    out.temperature = set_float(config->temperature);
    out.top_k = set_count(config->top_k);
    out.top_p = set_float(config->top_p);
    out.min_p = set_float(config->min_p);
    out.repetition_penalty = set_float(config->repetition_penalty);
    out.max_new_tokens = set_count(config->max_new_tokens);
    // Other values, such as -1 or 2, leave it unset.
    if (config->do_sample == 0 || config->do_sample == 1) out.do_sample = config->do_sample == 1;
    return out;
}

}  // namespace vemrix::capi

// Each -1 reads back as unset, so this record acts like NULL.
extern "C" VEMRIX_API VemrixGenerationConfig vemrix_generation_config_default(void) noexcept {
    return VemrixGenerationConfig{-1.0f, -1, -1.0f, -1.0f, -1.0f, -1, -1};
}
