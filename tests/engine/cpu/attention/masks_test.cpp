/*
 * Checks the functions that block attention scores of shape [batch, heads, queries, keys] and
 * those that build masks. A blocked score is overwritten with -1e9 whatever it was, and the others
 * must keep their values exactly. The functions differ in how they treat a mask of the wrong
 * shape: the attention mask is then ignored, while the padding mask gives an error. The causal
 * mask needs no mask array and changes the scores in place, so its tests copy them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/attention/masks.h"

namespace vemrix {
namespace {

constexpr float kMaskInf = std::numeric_limits<float>::infinity();
constexpr float kMaskNaN = std::numeric_limits<float>::quiet_NaN();

// Scores stay within -5 to 5, so -1e9 in an output can only come from masking. The fixed seed
// repeats the same scores on every run.
ArrayF32 random_scores(Shape s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-5, 5);
    std::vector<float> v(shape_numel(s));
    for (auto& x : v) x = u(rng);
    return ArrayF32::from_vector(s, v);
}

// Plain reference: blocks [b, h, i, j] where mask [b or 0, j] == 0.
std::vector<float> masked_reference(const ArrayF32& scores, const ArrayF32& mask) {
    std::vector<float> want = scores.to_vector();
    const size_t B = scores.dim(0), H = scores.dim(1), Q = scores.dim(2), K = scores.dim(3);
    // The flat index is row-major: for shape [2, 3, 4, 6], element (1, 2, 3, 1) is ((1 * 3 + 2) *
    // 4 + 3) * 6 + 1 = 139. Comparing with == 0.0f makes -0.0 block and lets NaN through.
    for (size_t b = 0; b < B; ++b)
        for (size_t h = 0; h < H; ++h)
            for (size_t i = 0; i < Q; ++i)
                for (size_t j = 0; j < K; ++j)
                    if (mask(mask.dim(0) == 1 ? 0 : b, j) == 0.0f) want[((b * H + h) * Q + i) * K + j] = -1e9f;
    return want;
}

TEST(Masks, AttentionMaskBroadcastsAndOverwrites) {
    uint32_t bits = 0;
    // Compares the constant's bits. The value is exact in a float, since 1e9 is 512 * 1953125 and
    // the second factor fits in 24 bits.
    std::memcpy(&bits, &kMaskedScore, sizeof bits);
    EXPECT_EQ(bits, 0xce6e6b28u);
    // Mask [1, 5] with the last key blocked, scores [2, 4, 3, 5].
    ArrayF32 scores = random_scores({2, 4, 3, 5}, 1);
    const auto before = scores.to_vector();
    ArrayF32 mask = ArrayF32::from_vector({1, 5}, {1, 1, 1, 1, 0});
    ArrayF32 out = apply_attention_mask(scores.to_owned(), mask);
    const auto got = out.to_vector();
    for (size_t i = 0; i < got.size(); ++i) {
        // Rows hold five keys, so a remainder of 4 marks the last key of every batch, head and
        // query. The single mask row has to serve both batches.
        if (i % 5 == 4) {
            EXPECT_EQ(got[i], -1e9f);
        } else {
            EXPECT_EQ(got[i], before[i]);
        }
    }
    // Per-batch mask values: -0.0 blocks; NaN, 0.5 and negatives do not. Any score,
    // even -inf or a value below -1e9, becomes exactly -1e9.
    ArrayF32 s2 = random_scores({2, 3, 4, 6}, 2);
    s2(0, 1, 2, 0) = -kMaskInf;
    s2(1, 2, 3, 1) = -3e9f;
    s2(1, 0, 0, 1) = kMaskInf;
    // Batch 0 blocks keys 0 and 2, batch 1 blocks keys 1 and 5. The three special scores set above
    // therefore all sit on blocked keys.
    ArrayF32 m2 = ArrayF32::from_vector({2, 6}, {0, 1, -0.0f, kMaskNaN, 0.5f, -1, 1, 0, 1, 1, 1, 0});
    const auto want = masked_reference(s2, m2);
    ArrayF32 got2 = pool::with_threads(8, [&] { return apply_attention_mask(s2.to_owned(), m2); });
    EXPECT_EQ(got2.to_vector(), want);
    EXPECT_EQ(got2(0, 1, 2, 0), -1e9f);
    EXPECT_EQ(got2(1, 2, 3, 1), -1e9f);
    EXPECT_EQ(got2(1, 0, 0, 1), -1e9f);
    EXPECT_EQ(got2(0, 0, 0, 3), s2(0, 0, 0, 3));  // NaN mask value lets through

    // Strided scores (a permuted view) are masked through their strides.
    ArrayF32 base = random_scores({2, 5, 3, 6}, 3);
    ArrayF32 view = base.permute({0, 2, 1, 3});  // [2, 3, 5, 6]
    const auto want3 = masked_reference(view, m2);
    EXPECT_EQ(apply_attention_mask(view, m2).to_vector(), want3);
}

TEST(Masks, AttentionMaskThatDoesNotFitIsIgnored) {
    ArrayF32 scores = random_scores({2, 4, 3, 5}, 4);
    const auto before = scores.to_vector();
    // Both masks are all zeros, so applying either of them, even in part, would leave -1e9
    // somewhere in the result.
    const ArrayF32 wrong_keys = ArrayF32::zeros({2, 6});
    const ArrayF32 wrong_batch = ArrayF32::zeros({3, 5});
    EXPECT_EQ(apply_attention_mask(scores, wrong_keys).to_vector(), before);
    EXPECT_EQ(apply_attention_mask(scores, wrong_batch).to_vector(), before);
}

TEST(Masks, PaddingMaskIsStrict) {
    ArrayF32 scores = random_scores({2, 2, 3, 5}, 5);
    const ArrayF32 mask = ArrayF32::from_vector({2, 5}, {1, 1, 1, 0, 0, 1, 0, 1, 1, 1});
    const auto want = masked_reference(scores, mask);
    auto ok = apply_padding_mask(scores.to_owned(), mask);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->to_vector(), want);

    struct Bad {
        Shape mask;
        const char* message;
    };
    // The [1, 5] mask would broadcast as an attention mask, but here the batch size has to match
    // exactly.
    const Bad bad[] = {{{1, 5}, "Padding mask shape [1, 5] does not match expected [2, 5]"},
                       {{2, 4}, "Padding mask shape [2, 4] does not match expected [2, 5]"}};
    for (const Bad& b : bad) {
        // Filled with ones, which block nothing, so the refusal can come from the shape alone.
        auto r = apply_padding_mask(scores, ArrayF32::full(b.mask, 1.0f));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), b.message);
    }
}

TEST(Masks, CausalMaskInPlace) {
    // Q = 3, K = 5, past 2: query 2 sees all, query 1 loses key 4, query 0 keys 3 and 4.
    ArrayF32 scores = random_scores({2, 3, 3, 5}, 6);
    const ArrayF32 before = scores.to_owned();
    apply_causal_mask(scores, 2);
    for (size_t b = 0; b < 2; ++b)
        for (size_t h = 0; h < 3; ++h)
            for (size_t i = 0; i < 3; ++i)
                for (size_t j = 0; j < 5; ++j) {
                    const bool blocked = j > i + 2;
                    EXPECT_EQ(scores(b, h, i, j), blocked ? -1e9f : before(b, h, i, j)) << i << " " << j;
                }
    // Past longer than the keys blocks nothing; no past is the lower triangle.
    ArrayF32 s2 = random_scores({1, 2, 4, 4}, 7);
    const ArrayF32 b2 = s2.to_owned();
    apply_causal_mask(s2, 100);
    EXPECT_EQ(s2.to_vector(), b2.to_vector());
    apply_causal_mask(s2, 0);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(s2(0, 1, i, j), j > i ? -1e9f : b2(0, 1, i, j));
    // With zero queries there is no row to write; the call just has to return.
    ArrayF32 empty = ArrayF32::zeros({1, 1, 0, 3});
    apply_causal_mask(empty, 0);
}

TEST(Masks, CreatedMasks) {
    struct Case {
        size_t q, total;
        std::vector<float> want;
    };
    // Row i starts with total - q + i + 1 ones. For q = 3 and total = 5 the rows hold 3, 4 and 5
    // ones, the extra two keys being earlier positions that every query may see.
    const Case cases[] = {
        {3, 5, {1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}},
        {2, 2, {1, 0, 1, 1}},
        {1, 3, {1, 1, 1}},
        {0, 4, {}},
    };
    for (const Case& c : cases) {
        const ArrayF32 m = create_causal_mask(c.q, c.total);
        EXPECT_EQ(m.shape(), (Shape{c.q, c.total}));
        EXPECT_EQ(m.to_vector(), c.want);
    }
    // Fewer keys than queries would mean a negative number of earlier positions. This stops with
    // an exception, not an error result, and FAIL covers the case where nothing is thrown.
    try {
        create_causal_mask(3, 2);
        FAIL() << "expected a stop";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "create_causal_mask: total_len (2) cannot be less than q_len (3)");
    }
    EXPECT_EQ(ones_mask(0, 4).shape(), (Shape{0, 4}));
    const ArrayF32 ones = ones_mask(1, 7);
    EXPECT_EQ(ones.to_vector(), std::vector<float>(7, 1.0f));
}

}  // namespace
}  // namespace vemrix
