/*
 * Turns classifier failures into what callers outside the class see: a sentence for people and a
 * status code for the C interface. Failures of the model-file step enter through from_task_error,
 * which rebuilds them as classifier kinds, so to_string and status_code then treat them like
 * errors raised directly.
 */
#include "api/classifier/classifier_error.h"

#include <fmt/format.h>

namespace vemrix {

// Any task kind other than ModelNotDownloaded is taken as a failed download. A missing cause
// becomes a default Error, because DownloadFailed needs a source to store.
ClassifierError ClassifierError::from_task_error(const TaskError& e) {
    if (e.kind() == TaskError::Kind::ModelNotDownloaded) return ModelNotDownloaded(e.model());
    return DownloadFailed(e.model(), e.cause() ? *e.cause() : Error());
}

std::string ClassifierError::to_string() const {
    switch (kind()) {
        case Kind::UnknownModel:
            return message();
        case Kind::IncompatibleModel:
            return fmt::format("Model '{}' cannot be used for classification: {}", model(),
                               reason());
        case Kind::ModelNotDownloaded:
            return fmt::format("Model '{}' not downloaded and download policy is set to Never",
                               model());
        case Kind::ModelPathNotFound:
            return fmt::format("Model path not found: {}", path());
        case Kind::DownloadFailed:
            return fmt::format("Failed to download model '{}': {}", model(), source_text());
        case Kind::LoadFailed:
            return fmt::format("Failed to load model '{}': {}", model(), source_text());
        case Kind::ClassificationFailed:
            return fmt::format("Classification failed: {}", source_text());
        case Kind::GpuUnavailable:
            return "GPU requested but WebGPU context could not be created";
        case Kind::NoLabels:
            return "Model has no label mapping. Provide labels via --labels or use "
                   "classify_scores().";
        case Kind::InvalidLabels:
            return fmt::format("Invalid label configuration: {}", message());
        case Kind::InvalidConfig:
            return fmt::format("Invalid configuration: {}", message());
    }
    // Reached only if kind() holds a value outside the enumerators, since each case above returns.
    return {};
}

// An Operation call yields InferenceFailed whatever the kind; the table below matters for New
// alone. For example, InvalidConfig maps to InvalidConfig under New but to InferenceFailed under
// Operation.
StatusCode ClassifierError::status_code(ClassifierCall call) const {
    if (call == ClassifierCall::Operation) return StatusCode::InferenceFailed;
    switch (kind()) {
        case Kind::UnknownModel:
        case Kind::ModelNotDownloaded:
            return StatusCode::ModelNotFound;
        case Kind::GpuUnavailable:
            return StatusCode::GpuUnavailable;
        case Kind::InvalidConfig:
            return StatusCode::InvalidConfig;
        // ModelPathNotFound lands here too, so a bad path reports LoadFailed, not ModelNotFound.
        default:
            return StatusCode::LoadFailed;
    }
}

}  // namespace vemrix
