/*
 * Turns raw scores into the final ranking by walking the indices in descending score order and
 * copying out the documents that are kept.
 */
#include "api/reranker/rerank_result.h"

#include <cmath>

#include "engine/base/error.h"
#include "engine/base/score_order.h"

namespace vemrix {

std::vector<RerankResult> rank_scored_documents(std::span<const float> scores,
                                                std::span<const std::string> documents,
                                                const RerankOptions& options) {
    VEMRIX_CHECK(scores.size() == documents.size(), "one score per document");
    std::vector<RerankResult> out;
    for (size_t i : descending_score_order(scores)) {
        if (options.top_k && out.size() >= *options.top_k) break;
        const float s = scores[i];
        // NaN needs its own test because s < threshold is false for it. With scores 0.2, 0.9, NaN
        // and threshold 0.5, just index 1 is kept.
        if (options.threshold && (std::isnan(s) || s < *options.threshold)) continue;
        out.push_back({documents[i], i, s});
    }
    return out;
}

}  // namespace vemrix
