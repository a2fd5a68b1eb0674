/*
 * Checks levenshtein_distance in two ways: against a table of written pairs, each tried in both
 * argument orders, and against a full dynamic-programming matrix filled for random strings. The
 * matrix compares alphabet indices while the function gets UTF-8 bytes, so the two agree only if a
 * multi-byte character counts as one edit.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/text/levenshtein.h"

namespace vemrix {
namespace {

TEST(Levenshtein, Table) {
    struct Case {
        const char* a;
        const char* b;
        size_t want;
    };
    const Case cases[] = {
        {"kitten", "sitting", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"Model", "model", 1},              // case counts
        {"h\xC3\xA9llo", "hello", 1},       // é is one character (two bytes)
        {"\xF0\x9F\x98\x80x", "x", 1},      // a four-byte character
        {"ab", "ba", 2},                    // no transposition step
        {"qwen2.5-0.5b", "qwen2.5-1.5b", 1},
        {"flaw", "lawn", 2},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5", 1},
        // Invalid bytes count one each and match only themselves.
        {"a\xFF" "b", "ab", 1},
        {"a\xFF", "a\xFE", 1},
        {"\xC3", "\xC3\xA9", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(levenshtein_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
        EXPECT_EQ(levenshtein_distance(c.b, c.a), c.want) << "symmetry " << c.a << " / " << c.b;
    }
}

// Against the full-matrix definition over random code-point strings.
TEST(Levenshtein, MatchesFullMatrixReference) {
    // The fixed seed makes the strings the same on every run, so a failing round can be repeated.
    std::mt19937 rng(8);
    const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (int round = 0; round < 200; ++round) {
        std::vector<int> ca(rng() % 12), cb(rng() % 12);
        std::string sa, sb;
        // The index is stored through the reference while its bytes are appended, which keeps ca
        // and sa the same text, once as characters and once as bytes.
        for (auto& c : ca) sa += alphabet[c = static_cast<int>(rng() % alphabet.size())];
        for (auto& c : cb) sb += alphabet[c = static_cast<int>(rng() % alphabet.size())];
        std::vector<std::vector<size_t>> d(ca.size() + 1, std::vector<size_t>(cb.size() + 1));
        // Against an empty string, i characters cost i deletions; the first row likewise costs j
        // insertions.
        for (size_t i = 0; i <= ca.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= cb.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= ca.size(); ++i)
            for (size_t j = 1; j <= cb.size(); ++j)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ca[i - 1] != cb[j - 1])});
        ASSERT_EQ(levenshtein_distance(sa, sb), d[ca.size()][cb.size()]) << sa << " / " << sb;
    }
}

}  // namespace
}  // namespace vemrix
