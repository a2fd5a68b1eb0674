/*
 * Produces the classifier error's display text, taking the kinds common to the model tasks from
 * shared_text() and wording only the classifier's own three here.
 */
#include "api/errors/classifier_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string ClassifierError::to_string() const {
    if (auto text = shared_text("classification")) return *std::move(text);
    switch (kind()) {
        case Kind::ClassificationFailed:
            return fmt::format("Classification failed: {}", source_text());
        case Kind::NoLabels:
            return "Model has no label mapping. Provide labels via --labels or use "
                   "classify_scores().";
        case Kind::InvalidLabels:
            return fmt::format("Invalid label configuration: {}", message());
        // Every shared kind has already returned above, so no declared kind reaches this.
        default:
            return {};
    }
}

}  // namespace vemrix
