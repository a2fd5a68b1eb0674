/*
 * Turns a generator error into display text by switching on its kind. Each text draws on the
 * fields which that kind's factory filled, and the kinds built with a source end with its chain of
 * causes. The same text becomes the message of the plain Error that to_error() returns.
 */
#include "api/errors/generator_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string GeneratorError::to_string() const {
    switch (kind()) {
        case Kind::UnknownModel:
            return message();
        case Kind::ModelNotDownloaded:
            return fmt::format("Model '{}' not downloaded. Run: vemrix model download {}", model(),
                               model());
        case Kind::DownloadFailed:
            return fmt::format("Failed to download model '{}': {}", model(), source_text());
        case Kind::LoadFailed:
            return fmt::format("Failed to load model '{}': {}", model(), source_text());
        case Kind::GpuUnavailable:
            return "GPU unavailable. Use .cpu() or check your graphics drivers.";
        case Kind::GenerationFailed:
            return fmt::format("Generation failed: {}", source_text());
        case Kind::InvalidModel:
            return fmt::format("Model '{}' is not suitable for text generation: {}", model(),
                               reason());
        case Kind::InvalidConfig:
            return fmt::format("Invalid configuration: {}", message());
    }
    // Each declared kind returns above; a new one without a case would show as empty text.
    return {};
}

}  // namespace vemrix
