/*
 * Words a reranker error for display: common kinds through shared_text(), RerankingFailed here
 * with its source's chain of causes.
 */
#include "api/errors/reranker_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string RerankerError::to_string() const {
    if (auto text = shared_text("reranking")) return *std::move(text);
    if (kind() == Kind::RerankingFailed) return fmt::format("Reranking failed: {}", source_text());
    return {};
}

}  // namespace vemrix
