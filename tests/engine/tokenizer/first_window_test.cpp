// Pairs encoded for the first window only (what reranking reads) against the
// full pair encoding, and token counting window by window against encode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tokenizer/tokenizer.h"

using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

std::filesystem::path first_window_golden_dir() {
    return std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "tokenizer" / "golden";
}

Tokenizer first_window_load(const std::string& name) {
    auto t = Tokenizer::from_file(
        (first_window_golden_dir() / "tokenizers" / name / "tokenizer.json").string());
    if (!t.ok()) ADD_FAILURE() << name << ": " << t.error().to_string();
    return std::move(t).value();
}

// The golden texts from index `first` on, joined by newlines until the text
// has at least `bytes` bytes (texts of every kind: scripts, emoji, code,
// control characters, long runs).
std::string first_window_text(size_t bytes, size_t first) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        std::ifstream f(first_window_golden_dir() / "texts.jsonl");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line)["text"].get<std::string>());
        return out;
    }();
    std::string s;
    for (size_t i = first; s.size() < bytes; ++i) {
        if (!s.empty()) s.push_back('\n');
        s += texts[i % texts.size()];
    }
    return s;
}

// Compares the main part; the first-window encoding has no overflowing parts.
void expect_same_main_part(const Encoding& got, const Encoding& want, const std::string& where) {
    EXPECT_EQ(got.ids, want.ids) << where;
    EXPECT_EQ(got.type_ids, want.type_ids) << where;
    EXPECT_EQ(got.tokens, want.tokens) << where;
    EXPECT_EQ(got.offsets, want.offsets) << where;
    EXPECT_EQ(got.attention_mask, want.attention_mask) << where;
    EXPECT_EQ(got.special_tokens_mask, want.special_tokens_mask) << where;
    EXPECT_EQ(got.sequence_ids(), want.sequence_ids()) << where;
    EXPECT_TRUE(got.overflowing.empty()) << where;
}

struct FirstWindowPair {
    const char* what;
    std::string a, b;
};

}  // namespace

TEST(TokenizerFirstWindow, PairsKeepWhatTheFullEncodingKeeps) {
    // Lengths on both sides of the window; both longer than the window with
    // either one the longer (an odd window gives the longer text the extra
    // token), and equally long; every kind of tokenizer.
    const std::vector<FirstWindowPair> pairs = {
        {"short, short", first_window_text(1, 0), first_window_text(1, 3)},
        {"short, long", first_window_text(1, 5), first_window_text(20000, 7)},
        {"long, short", first_window_text(20000, 11), first_window_text(1, 13)},
        {"long, longer", first_window_text(9000, 17), first_window_text(40000, 19)},
        {"longer, long", first_window_text(40000, 23), first_window_text(9000, 29)},
        {"same, same", first_window_text(30000, 31), first_window_text(30000, 31)},
        {"empty, long", "", first_window_text(20000, 37)},
    };
    for (const char* name :
         {"bert-base-uncased", "bert-base-uncased-no-post-processor", "all-mpnet-base-v2",
          "albert-unigram-constructed", "gpt2", "qwen3", "mistral-7b"}) {
        const Tokenizer base = first_window_load(name);
        // Odd and even windows (with and without special tokens) for the
        // longest-first split; one window for the others.
        const std::vector<std::tuple<size_t, TruncationStrategy, bool>> settings = {
            {16, TruncationStrategy::LongestFirst, true}, {16, TruncationStrategy::LongestFirst, false},
            {17, TruncationStrategy::LongestFirst, true}, {17, TruncationStrategy::LongestFirst, false},
            {64, TruncationStrategy::LongestFirst, true}, {16, TruncationStrategy::OnlyFirst, true},
            {16, TruncationStrategy::OnlySecond, true}};
        for (const auto& [max_length, strategy, add] : settings) {
            {
                {
                    Tokenizer head = base;
                    TruncationParams p;
                    p.max_length = max_length;
                    p.strategy = strategy;
                    ASSERT_TRUE(head.set_truncation(p).ok());
                    // A stride changes the overflowing windows only: with one the
                    // whole texts are encoded, which is what the prefixes must give.
                    Tokenizer whole = base;
                    p.stride = 1;
                    ASSERT_TRUE(whole.set_truncation(p).ok());
                    for (const auto& pair : pairs) {
                        const std::string where = std::string(name) + " max " +
                                                  std::to_string(max_length) + " strategy " +
                                                  std::to_string(static_cast<int>(strategy)) +
                                                  (add ? " +sp " : " ") + pair.what;
                        auto got = head.encode_pair_first_window(pair.a, pair.b, add);
                        auto want = whole.encode_pair_first_window(pair.a, pair.b, add);
                        // A window of one token cannot have a stride of one.
                        if (!want.ok() &&
                            want.error().to_string().find("stride") != std::string::npos)
                            continue;
                        ASSERT_EQ(got.ok(), want.ok()) << where;
                        if (!got.ok()) continue;
                        expect_same_main_part(*got, *want, where);
                        if (pair.a.size() + pair.b.size() < 3000) {
                            // The reference behaviour itself, overflowing windows and all.
                            auto full = head.encode_pair(pair.a, pair.b, add);
                            ASSERT_TRUE(full.ok()) << where;
                            expect_same_main_part(
                                *got,
                                [&] {
                                    Encoding e = *full;
                                    e.overflowing.clear();
                                    return e;
                                }(),
                                where + " (full)");
                        }
                    }
                }
            }
        }
    }
}

TEST(TokenizerFirstWindow, BatchesArePaddedAndFailuresReported) {
    Tokenizer tok = first_window_load("bert-base-uncased");
    TruncationParams t;
    t.max_length = 32;
    ASSERT_TRUE(tok.set_truncation(t).ok());
    tok.set_padding(PaddingParams{});
    const std::string long_text = first_window_text(50000, 2);
    const std::vector<std::pair<std::string_view, std::string_view>> pairs = {{"a query", long_text},
                                                                              {"short", "pair"}};
    auto got = tok.encode_pair_batch_first_window(pairs, true);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].size(), 32u);
    EXPECT_EQ((*got)[1].size(), 32u);
    EXPECT_EQ((*got)[1].attention_mask.back(), 0u);
    // Invalid UTF-8 far past the window still fails the pair, as a full
    // encoding does.
    std::string bad = first_window_text(50000, 4);
    bad.push_back('\xff');
    EXPECT_FALSE(tok.encode_pair_first_window("q", bad, true).ok());
    EXPECT_FALSE(tok.encode_pair("q", bad, true).ok());
}

TEST(TokenizerFirstWindow, CountingByWindowsMatchesEncode) {
    // Several chunks of text, plus texts where one word or one run of spaces
    // crosses the chunk edges.
    std::vector<std::string> texts = {first_window_text(100000, 1),
                                      std::string(150000, ' ') + "end",
                                      "start " + std::string(140000, 'a') + " end", ""};
    std::string mixed;
    for (int i = 0; i < 9000; ++i) mixed += i % 7 == 0 ? "\xC3\xA9t\xC3\xA9 " : "aaaaaaaaaaaaaaab";
    texts.push_back(mixed);
    for (const char* name :
         {"bert-base-uncased", "albert-unigram-constructed", "gpt2", "qwen3", "mistral-7b"}) {
        const Tokenizer tok = first_window_load(name);
        for (size_t i = 0; i < texts.size(); ++i) {
            auto n = tok.count_tokens(texts[i]);
            ASSERT_TRUE(n.ok()) << n.error().to_string();
            auto e = tok.encode(texts[i], false);
            ASSERT_TRUE(e.ok());
            EXPECT_EQ(*n, e->size()) << name << " text " << i;
        }
    }
}
