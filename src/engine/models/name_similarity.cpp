/*
 * Ranks known names by how close they are to a given input, for "did you mean" style suggestions.
 * Both sides are lowercased, compared by edit distance over decoded code points, and scored from 0
 * to 1. suggest_model_names feeds the registry's command-line names into rank_similar_names, which
 * filters by threshold, sorts and cuts the list.
 */
#include "engine/models/name_similarity.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include "engine/models/registry.h"

namespace vemrix {
namespace {

std::vector<std::int32_t> scalars(std::string_view text) {
    std::vector<std::int32_t> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            // A byte that does not decode counts as one replacement character, and stepping by one
            // byte guarantees that the loop ends.
            out.push_back(0xFFFD);
            n = 1;
        } else {
            out.push_back(cp);
        }
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    const auto x = scalars(a);
    const auto y = scalars(b);
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    // Two rows of the edit table suffice: prev[j] is the distance from the first i-1 scalars of x
    // to the first j of y. For "ab" and "b" the rows go [0,1], [1,1], [2,1], giving 1.
    std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[y.size()];
}

std::vector<RankedName> rank_similar_names(std::string_view input,
                                           const std::vector<std::string_view>& candidates,
                                           std::size_t max_count, float threshold) {
    const std::string lower = unicode_lowercase(input);
    std::vector<RankedName> kept;
    for (std::string_view c : candidates) {
        const std::string lc = unicode_lowercase(c);
        const std::size_t m = std::max(lower.size(), lc.size());
        // Two empty names count as identical, which also avoids dividing by zero. "bert" against
        // "bart" scores 1 - 1/4 = 0.75.
        float sim = 1.0f;
        if (m != 0) {
            const float d = static_cast<float>(levenshtein_distance(lower, lc));
            sim = 1.0f - d / static_cast<float>(m);
        }
        if (sim >= threshold) kept.push_back({std::string(c), sim});
    }
    // Stable, so equal scores keep the candidates' order; the cut below must follow the sort to
    // keep the best.
    std::stable_sort(kept.begin(), kept.end(), [](const RankedName& a, const RankedName& b) {
        return a.similarity > b.similarity;
    });
    if (kept.size() > max_count) kept.resize(max_count);
    return kept;
}

std::vector<RankedName> suggest_model_names(std::string_view name) {
    std::vector<std::string_view> keys;
    keys.reserve(ModelType::kCount);
    for (std::size_t i = 0; i < ModelType::kCount; ++i)
        keys.push_back(ModelType::all()[i].cli_name());
    return rank_similar_names(name, keys, 3, 0.4f);
}

}  // namespace vemrix
