/*
 * Gives a searcher error its display text and its C status code. The text is chosen by kind and
 * may embed the full text of a wrapped embedder or reranker error. The status code is fixed for
 * creation and keyword searches, while a full search chooses it by kind.
 */
#include "api/errors/searcher_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string SearcherError::to_string() const {
    switch (kind()) {
        case Kind::IndexNotFound:
            return fmt::format("Index not found: {}", path());
        case Kind::EmbedderLoad:
            return fmt::format("Failed to load embedder: {}",
                               embedder_ ? embedder_->to_string() : std::string());
        case Kind::RerankerLoad:
            return fmt::format("Failed to load reranker: {}",
                               reranker_ ? reranker_->to_string() : std::string());
        case Kind::DimensionMismatch:
            return fmt::format("Dimension mismatch: index expects {}, model produces {}", expected_,
                               actual_);
        case Kind::SearchFailed:
            return fmt::format("Search failed: {}", source_text());
    }
    return {};
}

// A DimensionMismatch, for example, gives LoadFailed from New, InferenceFailed from Keywords and
// InvalidConfig from Search.
StatusCode SearcherError::status_code(SearcherCall call) const {
    switch (call) {
        case SearcherCall::New:
            return StatusCode::LoadFailed;
        case SearcherCall::Keywords:
            return StatusCode::InferenceFailed;
        case SearcherCall::Search:
            break;
    }
    switch (kind()) {
        case Kind::IndexNotFound:
            return StatusCode::ModelNotFound;
        case Kind::DimensionMismatch:
            return StatusCode::InvalidConfig;
        // EmbedderLoad, RerankerLoad and SearchFailed end here, as would any kind added later.
        default:
            return StatusCode::InferenceFailed;
    }
}

}  // namespace vemrix
