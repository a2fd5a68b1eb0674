/*
 * Words an embedder error for display: common kinds through shared_text(), EmbeddingFailed here
 * with its source's chain of causes.
 */
#include "api/errors/embedder_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string EmbedderError::to_string() const {
    if (auto text = shared_text("embedding")) return *std::move(text);
    if (kind() == Kind::EmbeddingFailed) return fmt::format("Embedding failed: {}", source_text());
    return {};
}

}  // namespace vemrix
