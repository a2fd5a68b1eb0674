/*
 * Gives an indexer error its display text and its C status code. The text follows from the kind,
 * drawing on the path, source, wrapped embedder error or dimensions its factory stored. The status
 * code depends first on the reporting call, and only a run looks at the kind.
 */
#include "api/errors/indexer_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string IndexerError::to_string() const {
    switch (kind()) {
        case Kind::NoInputPaths:
            return "No input paths specified";
        case Kind::PathNotFound:
            return fmt::format("Path not found: {}", path());
        case Kind::IndexExists:
            return fmt::format("Index already exists at {}. Use force=true to overwrite.", path());
        case Kind::IndexNotFound:
            return fmt::format("Index not found at {}", path());
        case Kind::EmbedderLoad:
            // The nested text keeps its own wording: a wrapped InvalidConfig with message "x"
            // reads "Failed to load embedder: Invalid configuration: x".
            return fmt::format("Failed to load embedder: {}",
                               embedder_ ? embedder_->to_string() : std::string());
        case Kind::IndexingFailed:
            return fmt::format("Indexing failed: {}", source_text());
        case Kind::DimensionMismatch:
            return fmt::format("Dimension mismatch: index has {}, model produces {}", index_dim_,
                               model_dim_);
        case Kind::Cancelled:
            return "Operation cancelled";
        case Kind::IndexDamaged:
            return fmt::format("Damaged index at {}: {}", path(), source_text());
    }
    return {};
}

// The same kind can give different codes: IndexNotFound is ModelNotFound from Info or Run,
// InferenceFailed from Delete and LoadFailed from New.
StatusCode IndexerError::status_code(IndexerCall call) const {
    switch (call) {
        case IndexerCall::New:
            return StatusCode::LoadFailed;
        case IndexerCall::Info:
            return StatusCode::ModelNotFound;
        case IndexerCall::Delete:
            return StatusCode::InferenceFailed;
        case IndexerCall::Run:
            // Leaves only this first switch, so a run goes on to the mapping by kind.
            break;
    }
    switch (kind()) {
        case Kind::PathNotFound:
        case Kind::IndexNotFound:
            return StatusCode::ModelNotFound;
        case Kind::NoInputPaths:
        case Kind::IndexExists:
        case Kind::DimensionMismatch:
            return StatusCode::InvalidConfig;
        case Kind::EmbedderLoad:
        case Kind::IndexingFailed:
        case Kind::IndexDamaged:
            return StatusCode::InferenceFailed;
        case Kind::Cancelled:
            return StatusCode::Cancelled;
    }
    return StatusCode::InferenceFailed;
}

}  // namespace vemrix
