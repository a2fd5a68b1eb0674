/*
 * Builds the rope scaling record from either of two sources. JSON input, whether a reader inside a
 * larger document, a text or a parsed value, ends up in the same field table, so one set of rules
 * covers it. GGUF input is looked up key by key through the weight loader, with defaults for what
 * is absent. In both cases an empty optional means no scaling, which is different from an error.
 */
#include "engine/config/rope_scaling_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/json/json_reader.h"
#include "engine/json/json_record.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

namespace {

const JsonRecord<RopeScalingConfig>& section_reader() {
    using C = RopeScalingConfig;
    static const JsonRecord<C> reader =
        JsonRecord<C>("RopeScalingConfig")
            .field(json_field("factor", &C::factor))
            .field(json_field("high_freq_factor", &C::high_freq_factor))
            .field(json_field("low_freq_factor", &C::low_freq_factor))
            .field(json_field("original_max_position_embeddings",
                              &C::original_max_position_embeddings))
            .field(json_field("rope_type", &C::rope_type).alias("type"))
            .field(json_field("long_factor", &C::long_factor))
            .field(json_field("short_factor", &C::short_factor));
    return reader;
}

}  // namespace

Result<std::optional<RopeScalingConfig>> RopeScalingConfig::read(JsonReader& reader) {
    // Reads just this section and leaves the rest of the document to the caller, so it cannot
    // check for trailing text.
    return section_reader().read_optional(reader);
}

Result<std::optional<RopeScalingConfig>> RopeScalingConfig::deserialize(std::string_view text) {
    JsonReader reader(text);
    VEMRIX_TRY(std::optional<RopeScalingConfig> c, read(reader));
    // Here the section is the whole text, so anything after it is an error.
    VEMRIX_TRY_STATUS(reader.expect_end());
    return c;
}

Result<std::optional<RopeScalingConfig>> RopeScalingConfig::from_json(const nlohmann::json& value) {
    // Goes through text so that the checks in deserialize apply to parsed values too. The output
    // is compact, and the replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw.
    return deserialize(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vemrix

namespace vemrix {

std::optional<RopeScalingConfig> rope_scaling_from_gguf(const WeightLoader& loader,
                                                        std::string_view arch,
                                                        uint64_t default_original_max,
                                                        bool llama_fallback) {
    // This key decides whether there is scaling at all, and it is looked up under arch only:
    // llama_fallback does not apply to it.
    const auto type = loader.get_string(fmt::format("{}.rope.scaling.type", arch));
    if (!type) return std::nullopt;
    // The architecture's own key wins. For arch "qwen2" with the fallback on,
    // "qwen2.rope.scaling.factor" is tried first, then "llama.rope.scaling.factor".
    auto f32 = [&](std::string_view suffix) -> std::optional<float> {
        if (auto v = loader.get_f32(fmt::format("{}.{}", arch, suffix))) return v;
        if (llama_fallback) return loader.get_f32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    };
    auto u32 = [&](std::string_view suffix) -> std::optional<uint32_t> {
        if (auto v = loader.get_u32(fmt::format("{}.{}", arch, suffix))) return v;
        if (llama_fallback) return loader.get_u32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    };
    // long_factor and short_factor are not read from GGUF and keep the record's defaults.
    RopeScalingConfig c;
    c.rope_type = std::string(*type);
    c.factor = f32("rope.scaling.factor").value_or(1.0f);
    c.low_freq_factor = f32("rope.scaling.low_freq_factor").value_or(1.0f);
    c.high_freq_factor = f32("rope.scaling.high_freq_factor").value_or(1.0f);
    // Files written by current converters name the original context length
    // "original_context_length"; older ones "orig_ctx_len".
    auto orig = u32("rope.scaling.orig_ctx_len");
    // The older name wins when both exist. Each lookup includes the fallback, so an "orig_ctx_len"
    // under "llama." is taken before an "original_context_length" under arch.
    if (!orig) orig = u32("rope.scaling.original_context_length");
    // Tests for presence, not value: a stored 0 is kept and does not bring in the default.
    c.original_max_position_embeddings = orig ? *orig : default_original_max;
    return c;
}

}  // namespace vemrix
