/*
 * Checks how a list of class scores and a list of labels become a ranked result. The cases fix the
 * order (higher scores first, ties in class order, NaN after the numbers), the agreement of the
 * top label, score and index with that ranking, and the empty result for lists that cannot be
 * paired.
 */
#include "api/classifier/classification_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vemrix {
namespace {

using ResultScores = std::vector<std::pair<std::string, float>>;

TEST(ClassificationResultFromScores, RanksBestFirstWithStableTiesAndNanLast) {
    const std::vector<std::string> abc = {"a", "b", "c"};
    auto r = ClassificationResult::from_scores(std::vector<float>{0.1f, 0.7f, 0.2f}, abc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->label, "b");
    EXPECT_EQ(r->score, 0.7f);
    // The index refers to the input lists, not to the ranking, where the winner stands at 0.
    EXPECT_EQ(r->label_index, 1u);
    EXPECT_EQ(r->all_scores, (ResultScores{{"b", 0.7f}, {"c", 0.2f}, {"a", 0.1f}}));

    auto tie = ClassificationResult::from_scores(std::vector<float>{0.5f, 0.5f},
                                                 std::vector<std::string>{"x", "y"});
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->label, "x");
    EXPECT_EQ(tie->label_index, 0u);
    EXPECT_EQ(tie->all_scores, (ResultScores{{"x", 0.5f}, {"y", 0.5f}}));

    // A NaN never comes first: it goes after every number, NaNs in class order.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto n = ClassificationResult::from_scores(std::vector<float>{nan, 0.2f, nan, 0.3f},
                                               std::vector<std::string>{"p", "q", "r", "s"});
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->label, "s");
    EXPECT_EQ(n->label_index, 3u);
    ASSERT_EQ(n->all_scores.size(), 4u);
    // Labels are compared one by one because NaN is unequal to itself, so comparing the whole list
    // would fail even when the order is right.
    EXPECT_EQ(n->all_scores[1].first, "q");
    EXPECT_EQ(n->all_scores[2].first, "p");
    EXPECT_EQ(n->all_scores[3].first, "r");
    EXPECT_TRUE(std::isnan(n->all_scores[3].second));
}

TEST(ClassificationResultFromScores, MismatchedOrEmptyListsGiveNone) {
    EXPECT_FALSE(ClassificationResult::from_scores(std::vector<float>{1, 2, 3},
                                                   std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(
        ClassificationResult::from_scores(std::vector<float>{}, std::vector<std::string>{}));
}

TEST(ClassificationResultFromScores, LongListsFollowTheSameRule) {
    std::vector<float> scores;
    std::vector<std::string> labels;
    for (int i = 0; i < 600; ++i) {
        // The 600 classes share seven scores, so each score is tied 85 or 86 times. An unstable
        // sort may keep a short list in order by chance; a long one is likely to expose it.
        scores.push_back(static_cast<float>(i % 7));
        labels.push_back(std::to_string(i));
    }
    auto r = ClassificationResult::from_scores(scores, labels);
    ASSERT_TRUE(r.has_value());
    for (size_t i = 1; i < r->all_scores.size(); ++i) {
        const auto& [pl, ps] = r->all_scores[i - 1];
        const auto& [l, s] = r->all_scores[i];
        ASSERT_GE(ps, s);
        if (ps == s) {
            // Each label is its class number, so rising labels within a tie show that class order
            // was kept.
            ASSERT_LT(std::stoi(pl), std::stoi(l));
        }
    }
}

}  // namespace
}  // namespace vemrix
