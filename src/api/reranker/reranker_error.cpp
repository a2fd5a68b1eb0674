/*
 * Translates reranker failures outwards: from the shared model-file error into a RerankerError,
 * and from there into message text and a status code. The text depends on the kind alone, while
 * the status code also depends on which call is reporting.
 */
#include "api/reranker/reranker_error.h"

#include <fmt/format.h>

namespace vemrix {

RerankerError RerankerError::from_task_error(const TaskError& e) {
    if (e.kind() == TaskError::Kind::ModelNotDownloaded) return ModelNotDownloaded(e.model());
    // Any kind other than ModelNotDownloaded ends up here; a missing cause is replaced by a
    // default Error, because DownloadFailed requires one.
    return DownloadFailed(e.model(), e.cause() ? *e.cause() : Error());
}

std::string RerankerError::to_string() const {
    switch (kind()) {
        case Kind::UnknownModel:
            return message();
        case Kind::IncompatibleModel:
            return fmt::format("Model '{}' cannot be used for reranking: {}", model(), reason());
        case Kind::ModelPathNotFound:
            return fmt::format("Model path not found: {}", path());
        case Kind::ModelNotDownloaded:
            return fmt::format("Model '{}' not downloaded and download policy is set to Never",
                               model());
        case Kind::DownloadFailed:
            return fmt::format("Failed to download model '{}': {}", model(), source_text());
        case Kind::LoadFailed:
            return fmt::format("Failed to load model '{}': {}", model(), source_text());
        case Kind::RerankingFailed:
            return fmt::format("Reranking failed: {}", source_text());
        case Kind::GpuUnavailable:
            return "GPU requested but WebGPU context could not be created";
        case Kind::InvalidConfig:
            return fmt::format("Invalid configuration: {}", message());
    }
    // Reached only if kind() holds a value outside the enumerators, all of which return above.
    return {};
}

StatusCode RerankerError::status_code(RerankerCall call) const {
    // During an operation the kind is ignored, so even InvalidConfig reports InferenceFailed.
    if (call == RerankerCall::Operation) return StatusCode::InferenceFailed;
    switch (kind()) {
        case Kind::UnknownModel:
        case Kind::ModelNotDownloaded:
            return StatusCode::ModelNotFound;
        case Kind::GpuUnavailable:
            return StatusCode::GpuUnavailable;
        case Kind::InvalidConfig:
            return StatusCode::InvalidConfig;
        // Covers IncompatibleModel, ModelPathNotFound, DownloadFailed, LoadFailed and
        // RerankingFailed. A newly added kind would also land here unless given its own case.
        default:
            return StatusCode::LoadFailed;
    }
}

}  // namespace vemrix
