/*
 * Scores candidate names against a mistyped one and keeps the closest, which ModelType::resolve
 * offers as suggestions when no key contains the input.
 */
#include "engine/hub/name_similarity.h"

#include <algorithm>
#include <cstdint>

#include "engine/hub/registry.h"
#include "engine/text/levenshtein.h"

namespace vemrix {

std::vector<RankedName> rank_similar_names(std::string_view input,
                                           const std::vector<std::string_view>& candidates,
                                           std::size_t max_count, float threshold) {
    const std::string lower = unicode_lowercase(input);
    std::vector<RankedName> kept;
    for (std::string_view c : candidates) {
        const std::string lc = unicode_lowercase(c);
        const std::size_t m = std::max(lower.size(), lc.size());
        float sim = 1.0f;
        // Two empty texts count as equal, which also avoids dividing by zero. For "gpt3", the key
        // "gpt2" scores 1 - 1/4 = 0.75, while "distilgpt2" scores 1 - 7/10 = 0.3 and falls below
        // the 0.4 used for models.
        if (m != 0) {
            const float d = static_cast<float>(levenshtein_distance(lower, lc));
            sim = 1.0f - d / static_cast<float>(m);
        }
        if (sim >= threshold) kept.push_back({std::string(c), sim});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const RankedName& a, const RankedName& b) {
        return a.similarity > b.similarity;
    });
    // Cutting after the sort keeps the best matches; equal scores stay in candidate order.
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
