/*
 * Converts generator failures into chat failures and renders chat failures as text and status
 * codes. A chat error may be raised directly or come from from_generator_error; afterwards the two
 * are handled alike, by kind. The status depends on nothing else, so the same failure gives the
 * same code from any call.
 */
#include "api/errors/chat_error.h"

#include <fmt/format.h>

namespace vemrix {

ChatError ChatError::from_generator_error(const GeneratorError& e) {
    // Taken before the switch because three of the cases need it. A generator error without a
    // cause yields a default Error, so the pointer is not dereferenced when null.
    const Error source = e.cause() ? *e.cause() : Error();
    switch (e.kind()) {
        case GeneratorError::Kind::UnknownModel:
            return UnknownModel(e.message());
        case GeneratorError::Kind::ModelNotDownloaded:
            return ModelNotDownloaded(e.model());
        case GeneratorError::Kind::DownloadFailed:
            return DownloadFailed(e.model(), source);
        case GeneratorError::Kind::LoadFailed:
            return LoadFailed(e.model(), source);
        case GeneratorError::Kind::GpuUnavailable:
            return GpuUnavailable();
        case GeneratorError::Kind::GenerationFailed:
            return GenerationFailed(source);
        case GeneratorError::Kind::InvalidModel:
            return InvalidModel(e.model(), e.reason());
        case GeneratorError::Kind::InvalidConfig:
            return InvalidConfig(e.message());
    }
    // For a kind value that no case matches, the generator's whole text is kept as the message, so
    // to_string will put "invalid configuration: " in front of it.
    return InvalidConfig(e.to_string());
}

std::string ChatError::to_string() const {
    switch (kind()) {
        case Kind::UnknownModel:
            return message();
        case Kind::ModelNotDownloaded:
            // The name is used twice, the second time as a command argument: for model abc the
            // text ends in "run: vemrix model download abc". It should therefore be a key that the
            // command accepts.
            return fmt::format("model '{}' not downloaded. run: vemrix model download {}", model(),
                               model());
        case Kind::DownloadFailed:
            return fmt::format("failed to download model '{}': {}", model(), source_text());
        case Kind::LoadFailed:
            return fmt::format("failed to load model '{}': {}", model(), source_text());
        case Kind::GpuUnavailable:
            return "gpu unavailable. use .cpu() or check your graphics drivers.";
        case Kind::GenerationFailed:
            return fmt::format("generation failed: {}", source_text());
        case Kind::NoChatTemplate:
            return fmt::format(
                "model '{}' does not have a chat template. use Generator for raw text generation.",
                model());
        case Kind::IncompatibleModel:
            return fmt::format("model '{}' is incompatible with chat: {}", model(), reason());
        case Kind::InvalidModel:
            return fmt::format("model '{}' is not suitable for chat: {}", model(), reason());
        case Kind::InvalidConfig:
            return fmt::format("invalid configuration: {}", message());
    }
    // Not reached for a declared kind.
    return {};
}

StatusCode ChatError::status_code() const {
    switch (kind()) {
        case Kind::UnknownModel:
        case Kind::ModelNotDownloaded:
            return StatusCode::ModelNotFound;
        // A failed download shares the code of a failed load, while a model that was not
        // downloaded at all counts as not found.
        case Kind::DownloadFailed:
        case Kind::LoadFailed:
            return StatusCode::LoadFailed;
        case Kind::GpuUnavailable:
            return StatusCode::GpuUnavailable;
        case Kind::GenerationFailed:
            return StatusCode::InferenceFailed;
        // Unsuitable models are grouped with bad settings here, whereas the embedder's table gives
        // LoadFailed for an incompatible model.
        case Kind::NoChatTemplate:
        case Kind::IncompatibleModel:
        case Kind::InvalidModel:
        case Kind::InvalidConfig:
            return StatusCode::InvalidConfig;
    }
    return StatusCode::InvalidConfig;
}

}  // namespace vemrix
