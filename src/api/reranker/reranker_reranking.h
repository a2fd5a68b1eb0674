// A Reranker seen through the TextReranker interface that search uses: every
// document scored against the query, the scores handed back in document
// order.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "api/reranker/text_reranker.h"
#include "api/reranker/reranker.h"

namespace vemrix {

class RerankerReranking final : public TextReranker {
  public:
    explicit RerankerReranking(Reranker reranker) : reranker_(std::move(reranker)) {}
    std::string model_name() const override { return reranker_.model_name(); }
    RerankerResult<std::vector<float>> score(
        std::string_view query, std::span<const std::string_view> documents) const override {
        auto ranked = reranker_.rerank(std::string(query),
                                       std::vector<std::string>(documents.begin(), documents.end()));
        if (!ranked.ok()) return std::move(ranked).error();
        // A document that the reranker's own defaults cut away scores NaN, so
        // it ranks after every scored one.
        std::vector<float> scores(documents.size(), std::numeric_limits<float>::quiet_NaN());
        for (const RerankResult& r : *ranked)
            if (r.index < scores.size()) scores[r.index] = r.score;
        return scores;
    }
    const Reranker& reranker() const { return reranker_; }

  private:
    Reranker reranker_;
};

}  // namespace vemrix
