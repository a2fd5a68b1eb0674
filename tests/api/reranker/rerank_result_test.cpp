/*
 * Checks how raw scores become a ranked list: sorted best first, filtered by an optional
 * threshold, then cut to an optional count. Results are compared by their position in the input,
 * which shows the order of ties and tells identical texts apart.
 */
#include "api/reranker/rerank_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vemrix {
namespace {

std::vector<size_t> rerank_result_indices(const std::vector<RerankResult>& r) {
    std::vector<size_t> out;
    for (const auto& x : r) out.push_back(x.index);
    return out;
}

TEST(RankScoredDocuments, OrderThresholdAndCut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::string> docs = {"d0", "d1", "d2", "d3", "d4"};
    // Documents 1 and 3 tie at 3.0 and keep input order, then come 0 at 1.0 and 4 at -2.0, with
    // the NaN of document 2 behind them.
    const std::vector<float> scores = {1.0f, 3.0f, nan, 3.0f, -2.0f};
    struct Case {
        // Filled by position: the count limit first, then the threshold, with empty braces setting
        // neither.
        RerankOptions options;
        std::vector<size_t> expected;
    } cases[] = {
        {{}, {1, 3, 0, 4, 2}},              // ties stable, NaN last
        {{std::nullopt, 0.5f}, {1, 3, 0}},  // below the threshold and NaN dropped
        {{2, std::nullopt}, {1, 3}},
        {{0, std::nullopt}, {}},
        {{99, std::nullopt}, {1, 3, 0, 4, 2}},
        {{1, 2.0f}, {1}},
        {{3, -5.0f}, {1, 3, 0}},  // top_k counts what passed
    };
    for (const Case& c : cases) {
        auto r = rank_scored_documents(scores, docs, c.options);
        EXPECT_EQ(rerank_result_indices(r), c.expected);
        // Guards against sorting scores and texts out of step with each other.
        for (const auto& x : r) EXPECT_EQ(x.document, docs[x.index]);
    }
}

TEST(RankScoredDocuments, SameTextTwiceKeepsBothPositions) {
    auto r = rank_scored_documents(std::vector<float>{0.5f, 0.5f},
                                   std::vector<std::string>{"same", "same"}, {});
    EXPECT_EQ(rerank_result_indices(r), (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace vemrix
