/*
 * Pairs scores with labels and ranks them through one index order, so names, scores and class
 * indices stay matched.
 */
#include "api/classifier/classification_result.h"

#include "engine/base/score_order.h"

namespace vemrix {

std::optional<ClassificationResult> ClassificationResult::from_scores(
    std::span<const float> scores, std::span<const std::string> labels) {
    // Rejecting empty input here is what makes order[0] below valid.
    if (scores.size() != labels.size() || scores.empty()) return std::nullopt;
    const std::vector<size_t> order = descending_score_order(scores);
    ClassificationResult out;
    out.label = labels[order[0]];
    out.score = scores[order[0]];
    out.label_index = order[0];
    out.all_scores.reserve(order.size());
    for (size_t i : order) out.all_scores.emplace_back(labels[i], scores[i]);
    return out;
}

}  // namespace vemrix
