/*
 * Tests the cosine of two float vectors down to the last bit, including signed zeros and NaN. A
 * plain scalar loop in this file is the reference, and random vectors of many lengths are run
 * through both. Fixed cases pin the results that a faster loop could easily change, and they also
 * require embedder_cosine to agree with cosine_similarity. Vectors of unequal length must raise an
 * InvariantError instead of giving a number.
 */
#include "api/embedder/vector_similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/error.h"

namespace vemrix {
namespace {

// The == operator calls 0.0 and -0.0 equal, which would hide a lost sign; comparing the bytes does
// not.
bool similarity_same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The plain one-element-at-a-time reference.
float similarity_plain(const std::vector<float>& a, const std::vector<float>& b) {
    // Negative zero is the neutral start: -0.0 plus -0.0 stays -0.0, while a start at +0.0 would
    // turn it positive.
    float dot = -0.0f, sa = -0.0f, sb = -0.0f;
    for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    for (size_t i = 0; i < a.size(); ++i) sa += a[i] * a[i];
    for (size_t i = 0; i < a.size(); ++i) sb += b[i] * b[i];
    // Tested before the division, so a zero vector gives 0 even against a vector with NaN, and
    // empty vectors end here too.
    if (sa == 0.0f || sb == 0.0f) return 0.0f;
    // Two separate roots, then their product. The root of sa * sb could round differently and
    // break the bit comparison.
    return dot / (std::sqrt(sa) * std::sqrt(sb));
}

TEST(VectorSimilarity, ExactCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> a, b;
        float expected;
    } cases[] = {
        {{}, {}, 0.0f},
        {{0, -0.0f, 0}, {1, 2, 3}, 0.0f},
        {{1, 0, 0}, {0, 1, 0}, 0.0f},
        {{1, -0.0f}, {-0.0f, 1}, -0.0f},
        {{3, 4}, {3, 4}, 1.0f},
        {{1, 2}, {-1, -2}, -1.0f},
        {{nan, 1}, {0, 0}, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(similarity_same_bits(cosine_similarity(c.a, c.b), c.expected))
            << cosine_similarity(c.a, c.b) << " vs " << c.expected;
        EXPECT_TRUE(similarity_same_bits(embedder_cosine(c.a, c.b), c.expected));
    }
    // Positive zero of orthogonal vectors, negative zero of the signed case.
    EXPECT_FALSE(
        std::signbit(cosine_similarity(std::vector<float>{1, 0, 0}, std::vector<float>{0, 1, 0})));
    EXPECT_TRUE(std::signbit(
        cosine_similarity(std::vector<float>{1, -0.0f}, std::vector<float>{-0.0f, 1})));
    EXPECT_TRUE(
        std::isnan(cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
    EXPECT_TRUE(
        std::isnan(cosine_similarity(std::vector<float>{1, 1}, std::vector<float>{1, nan})));
}

TEST(VectorSimilarity, BitIdenticalToThePlainLoopAcrossStepBoundaries) {
    // A fixed seed makes every run use the same vectors.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    // Lengths just below, at and above multiples of 4 and 16 reach the leftover elements of a loop
    // that works in blocks. Float addition depends on order, so regrouped sums would show up here.
    for (size_t n : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 19u, 20u, 33u, 384u, 1000u}) {
        std::vector<float> a(n), b(n);
        for (auto& x : a) x = dist(rng);
        for (auto& x : b) x = dist(rng);
        EXPECT_TRUE(similarity_same_bits(cosine_similarity(a, b), similarity_plain(a, b))) << n;
    }
}

TEST(VectorSimilarity, DifferentLengthsStop) {
    try {
        (void)cosine_similarity(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4});
        FAIL() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Embeddings must have the same length", 0), 0u);
        // Both lengths must appear in the message, 3 and 4 here.
        EXPECT_NE(std::string(e.what()).find('3'), std::string::npos);
        EXPECT_NE(std::string(e.what()).find('4'), std::string::npos);
    }
}

}  // namespace
}  // namespace vemrix
