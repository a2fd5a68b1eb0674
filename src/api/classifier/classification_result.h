// ClassificationResult: the labelled scores of one classified text, best
// first.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vemrix {

struct ClassificationResult {
    std::string label;       // the best label
    float score = 0.0f;      // its score
    size_t label_index = 0;  // its class index
    // Every (label, score) pair, best first.
    std::vector<std::pair<std::string, float>> all_scores;

    // Pairs labels[i] with scores[i] and ranks them: higher score first,
    // equal scores in class order, NaN scores after every number. None when
    // the two lists differ in length or either is empty.
    static std::optional<ClassificationResult> from_scores(std::span<const float> scores,
                                                           std::span<const std::string> labels);
};

}  // namespace vemrix
