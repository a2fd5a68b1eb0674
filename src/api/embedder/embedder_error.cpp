/*
 * Gives embedder failures their readable text and their C status. Errors from the model-file step
 * are first converted to embedder kinds, after which both methods pick their answer by kind alone,
 * except that the status also depends on which call failed.
 */
#include "api/embedder/embedder_error.h"

#include <fmt/format.h>

namespace vemrix {

// The model name carries over in both branches; a cause is copied when there is one, else an empty
// Error stands in.
EmbedderError EmbedderError::from_task_error(const TaskError& e) {
    if (e.kind() == TaskError::Kind::ModelNotDownloaded) return ModelNotDownloaded(e.model());
    return DownloadFailed(e.model(), e.cause() ? *e.cause() : Error());
}

std::string EmbedderError::to_string() const {
    switch (kind()) {
        case Kind::UnknownModel:
            return message();
        case Kind::IncompatibleModel:
            return fmt::format("Model '{}' cannot be used for embedding: {}", model(), reason());
        case Kind::ModelNotDownloaded:
            return fmt::format("Model '{}' not downloaded and download policy is set to Never",
                               model());
        case Kind::DownloadFailed:
            return fmt::format("Failed to download model '{}': {}", model(), source_text());
        case Kind::LoadFailed:
            return fmt::format("Failed to load model '{}': {}", model(), source_text());
        case Kind::EmbeddingFailed:
            return fmt::format("Embedding failed: {}", source_text());
        case Kind::GpuUnavailable:
            return "GPU requested but WebGPU context could not be created";
        case Kind::InvalidConfig:
            return fmt::format("Invalid configuration: {}", message());
    }
    // Fallback for a value that matches no enumerator; the text is then empty.
    return {};
}

// The call is tested first: GpuUnavailable gives GpuUnavailable from New, but InferenceFailed from
// Operation.
StatusCode EmbedderError::status_code(EmbedderCall call) const {
    if (call == EmbedderCall::Operation) return StatusCode::InferenceFailed;
    switch (kind()) {
        case Kind::UnknownModel:
        case Kind::ModelNotDownloaded:
            return StatusCode::ModelNotFound;
        case Kind::GpuUnavailable:
            return StatusCode::GpuUnavailable;
        case Kind::InvalidConfig:
            return StatusCode::InvalidConfig;
        // Listed without a default, so a compiler that warns about unhandled enumerators can point
        // out a newly added kind.
        case Kind::IncompatibleModel:
        case Kind::DownloadFailed:
        case Kind::LoadFailed:
        case Kind::EmbeddingFailed:
            return StatusCode::LoadFailed;
    }
    return StatusCode::LoadFailed;
}

}  // namespace vemrix
