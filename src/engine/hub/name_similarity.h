// Edit distance and ranking of candidate names by similarity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemrix {

struct RankedName {
    std::string name;  // as given in the candidate list
    float similarity = 0.0f;
};

// Candidates whose similarity 1 - d / m (d: edit distance of the lower-cased
// texts, m: the larger byte length) is at least `threshold`, best first
// (stable), at most `max_count` of them.
std::vector<RankedName> rank_similar_names(std::string_view input,
                                           const std::vector<std::string_view>& candidates,
                                           std::size_t max_count, float threshold);

// rank_similar_names over the catalogue keys, at most 3, threshold 0.4.
std::vector<RankedName> suggest_model_names(std::string_view name);

}  // namespace vemrix
