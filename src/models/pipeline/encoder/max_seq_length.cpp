/*
 * Works out how many tokens an encoder may be given. One function reads the optional limit from
 * the model directory, another derives the capacity of the position table, and a third combines
 * both with the caller's request. Problems with the optional file are logged and passed over,
 * while an oversized request or a table used up by its offset is an error. A capacity of 0 stands
 * for no known bound throughout.
 */
#include "models/pipeline/encoder/max_seq_length.h"


#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/json/json_record.h"
#include "engine/text/utf8.h"

namespace vemrix {

namespace {
constexpr std::string_view kMaxSeqLengthLogTarget =
    "vemrix_transformers::pipeline::encoder::loader";

struct SentenceBertConfig {
    std::optional<uint64_t> max_seq_length;
};
}  // namespace

std::optional<size_t> load_encoder_pipeline_config(const std::filesystem::path& model_dir) {
    const std::filesystem::path file = model_dir / "sentence_bert_config.json";
    std::error_code ec;
    // The file is optional, so its absence is not logged. A failed existence check also lands
    // here, as exists then returns false.
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    // A file that is there but cannot be used is passed over, not silently.
    auto ignored = [&](const std::string& why) {
        VEMRIX_WARN(kMaxSeqLengthLogTarget, "ignoring {}: {}", file.string(), why);
        return std::nullopt;
    };
    auto bytes = read_file_bytes(file);
    if (!bytes.ok()) return ignored(bytes.error().to_string());
    const std::string text = std::move(bytes).value();
    if (!is_valid_utf8(text)) return ignored("it is not UTF-8 text");
    // Built on the first call that gets this far and reused after that; initialization of a local
    // static is thread-safe.
    static const JsonRecord<SentenceBertConfig> reader = [] {
        JsonRecord<SentenceBertConfig> r("SentenceBertConfig");
        r.field(json_field("max_seq_length", &SentenceBertConfig::max_seq_length,
                           FieldPresence::Optional));
        return r;
    }();
    auto parsed = reader.parse(text);
    if (!parsed.ok()) return ignored(parsed.error().to_string());
    // A missing key, a null and a 0 are valid ways to declare no limit, so none of them logs a
    // warning.
    if (!parsed->max_seq_length || *parsed->max_seq_length == 0) return std::nullopt;
    return static_cast<size_t>(*parsed->max_seq_length);
}

Result<size_t> resolve_max_seq_length(std::optional<size_t> requested,
                                      std::optional<size_t> from_sentence_config,
                                      size_t config_length, size_t capacity) {
    // A request of 0 counts as no request and falls through to the declared lengths.
    if (requested && *requested != 0) {
        // The bound itself is allowed: with capacity 512, a request of 512 passes and 513 fails.
        if (capacity != 0 && *requested > capacity)
            return make_error(
                "max_sequence_length {} exceeds what this model can represent ({}). Tokens past "
                "{} would receive no position embedding and the resulting vector would be wrong "
                "without any error. Use {} or less.",
                *requested, capacity, capacity, capacity);
        return *requested;
    }
    size_t chosen = config_length;
    if (from_sentence_config) {
        chosen = *from_sentence_config;
        if (chosen != config_length)
            log::logf(log::Level::Debug, kMaxSeqLengthLogTarget,
                      "using max_seq_length {} from sentence_bert_config.json rather than {} from "
                      "the model config",
                      chosen, config_length);
    }
    // A declared length is lowered where a request of the same size is refused: a file value of
    // 8192 with capacity 512 gives 512 and a warning.
    if (capacity != 0 && chosen > capacity) {
        log::logf(log::Level::Warn, kMaxSeqLengthLogTarget,
                  "config declares a sequence length of {} but the model can only represent {}; "
                  "clamping. Inputs longer than {} are truncated.",
                  chosen, capacity, capacity);
        return capacity;
    }
    return chosen;
}

Result<size_t> encoder_position_capacity(size_t max_position_embeddings, size_t position_offset) {
    // Has to come before the offset check, which would otherwise reject a configuration that
    // declares no positions.
    if (max_position_embeddings == 0) return size_t{0};
    // Also keeps the unsigned subtraction below from wrapping: 2 positions with offset 2 is an
    // error, 3 leaves 1.
    if (max_position_embeddings <= position_offset)
        return make_error("max_position_embeddings {} leaves no position after the offset {}",
                          max_position_embeddings, position_offset);
    return max_position_embeddings - position_offset;
}

}  // namespace vemrix
