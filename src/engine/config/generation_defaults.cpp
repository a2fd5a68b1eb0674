/*
 * Finds, reads and converts a model's optional generation settings. load locates the file, checks
 * its bytes and hands the text to from_json; to_generation_config then turns the record into the
 * engine's settings. Problems along the way never fail the model load: they end in an empty
 * result, and the caller goes on with its own defaults.
 */
#include "engine/config/generation_defaults.h"

#include <string>
#include <system_error>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/json/json_record.h"
#include "engine/text/utf8.h"

namespace vemrix {

namespace {

constexpr const char* kGenerationDefaultsLogTarget =
    "vemrix_transformers::models::generation_defaults";

const JsonRecord<HFGenerationDefaults>& generation_defaults_reader() {
    using G = HFGenerationDefaults;
    // Built on the first call and reused by later ones; initialisation of a local static is
    // thread-safe.
    static const JsonRecord<G> reader =
        JsonRecord<G>("HFGenerationDefaults")
            .field(json_field("do_sample", &G::do_sample))
            .field(json_field("temperature", &G::temperature))
            .field(json_field("top_p", &G::top_p))
            .field(json_field("top_k", &G::top_k))
            .field(json_field("max_new_tokens", &G::max_new_tokens))
            .field(json_field("max_length", &G::max_length))
            .field(json_field("repetition_penalty", &G::repetition_penalty))
            .field(json_field("decoder_start_token_id", &G::decoder_start_token_id));
    return reader;
}

}  // namespace

Result<HFGenerationDefaults> HFGenerationDefaults::from_json(std::string_view text) {
    return generation_defaults_reader().parse(text);
}

std::optional<HFGenerationDefaults> HFGenerationDefaults::load(
    const std::filesystem::path& model_path) {
    std::error_code ec;
    std::filesystem::path dir = model_path;
    // The error_code overloads keep file system errors from throwing. A failed query answers
    // false, so the path is then treated as a directory.
    if (std::filesystem::is_regular_file(model_path, ec)) {
        // A bare file name such as "model.gguf" has no parent part and gives none; the current
        // directory is not searched.
        if (!model_path.has_parent_path()) return std::nullopt;
        dir = model_path.parent_path();
    }
    const std::filesystem::path file = dir / "generation_config.json";
    if (!std::filesystem::exists(file, ec)) return std::nullopt;

    auto bytes = read_file_bytes(file);
    if (!bytes.ok()) {
        VEMRIX_WARN(kGenerationDefaultsLogTarget,
                    "ignoring {}: it cannot be read; using the built-in generation defaults",
                    file.string());
        return std::nullopt;
    }
    const std::string text = std::move(bytes).value();
    // Checked before parsing, so that bad encoding gets its own warning and the parser sees only
    // UTF-8.
    if (!is_valid_utf8(text)) {
        VEMRIX_WARN(kGenerationDefaultsLogTarget,
                    "ignoring {}: it is not UTF-8 text; using the built-in generation defaults",
                    file.string());
        return std::nullopt;
    }
    auto parsed = from_json(text);
    if (!parsed.ok()) {
        VEMRIX_WARN(kGenerationDefaultsLogTarget,
                    "ignoring {}: {}; using the built-in generation defaults", file.string(),
                    parsed.error().to_string());
        return std::nullopt;
    }
    return *parsed;
}

GenerationConfig HFGenerationDefaults::to_generation_config(
    uint64_t max_position_embeddings) const {
    GenerationConfig g;
    // Left unset when absent, because a set value takes precedence over max_length.
    if (max_new_tokens) g.max_new_tokens = static_cast<size_t>(*max_new_tokens);
    if (do_sample) {
        // min_p stays unset, as the record has no such key.
        Sample s;
        if (top_k) s.top_k = static_cast<size_t>(*top_k);
        s.top_p = top_p;
        s.temperature = temperature;
        g.strategy = s;
    } else {
        // top_k, top_p and temperature are dropped here: do_sample false with top_k 50 still gives
        // plain greedy decoding.
        g.strategy = Greedy{};
    }
    // Filled in even when max_new_tokens is set. With no max_length and 8192 positions the limit
    // is 8192.
    g.max_length = static_cast<size_t>(max_length.value_or(max_position_embeddings));
    g.no_repeat_ngram_size = 0;
    g.repetition_penalty = repetition_penalty.value_or(1.0f);
    g.add_bos = true;
    return g;
}

}  // namespace vemrix
