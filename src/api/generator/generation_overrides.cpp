/*
 * Turns plain C values with "unset" markers into optional settings, and lays two sets of optional
 * settings over a full configuration. The strategy is settled first, since the variant it leaves
 * in the result decides whether the sampling fields or the beam fields are written afterwards.
 * Values are not range-checked here beyond the "unset" tests, so a top_p of 3.0 passes through as
 * it is.
 */
#include "api/generator/generation_overrides.h"

namespace vemrix {

namespace {

template <typename T>
std::optional<T> pick(const std::optional<T>& call, const std::optional<T>& generator) {
    // Tests whether the optional holds something, not the value held, so a call's 0 or false still
    // beats the generator's setting.
    return call ? call : generator;
}

std::optional<float> c_float(float v) {
    // The negated comparison matters: NaN compares false with everything, so a plain `v < 0.0f`
    // would let it through as set.
    if (!(v >= 0.0f)) return std::nullopt;  // negative or NaN
    return v + 0.0f;                        // -0.0 becomes 0.0
}

std::optional<std::size_t> c_count(std::int32_t v) {
    if (v < 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

}  // namespace

GenerationOverrides generation_overrides_from_c(float temperature, std::int32_t top_k, float top_p,
                                                float min_p, float repetition_penalty,
                                                std::int32_t max_new_tokens,
                                                std::int32_t do_sample) {
    GenerationOverrides o;
    o.temperature = c_float(temperature);
    o.top_k = c_count(top_k);
    o.top_p = c_float(top_p);
    o.min_p = c_float(min_p);
    o.repetition_penalty = c_float(repetition_penalty);
    o.max_new_tokens = c_count(max_new_tokens);
    // Two separate tests, so a value such as -1 or 2 matches neither and leaves the field unset.
    if (do_sample == 0) o.do_sample = false;
    if (do_sample == 1) o.do_sample = true;
    return o;
}

GenerationConfig resolve_generation_config(const GenerationConfig& base,
                                           const GenerationOverrides& generator,
                                           const GenerationOverrides& call) {
    GenerationConfig out = base;
    const auto num_beams = pick(call.num_beams, generator.num_beams);
    const auto do_sample = pick(call.do_sample, generator.do_sample);

    // Tests the picked value: a call's 1 over a generator's 4 gives 1, and the do_sample branches
    // decide.
    if (num_beams && *num_beams >= 2) {
        if (!std::holds_alternative<BeamSearch>(out.strategy))
            out.strategy = BeamSearch{4, 1.0f, 1};
    } else if (do_sample && !*do_sample) {
        out.strategy = Greedy{};
    } else if (do_sample && *do_sample && !std::holds_alternative<Sample>(out.strategy)) {
        out.strategy = Sample{50, 0.9f, 0.1f, 0.7f};
    }

    if (auto* s = std::get_if<Sample>(&out.strategy)) {
        if (auto v = pick(call.temperature, generator.temperature)) s->temperature = *v;
        if (auto v = pick(call.top_k, generator.top_k)) s->top_k = *v;
        if (auto v = pick(call.top_p, generator.top_p)) s->top_p = *v;
        if (auto v = pick(call.min_p, generator.min_p)) s->min_p = *v;
    } else if (auto* b = std::get_if<BeamSearch>(&out.strategy)) {
        // Also runs when the base already searched beams: a picked num_beams of 1 with do_sample
        // unset leaves beam search in place with one beam.
        if (num_beams) b->num_beams = *num_beams;
        if (auto v = pick(call.length_penalty, generator.length_penalty)) b->length_penalty = *v;
    }

    if (auto v = pick(call.max_new_tokens, generator.max_new_tokens)) out.max_new_tokens = *v;
    if (auto v = pick(call.max_length, generator.max_length)) out.max_length = *v;
    if (auto v = pick(call.no_repeat_ngram_size, generator.no_repeat_ngram_size))
        out.no_repeat_ngram_size = *v;
    if (auto v = pick(call.repetition_penalty, generator.repetition_penalty))
        out.repetition_penalty = *v;
    return out;
}

}  // namespace vemrix
