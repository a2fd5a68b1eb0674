// Ranking by score: highest first, equal scores in input order, NaN last.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vemrix {

// Indices of `scores` ordered by descending score. The sort is stable (ties
// keep their input order) and every NaN comes after every number, NaNs in
// input order, so the order is total whatever the scores hold.
std::vector<size_t> descending_score_order(std::span<const float> scores);

}  // namespace vemrix
