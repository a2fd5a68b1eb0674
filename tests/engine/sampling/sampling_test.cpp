/*
 * Runs the sampler against small hand-worked tables, fixed seeds and random logits, and checks the
 * filters and the complete sampling call against the plain versions in the reference namespace.
 * Masked logits are negative infinity throughout, so a mask can be read back from the values.
 * Random draws come from a per-thread generator that seed_sampling_rng resets, so a test that
 * compares two runs has to reseed before each one. Bad input is expected as an error result, which
 * is why ok() is checked before a token is read.
 */
#include "engine/sampling/sampling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "engine/sampling/sampling_reference.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

constexpr float kSamplingInf = std::numeric_limits<float>::infinity();
const float kSamplingNaN = std::numeric_limits<float>::quiet_NaN();

// Softmax undoes the logarithm when the probabilities sum to 1, as the top-p and min-p rows do.
// Some top-k rows do not sum to 1, which is harmless because top-k depends only on the order.
std::vector<float> logits_for(const std::vector<float>& probs) {
    std::vector<float> l;
    for (float p : probs) l.push_back(std::log(p));
    return l;
}

// Tests for negative infinity alone, so a NaN would count as kept.
std::vector<bool> finite_mask(const std::vector<float>& l) {
    std::vector<bool> out;
    for (float v : l) out.push_back(v != -kSamplingInf);
    return out;
}

// On {1, 3, 3} the answer is id 2, the later of the tied maxima. Top-k breaks ties the other way
// and keeps the lowest id, so the two rules must not be merged.
TEST(Sampling, GreedyTakesTheLastOfEqualMaxima) {
    EXPECT_EQ(*sample_next_token({1.0f, 3.0f, 3.0f}, Greedy{}), 2u);
    EXPECT_EQ(*sample_next_token({5.0f, -kSamplingInf, 1.0f}, Greedy{}), 0u);
    EXPECT_FALSE(sample_next_token({}, Greedy{}).ok());
    auto nan = sample_next_token({1.0f, kSamplingNaN, 0.0f}, Greedy{});
    ASSERT_FALSE(nan.ok());
    EXPECT_THAT(nan.error().to_string(), ::testing::HasSubstr("NaN"));
}

TEST(Sampling, BeamSearchIsRefused) {
    auto r = sample_next_token({1.0f}, BeamSearch{4});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Beam search is not supported in this generator.");
}

struct FilterCase {
    const char* name;
    std::vector<float> probs;
    int which;  // 0 top-k, 1 top-p, 2 min-p
    // Holds the top-k count as well, which the loop converts back to std::size_t.
    float arg;
    std::vector<bool> kept;
};

TEST(Sampling, FilterTable) {
    // For top-p 0.5 over {0.25, 0.5, 0.25}, id 1 already carries 0.5, yet a second token is
    // expected, so reaching p exactly does not end the kept set; id 0 wins the tie with id 2. For
    // min-p 0.5 the threshold is 0.5 * 0.5 = 0.25, and a probability equal to it stays. Min-p 1.5
    // puts the threshold at 0.75, above the highest probability, so nothing is left.
    const FilterCase cases[] = {
        {"top_k 1 keeps the lowest of equal highest",
         {0.25f, 0.5f, 0.5f},
         0,
         1,
         {false, true, false}},
        {"top_k 2", {0.1f, 0.2f, 0.3f, 0.4f}, 0, 2, {false, false, true, true}},
        {"top_k V masks nothing", {0.1f, 0.2f, 0.3f}, 0, 3, {true, true, true}},
        {"top_k above V is clamped", {0.1f, 0.2f, 0.3f}, 0, 100, {true, true, true}},
        {"top_k 0 masks everything", {0.1f, 0.2f, 0.3f}, 0, 0, {false, false, false}},
        {"top_p 0.5 keeps two, lower tie id", {0.25f, 0.5f, 0.25f}, 1, 0.5f, {true, true, false}},
        {"top_p 0 keeps the most probable", {0.2f, 0.5f, 0.3f}, 1, 0.0f, {false, true, false}},
        {"top_p 1 keeps all", {0.2f, 0.5f, 0.3f}, 1, 1.0f, {true, true, true}},
        {"min_p 0.5 keeps the threshold",
         {0.5f, 0.25f, 0.125f, 0.125f},
         2,
         0.5f,
         {true, true, false, false}},
        {"min_p 0 keeps all", {0.5f, 0.25f, 0.25f}, 2, 0.0f, {true, true, true}},
        {"min_p above 1 masks all", {0.5f, 0.25f, 0.25f}, 2, 1.5f, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto l = logits_for(c.probs);
        std::vector<float> got, ref;
        if (c.which == 0) {
            got = top_k_filter(l, static_cast<std::size_t>(c.arg));
            ref = reference::top_k_filter(l, static_cast<std::size_t>(c.arg));
        } else if (c.which == 1) {
            got = top_p_filter(l, c.arg);
            ref = reference::top_p_filter(l, c.arg);
        } else {
            got = min_p_filter(l, c.arg);
            ref = reference::min_p_filter(l, c.arg);
        }
        EXPECT_EQ(finite_mask(got), c.kept);
        // Exact equality works here because the rows hold no NaN, and negative infinity equals
        // itself.
        EXPECT_EQ(got, ref);
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (c.kept[i]) {
                EXPECT_EQ(got[i], l[i]);  // kept logits are untouched
            }
        }
    }
}

TEST(Sampling, RepetitionPenaltyPerOccurrence) {
    std::vector<float> l(10, 0.5f);
    l[7] = 8.0f;
    l[3] = -1.0f;
    // Ids 7 and 3 each occur three times and the penalty applies once per occurrence: 8 / 2 / 2 /
    // 2 = 1 for the positive logit, and -1 * 2 * 2 * 2 = -8 for the negative one, which is
    // multiplied so that it also becomes less likely. Ids 10 and 99 lie past the ten logits and
    // must be skipped.
    const std::vector<std::uint32_t> hist = {7, 7, 3, 7, 3, 3, 10, 99};
    apply_repetition_penalty(l, hist, 2.0f);
    EXPECT_EQ(l[7], 1.0f);
    EXPECT_EQ(l[3], -8.0f);
    EXPECT_EQ(l[0], 0.5f);
    std::vector<float> nan = {kSamplingNaN};
    apply_repetition_penalty(nan, std::vector<std::uint32_t>{0}, 2.0f);
    EXPECT_TRUE(std::isnan(nan[0]));
}

struct NgramCase {
    std::vector<std::uint32_t> history;
    std::size_t n;
    std::vector<std::uint32_t> banned;
};

TEST(Sampling, NgramBlockingTable) {
    // The last n - 1 tokens are looked up earlier in the history and whatever followed them is
    // banned. With {1, 2, 1, 2} and n = 3 the suffix 1, 2 was followed by 1, so 1 is banned. With
    // n = 1 the suffix is empty and every token seen is banned, while n = 0 turns blocking off.
    const NgramCase cases[] = {
        {{5, 9, 5}, 2, {9}}, {{5, 9}, 2, {}},           {{5, 9}, 1, {5, 9}},
        {{5, 9, 5}, 0, {}},  {{1, 2, 3, 1, 2}, 3, {3}}, {{1, 2, 1, 2}, 3, {1}},
        {{4, 4, 4}, 2, {4}}, {{5, 12, 5}, 2, {}},  // 12 is past the vocabulary
        {{5}, 2, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> l(10, 1.0f);
        block_repeated_ngrams(l, c.history, c.n);
        std::vector<std::uint32_t> banned;
        // Collects ids in ascending order and once each, so the expected lists must be written
        // that way.
        for (std::uint32_t i = 0; i < l.size(); ++i) {
            if (l[i] == -kSamplingInf) banned.push_back(i);
        }
        EXPECT_EQ(banned, c.banned);
    }
}

TEST(Sampling, TemperatureBelowTheFloorSamplesAtOne) {
    std::mt19937 g(3);
    std::vector<float> l(50);
    for (auto& v : l) v = std::normal_distribution<float>(0, 2)(g);
    for (float t : {0.0f, -1.0f, 0.000001f}) {
        // The same seed before both runs gives them the same random numbers, so the 20 tokens
        // agree only if the low temperature is really treated as 1.
        seed_sampling_rng(77);
        std::vector<std::uint32_t> a, b;
        for (int i = 0; i < 20; ++i)
            a.push_back(*sample_next_token(l, Sample{std::nullopt, std::nullopt, std::nullopt, t}));
        seed_sampling_rng(77);
        for (int i = 0; i < 20; ++i)
            b.push_back(
                *sample_next_token(l, Sample{std::nullopt, std::nullopt, std::nullopt, 1.0f}));
        EXPECT_EQ(a, b) << t;
    }
}

TEST(Sampling, SettingsThatMaskEverythingAreAnError) {
    const std::vector<float> l = {1.0f, 2.0f, 3.0f};
    // The first settings keep zero tokens by top-k; the second ask for a min-p threshold above the
    // largest probability.
    for (const Sample& s : {Sample{0, std::nullopt, std::nullopt, 1.0f},
                            Sample{std::nullopt, std::nullopt, 1.5f, 1.0f}}) {
        auto r = sample_next_token(l, s);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("mask every token"));
    }
    auto all_masked = sample_next_token({-kSamplingInf, -kSamplingInf}, Sample{});
    EXPECT_FALSE(all_masked.ok());
    // Non-finite temperatures are refused, unlike those below the floor, which fall back to 1.
    EXPECT_FALSE(sample_next_token(l, Sample{std::nullopt, std::nullopt, std::nullopt, kSamplingNaN}).ok());
    EXPECT_FALSE(sample_next_token(l, Sample{std::nullopt, std::nullopt, std::nullopt, kSamplingInf}).ok());
}

// NaN compares false with everything, so a plain less-than is no strict weak ordering and
// std::sort would have undefined behaviour. Every seventh of the 5000 logits is NaN here, enough
// to upset a careless comparator.
TEST(Sampling, NaNLogitsNeverBreakASort) {
    std::mt19937 g(5);
    std::vector<float> l(5000);
    for (auto& v : l) v = std::normal_distribution<float>(0, 1)(g);
    for (std::size_t i = 0; i < l.size(); i += 7) l[i] = kSamplingNaN;
    // Filters survive and put NaN last; sampling reports the NaN.
    auto k = top_k_filter(l, 100);
    // Over 4000 real numbers compete for 100 places, so no NaN may be kept. The masking also makes
    // the whole-vector comparison with the reference possible, since a leftover NaN would not
    // equal itself.
    for (std::size_t i = 0; i < l.size(); i += 7) EXPECT_EQ(k[i], -kSamplingInf);
    EXPECT_EQ(k, reference::top_k_filter(l, 100));
    (void)top_p_filter(l, 0.9f);
    auto r = sample_next_token(l, Sample{40, 0.9f, std::nullopt, 0.7f});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("nan"));
}

TEST(Sampling, DrawNeverReturnsAMaskedToken) {
    // Zero-probability ids are skipped even when the draw is 0; a sum that
    // stays short ends at the last id of positive probability.
    for (int seed = 0; seed < 200; ++seed) {
        seed_sampling_rng(static_cast<std::uint64_t>(seed));
        const std::uint32_t id =
            draw_from_distribution(std::vector<float>{0.0f, 0.6f, 0.0f, 0.3f, 0.0f});
        // The weights sum to 0.9 only, so draws above that also exercise the fallback, which must
        // give id 3 and not the zero-weight id 4.
        EXPECT_TRUE(id == 1u || id == 3u) << id;
    }
    // No entry counts as positive here, and the last index is expected.
    EXPECT_EQ(draw_from_distribution(std::vector<float>{kSamplingNaN, kSamplingNaN, kSamplingNaN}), 2u);
}

TEST(Sampling, DrawFollowsTheDistribution) {
    seed_sampling_rng(11);
    const std::vector<float> p = {0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<int> counts(4, 0);
    const int n = 40000;
    for (int i = 0; i < n; ++i) ++counts[draw_from_distribution(p)];
    // The largest standard error is sqrt(0.4 * 0.6 / 40000), about 0.0025, so the tolerance is
    // roughly six of them.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(counts[i] / double(n), p[i], 0.015);
}

TEST(Sampling, MatchesThePlainFullSortVersionOnRandomInputs) {
    std::mt19937 g(2024);
    for (int trial = 0; trial < 120; ++trial) {
        const std::size_t v = 1 + g() % 3000;
        std::vector<float> l(v);
        std::normal_distribution<float> dist(0.0f, 1.0f + static_cast<float>(g() % 5));
        for (auto& x : l) x = dist(g);
        // Ties and masked entries.
        for (std::size_t i = 0; i < v / 10; ++i) l[g() % v] = l[g() % v];
        for (std::size_t i = 0; i < v / 20; ++i) l[g() % v] = -kSamplingInf;
        Sample s;
        // The range 0 to v + 4 covers both the count that masks everything and counts above the
        // vocabulary size.
        if (g() % 2) s.top_k = g() % (v + 5);
        if (g() % 2) s.top_p = static_cast<float>(g() % 1000) / 1000.0f;
        if (g() % 3 == 0) s.min_p = static_cast<float>(g() % 300) / 1000.0f;
        // Runs from 0.00 to 1.99, so some trials fall below the temperature floor.
        s.temperature = static_cast<float>(g() % 200) / 100.0f;
        const std::uint64_t seed = g();
        seed_sampling_rng(seed);
        auto a = sample_next_token(l, s);
        seed_sampling_rng(seed);
        auto b = reference::sample_next_token(l, s);
        // Some settings mask every token, so both versions must also agree on when to fail.
        ASSERT_EQ(a.ok(), b.ok()) << trial;
        if (a.ok()) {
            EXPECT_EQ(*a, *b) << trial;
            EXPECT_NE(l[*a], -kSamplingInf);
        }
        // The filters are compared directly as well, because a single drawn token would seldom
        // reveal a wrong mask.
        if (s.top_p) {
            EXPECT_EQ(top_p_filter(l, *s.top_p), reference::top_p_filter(l, *s.top_p)) << trial;
        }
        if (s.min_p) {
            EXPECT_EQ(min_p_filter(l, *s.min_p), reference::min_p_filter(l, *s.min_p)) << trial;
        }
        if (s.top_k) {
            EXPECT_EQ(top_k_filter(l, *s.top_k), reference::top_k_filter(l, *s.top_k)) << trial;
        }
    }
}

TEST(Sampling, EachThreadHasItsOwnGenerator) {
    seed_sampling_rng(1);
    const std::uint32_t here = next_sampling_u32();
    std::uint32_t there = 0;
    std::thread t([&] {
        seed_sampling_rng(1);
        there = next_sampling_u32();
    });
    // Joining first makes the write to the captured variable visible here and keeps the locals
    // alive while the thread uses them.
    t.join();
    EXPECT_EQ(here, there);
    seed_sampling_rng(1);
    EXPECT_EQ(next_sampling_u32(), here);
}

}  // namespace
}  // namespace vemrix
