/*
 * Sorts indices instead of the scores, so each result still points at its place in the input.
 */
#include "engine/base/score_order.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vemrix {

std::vector<size_t> descending_score_order(std::span<const float> scores) {
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const float x = scores[a], y = scores[b];
        // NaN compares false both ways; without this case it would tie with every number and break
        // the ordering stable_sort needs.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    return order;
}

}  // namespace vemrix
