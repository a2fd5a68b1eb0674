/*
 * Chooses a model type for a model directory by looking at its config.json. The text is read,
 * parsed and reduced to one family name, and known substrings of that name decide the type. The
 * embedder and classifier checks share these helpers and differ in the families they accept and in
 * their error types. No state is kept between calls.
 */
#include "api/model_checks/model_family_detection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "engine/files/file_mapping.h"
#include "engine/tokenizer/unicode.h"
#include "engine/json/json_reader.h"
#include "engine/text/utf8.h"

namespace vemrix {

namespace {

// The whole config.json as UTF-8 text; the error text is the reader's own
// (the operating system's message, or the UTF-8 refusal).
// A model configuration is a few kilobytes; anything this large is not one.
constexpr size_t kMaxConfigBytes = size_t{64} << 20;

Result<std::string> read_config_text(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "config.json";
    // From here on the descriptor is closed by hand on each way out, so a new early return needs
    // its own close.
    VEMRIX_TRY(const int fd, open_regular_file(file));
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after the append, so memory use passes the limit by at most one buffer. A file
        // of exactly the limit is accepted.
        if (text.size() > kMaxConfigBytes) {
            ::close(fd);
            return Error(fmt::format("file larger than {} bytes", kMaxConfigBytes));
        }
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    return text;
}

Result<nlohmann::json> parse_config(const std::string& text) {
    JsonReader reader(text);
    VEMRIX_TRY(nlohmann::json doc, reader.read_value());
    // Refuses text after the first value, so "{} x" is an error rather than an empty object.
    VEMRIX_TRY_STATUS(reader.expect_end());
    return doc;
}

// "model_type" when it is a string, else the first entry of a non-empty
// "architectures" array when that entry is a string.
std::optional<std::string> family_name(const nlohmann::json& doc) {
    // Valid JSON such as "[]" ends here, and callers report it like a config that lacks both
    // fields.
    if (!doc.is_object()) return std::nullopt;
    auto mt = doc.find("model_type");
    if (mt != doc.end() && mt->is_string()) return mt->get<std::string>();
    auto arch = doc.find("architectures");
    if (arch != doc.end() && arch->is_array() && !arch->empty() && (*arch)[0].is_string()) {
        return (*arch)[0].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

std::string path_display_text(const std::filesystem::path& path) {
    // A path need not be valid UTF-8, so the result is meant for messages and may not name the
    // same file again.
    return tokenizer::utf8_lossy(path.string());
}

EmbedderResult<ModelType> detect_embedder_model_type(const std::filesystem::path& dir) {
    auto text = read_config_text(dir);
    if (!text.ok()) {
        return EmbedderError::InvalidConfig("failed to read config.json: " +
                                            text.error().message());
    }
    auto doc = parse_config(*text);
    if (!doc.ok()) {
        return EmbedderError::InvalidConfig("invalid config.json: " + doc.error().message());
    }
    auto family = family_name(*doc);
    if (!family) {
        return EmbedderError::InvalidConfig(
            "config.json has neither 'model_type' nor 'architectures'");
    }
    const std::string lower = unicode_lowercase(*family);
    // The order matters because names can hold several of these words: "nomic_bert" must match
    // "nomic" before "bert" is tried. The last test is broad and also takes "roberta" and
    // "distilbert".
    if (lower.find("nomic") != std::string::npos) return ModelType(ModelType::NomicEmbedText);
    if (lower.find("mpnet") != std::string::npos) return ModelType(ModelType::MpnetBaseV2);
    if (lower.find("bert") != std::string::npos) return ModelType(ModelType::MiniLML6V2);
    return EmbedderError::IncompatibleModel(
        path_display_text(dir),
        fmt::format("unknown model type '{}', expected a BERT-family encoder", lower));
}

ClassifierResult<ModelType> detect_classifier_model_type(const std::filesystem::path& dir) {
    auto text = read_config_text(dir);
    if (!text.ok()) {
        return ClassifierError::InvalidConfig("Failed to read config.json: " +
                                              text.error().message());
    }
    auto doc = parse_config(*text);
    if (!doc.ok()) {
        return ClassifierError::InvalidConfig("Invalid config.json: " + doc.error().message());
    }
    auto family = family_name(*doc);
    if (!family) {
        return ClassifierError::InvalidConfig(
            "config.json missing 'model_type' or 'architectures' field");
    }
    // Lower-casing serves the match alone, so "BertForSequenceClassification" is accepted while
    // the error below shows the name as the file spells it. The embedder check reports the
    // lower-cased name instead.
    if (unicode_lowercase(*family).find("bert") != std::string::npos) {
        return ModelType(ModelType::MiniLML6V2CrossEncoder);
    }
    return ClassifierError::IncompatibleModel(
        path_display_text(dir),
        fmt::format("Unknown model type '{}'. Expected BERT-based model.", *family));
}

}  // namespace vemrix
