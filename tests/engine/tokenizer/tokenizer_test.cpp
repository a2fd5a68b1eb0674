// Behaviour of the tokenizer components on small fixtures written here, the
// stories260k tokenizer, bad input and batch encoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/pool.h"
#include "engine/tokenizer/decode_stream.h"
#include "engine/tokenizer/json_limits.h"
#include "engine/tokenizer/models.h"
#include "engine/tokenizer/normalizers.h"
#include "engine/tokenizer/regex.h"
#include "engine/tokenizer/tokenizer.h"
#include "engine/tokenizer/unicode.h"
#include "engine/text/utf8.h"

using nlohmann::json;
using namespace vemrix;
using namespace vemrix::tokenizer;

namespace {

// Fixture names are relative to the tokenizer directory below VEMRIX_TEST_DATA_DIR, a macro the
// build has to define before this compiles.
std::string data_path(const std::string& rel) {
    return (std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "tokenizer" / rel).string();
}

// For fixtures that are meant to load. The JSON is dumped to text first, so an in-memory fixture
// takes the same parsing route as a string from outside. ASSERT macros need a function returning
// void, hence ADD_FAILURE here. Tests that expect a refusal call from_json_string themselves
// because they need the error.
Tokenizer must_load(const json& j) {
    auto t = Tokenizer::from_json_string(j.dump());
    if (!t.ok()) ADD_FAILURE() << t.error().to_string();
    return std::move(t).value();
}

// A failed encode is recorded as a test failure and gives an empty list, so the caller's
// comparison normally fails as well. Special tokens are left out unless asked for, which keeps the
// expected lists down to what the model itself produced.
std::vector<std::string> tokens_of(const Tokenizer& t, const std::string& text, bool special = false) {
    auto e = t.encode(text, special);
    if (!e.ok()) {
        ADD_FAILURE() << e.error().to_string();
        return {};
    }
    return e->tokens;
}

// Ids follow the order of the list: the unknown token is 0 and the words count up from 1, so {"a",
// "b", "ab"} gives a=1, b=2, ab=3. Several tests compare raw ids or repeat them in a
// post-processor, so reordering a word list changes what they must expect.
json word_level(const std::vector<std::string>& words) {
    json vocab = json::object();
    vocab["[UNK]"] = 0;
    for (size_t i = 0; i < words.size(); ++i) vocab[words[i]] = i + 1;
    return {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}};
}

// A byte-level BPE over the letters a..d with the given merges.
json small_bpe(const std::vector<std::string>& merges, bool as_pairs) {
    json vocab = json::object();
    uint32_t id = 0;
    // The single symbols take ids 0 to 4, so the first merged token gets 5. The last symbol is the
    // byte-level spelling of a space.
    for (const char* c : {"a", "b", "c", "d", "Ġ"}) vocab[c] = id++;
    json m = json::array();
    for (const auto& s : merges) {
        // The cut is at the first space, so neither half may contain one: "ab c" splits into "ab"
        // and "c" and makes "abc".
        const size_t sp = s.find(' ');
        const std::string merged = s.substr(0, sp) + s.substr(sp + 1);
        // Two merges can make the same string, as "a bc" and "ab c" would. The first id is kept,
        // so ids stay consecutive and no token is renumbered.
        if (!vocab.contains(merged)) vocab[merged] = id++;
        // The merge list may be written as two-element arrays or as single strings with a space.
        // Both spellings must load to the same model.
        if (as_pairs) m.push_back({s.substr(0, sp), s.substr(sp + 1)});
        else m.push_back(s);
    }
    return {{"type", "BPE"}, {"vocab", vocab}, {"merges", m}};
}

}  // namespace

// ---- stories260k: SentencePiece-style BPE with byte fallback ----------------

TEST(TokenizerStories, PromptsMatchTheModelsGoldenIds) {
    auto tok = Tokenizer::from_file(data_path("stories260k/tokenizer.json"));
    ASSERT_TRUE(tok.ok()) << tok.error().to_string();
    // Each expected list starts with 1 because special tokens are requested and 1 is the id of
    // <s>, as checked below. The remaining ids belong to the text.
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
        {"Once upon a time", {1, 403, 407, 261, 378}},
        {"One day", {1, 385, 328}},
        {"Sara had a red ball", {1, 301, 295, 412, 381, 261, 352, 266, 268, 388}},
        {"The little dog", {1, 291, 376, 400, 428}},
    };
    for (const auto& [text, ids] : cases) {
        auto e = tok->encode(text, true);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->ids, ids) << text;
    }
    EXPECT_EQ(tok->token_to_id("<s>"), 1u);
    EXPECT_EQ(tok->id_to_token(403), "▁Once");
}

TEST(TokenizerStories, RoundTripsTextThroughByteFallback) {
    auto tok = Tokenizer::from_file(data_path("stories260k/tokenizer.json"));
    ASSERT_TRUE(tok.ok());
    // The samples mix plain words, accents, an emoji, control characters, a script without spaces
    // and runs of two and three blanks. The runs would be lost if any step collapsed whitespace.
    for (const std::string text : {"Once upon a time, there was a cat.", "Zoë ate 3 crêpes 😀 at 12:30!",
                                   "tabs\tand\nnewlines", "日本語のテキスト", "a  b   c"}) {
        // Encoding adds <s> in front, and the decode below is told to skip special tokens, so the
        // result can be compared with the bare text.
        auto e = tok->encode(text, true);
        ASSERT_TRUE(e.ok()) << text;
        // Characters outside the 512-token vocabulary become byte tokens.
        auto d = tok->decode(e->ids, true);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, text);
    }
    auto e = tok->encode("😀", false);
    ASSERT_TRUE(e.ok());
    // The word marker comes first, then the four UTF-8 bytes of the emoji, F0 9F 98 80, one token
    // each. Offsets of an encoding count characters, not bytes, so each of the four byte tokens
    // reports 0 to 1.
    EXPECT_EQ(e->tokens, (std::vector<std::string>{"▁", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}));
    // Every byte token of the emoji maps back to the whole character.
    for (size_t i = 1; i < e->size(); ++i) EXPECT_EQ(e->offsets[i], (Offsets{0, 1}));
}

// ---- models --------------------------------------------------------------------

TEST(TokenizerBpe, MergeListFormsAreEquivalentAndRankOrderWins) {
    // The position in this list is the rank. In "abcd" both "a b" (rank 0) and "b c" (rank 1)
    // apply at the start; taking rank 1 first would give a, bc, d and block "ab c".
    const std::vector<std::string> merges = {"a b", "b c", "ab c", "c d"};
    for (bool pairs : {false, true}) {
        Tokenizer t = must_load({{"model", small_bpe(merges, pairs)}});
        // "abcd": a b merges first (rank 0), then ab c, then d stays.
        EXPECT_EQ(tokens_of(t, "abcd"), (std::vector<std::string>{"abc", "d"}));
        // Here "b c" (rank 1) and "c d" (rank 3) compete for the same c. The lower rank wins and
        // leaves d alone, although "c d" does work by itself, as the next check shows.
        EXPECT_EQ(tokens_of(t, "bcd"), (std::vector<std::string>{"bc", "d"}));
        EXPECT_EQ(tokens_of(t, "cd"), (std::vector<std::string>{"cd"}));
    }
}

// Plain quadratic BPE: repeatedly merge the lowest-ranked leftmost pair.
static std::vector<std::string> naive_bpe(const std::string& word, const std::vector<std::string>& merges) {
    // One symbol per byte, so this reference is only right for ASCII words, which is what its
    // caller generates.
    std::vector<std::string> syms;
    for (char c : word) syms.emplace_back(1, c);
    for (;;) {
        size_t best_rank = SIZE_MAX, best_pos = 0;
        // Writing the bound as i + 1 keeps it correct for zero or one symbol, where size() - 1
        // could wrap around. It also guarantees that best_pos + 1 exists when the pair is joined.
        for (size_t i = 0; i + 1 < syms.size(); ++i) {
            const std::string key = syms[i] + " " + syms[i + 1];
            // Only a strictly lower rank replaces the current best, so among equal pairs the
            // leftmost stays. With the merge "a a", the word "aaa" becomes "aa", "a" and not "a",
            // "aa".
            for (size_t r = 0; r < merges.size() && r < best_rank; ++r)
                if (merges[r] == key) {
                    best_rank = r;
                    best_pos = i;
                }
        }
        // No adjacent pair is in the merge list, so the word is finished. Each earlier round
        // removed one symbol, so the loop ends after at most size - 1 merges.
        if (best_rank == SIZE_MAX) return syms;
        syms[best_pos] += syms[best_pos + 1];
        syms.erase(syms.begin() + static_cast<long>(best_pos) + 1);
    }
}

TEST(TokenizerBpe, HeapMergeLoopMatchesPlainBpeOnRandomWords) {
    // The fixed seed gives the same merges and words on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Random merges over a 4-letter alphabet, built bottom-up so every
    // merged token exists.
    std::vector<std::string> tokens = {"a", "b", "c", "d"};
    std::vector<std::string> merges;
    for (int i = 0; i < 40; ++i) {
        // Both references point into tokens, so they are valid only until the push_back at the end
        // of the iteration, which may move the storage.
        const std::string& l = tokens[rng() % tokens.size()];
        const std::string& r = tokens[rng() % tokens.size()];
        const std::string m = l + " " + r;
        // A repeated merge would have two ranks, and the length cap stops tokens from growing
        // round after round. A rejected draw still uses up its turn, so there are at most 40
        // merges.
        if (std::find(merges.begin(), merges.end(), m) != merges.end() || (l + r).size() > 8) continue;
        merges.push_back(m);
        tokens.push_back(l + r);
    }
    json vocab = json::object();
    // Different merges can build the same string, such as a + ab and aa + b. The later index then
    // overwrites the earlier one and leaves an unused id, which does not matter here because token
    // strings are compared, not ids.
    for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
    Tokenizer t = must_load({{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}});
    for (int n = 0; n < 300; ++n) {
        std::string w;
        // The first 290 words have 1 to 24 letters and the last ten have 1 to 3000.
        const size_t len = 1 + rng() % (n < 290 ? 24 : 3000);  // a few long words too
        for (size_t k = 0; k < len; ++k) w.push_back("abcd"[rng() % 4]);
        EXPECT_EQ(tokens_of(t, w), naive_bpe(w, merges)) << w.substr(0, 60);
        // The second pass is served by the cache and must agree.
        EXPECT_EQ(tokens_of(t, w), naive_bpe(w, merges));
    }
}

TEST(TokenizerBpe, IgnoreMergesAndAffixes) {
    // The only merge is "a b", so merging alone would turn "abb" into ab, b. Getting "abb" back
    // shows that the whole word was looked up before any merge was tried.
    json vocab = {{"a", 0}, {"b", 1}, {"ab", 2}, {"abb", 3}, {"##b", 4}, {"a##b", 5}};
    Tokenizer direct = must_load(
        {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({"a b"})}, {"ignore_merges", true}}}});
    EXPECT_EQ(tokens_of(direct, "abb"), (std::vector<std::string>{"abb"}));  // whole word in the vocabulary
    // The first letter of "ab" stays "a", while the last one carries both affixes as "##b</w>".
    // Joining them drops the inner prefix, so the result looked up is "ab</w>" and not "a##b</w>".
    json v2 = {{"a", 0}, {"##b", 1}, {"ab", 2}, {"b</w>", 3}, {"##b</w>", 4}, {"ab</w>", 5}};
    Tokenizer prefixed = must_load({{"model",
                                     {{"type", "BPE"},
                                      {"vocab", v2},
                                      {"merges", json::array({json::array({"a", "##b</w>"})})},
                                      {"continuing_subword_prefix", "##"},
                                      {"end_of_word_suffix", "</w>"}}}});
    EXPECT_EQ(tokens_of(prefixed, "ab"), (std::vector<std::string>{"ab</w>"}));
}

// Merges are resolved in pieces side by side: a long list with faults far
// apart still names the first fault in rank order, with the same text as a
// one-by-one reading.
TEST(TokenizerBpe, LongMergeListsNameTheirFirstFaultInRankOrder) {
    // Letters, all pairs and 10,000 merges "x" + "yz" -> "xyz".
    auto build = [](size_t drop_merged_at, size_t bad_left_at, size_t bad_right_at) {
        // The letters take 26 ids and the pairs 676. The pair merges have ranks 0 to 675, so the
        // 10,000 three-letter merges run from rank 676 to 10675, and the fault positions used
        // below all fall in that second range.
        json vocab = json::object();
        json merges = json::array();
        uint32_t id = 0;
        std::vector<std::string> letters;
        for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
        for (const auto& l : letters) vocab[l] = id++;
        for (const auto& a : letters)
            for (const auto& b : letters) {
                vocab[a + b] = id++;
                merges.push_back(a + " " + b);
            }
        for (size_t k = 0; merges.size() < 10676; ++k) {
            // The digits of k in base 26 pick the three letters, lowest digit first: k = 27 gives
            // x = b and yz = ba. Since 10,000 is less than 26 * 26 * 26 = 17,576, no three-letter
            // token repeats.
            const std::string x = letters[k % 26], yz = letters[(k / 26) % 26] + letters[(k / 676) % 26];
            const size_t rank = merges.size();
            // Leaving the token out gives a merge whose two halves exist but whose result has no
            // id. This is a different fault from the unknown halves made below.
            if (rank != drop_merged_at) vocab[x + yz] = id++;
            // The vocabulary holds only lowercase strings, so "Q" is certain to be an unknown
            // half.
            if (rank == bad_left_at) merges.push_back("Q " + yz);
            else if (rank == bad_right_at) merges.push_back(x + " Q");
            else merges.push_back(x + " " + yz);
        }
        return json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}.dump();
    };
    // No merge can have this rank, so passing it switches that fault off.
    const size_t none = SIZE_MAX;
    // Each case plants two faults far apart, and the message must name the one with the lower
    // rank. The kinds swap places between cases, so a loader that checked one kind of fault for
    // the whole list before the other would name the wrong merge.
    const std::vector<std::tuple<size_t, size_t, size_t, std::string>> cases = {
        {9000, 10000, none, "merge 9000 makes \""},
        {10000, 9000, none, "merge 9000 refers to \"Q\""},
        {none, 10000, 9500, "merge 9500 refers to \"Q\""},
        {none, 9000, 700, "merge 700 refers to \"Q\""},
    };
    for (const auto& [drop, left, right, text] : cases) {
        auto t = Tokenizer::from_json_string(build(drop, left, right));
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_NE(t.error().to_string().find(text), std::string::npos) << t.error().to_string();
    }
    auto fine = Tokenizer::from_json_string(build(none, none, none));
    ASSERT_TRUE(fine.ok()) << fine.error().to_string();
    // "a b" has rank 1 and "b c" rank 28, so ab is formed first. The three-letter merges all have
    // the form x + yz, so nothing joins ab with c, even though "abc" is in the vocabulary.
    EXPECT_EQ(tokens_of(*fine, "abc"), (std::vector<std::string>{"ab", "c"}));  // (a, b) ranks first
}

TEST(TokenizerWordPiece, GreedyLongestMatchAndUnknownWords) {
    json vocab = {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}, {"aff", 4}, {"##a", 5}};
    // The model object has no "type", so the loader has to recognise the kind of model from its
    // other fields.
    Tokenizer t = must_load({{"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                             {"model", {{"vocab", vocab}, {"unk_token", "[UNK]"}, {"max_input_chars_per_word", 9}}}});
    // "unaffable" has exactly 9 characters, so the limit is inclusive. After "un" both "##a" and
    // "##aff" fit and the longer one must be taken; "##able" then covers the rest.
    EXPECT_EQ(tokens_of(t, "unaffable aff"), (std::vector<std::string>{"un", "##aff", "##able", "aff"}));
    // "un" matches but nothing continues with x. The whole word then becomes one unknown token and
    // the part already matched is dropped.
    EXPECT_EQ(tokens_of(t, "unx"), (std::vector<std::string>{"[UNK]"}));
    // The pieces un, ##aff, ##able, ##aff would cover this word, so only the length limit can make
    // it unknown.
    EXPECT_EQ(tokens_of(t, "unaffableaff"), (std::vector<std::string>{"[UNK]"}));  // over 9 characters
}

TEST(TokenizerUnigram, ViterbiPicksBestScoreAndFusesUnknowns) {
    // The position in the array is the id: <unk> 0, a 1, b 2, ab 3, abc 4, c 5. The scores of a
    // path are added and the highest total wins: ab + c gives -6, a + b + c gives -7, and abc
    // alone has -10.
    json vocab = json::array({json::array({"<unk>", 0.0}), json::array({"a", -2.0}), json::array({"b", -2.0}),
                              json::array({"ab", -3.0}), json::array({"abc", -10.0}), json::array({"c", -3.0})});
    Tokenizer t = must_load({{"model", {{"type", "Unigram"}, {"vocab", vocab}, {"unk_id", 0}}}});
    EXPECT_EQ(tokens_of(t, "abc"), (std::vector<std::string>{"ab", "c"}));  // -6 beats -10 and -7
    auto e = t.encode("axyb", false);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->ids, (std::vector<uint32_t>{1, 0, 2}));  // "xy" fused into one unknown
    // The fused token covers both unknown characters, from 1 up to but not including 3.
    EXPECT_EQ(e->offsets[1], (Offsets{1, 3}));
}

// ---- normalizers and pre-tokenizers ---------------------------------------------

TEST(TokenizerNormalizers, UnicodeFormsKeepOffsetsOnTheOriginal) {
    struct Case {
        const char* type;
        std::string in, out;
    };
    // The pairs cover output longer than, shorter than and equal to the input, so alignments
    // cannot just be copied. In the last expected string the literal is cut before "b" because b
    // is a hex digit and would otherwise be read as part of the escape.
    const std::vector<Case> cases = {
        {"NFD", "é", "e\xCC\x81"},  {"NFC", "e\xCC\x81", "é"},   {"NFKC", "ﬁ", "fi"},
        {"NFKD", "①", "1"},         {"NFC", "한", "한"},         {"Lowercase", "ÀİB", "ài\xCC\x87" "b"},
    };
    for (const auto& c : cases) {
        auto n = normalizer_from_json(json{{"type", c.type}}, "n");
        ASSERT_TRUE(n.ok());
        // The neighbours x and y show whether positions after the changed part are still right.
        // For "é", two bytes long, y must map to bytes 3 to 4 of the original however long the
        // normalised text is. Alignments count bytes, unlike the offsets of an encoding.
        NormalizedString s("x" + c.in + "y");
        (*n)->normalize(s);
        EXPECT_EQ(s.get(), "x" + c.out + "y") << c.type;
        // The last byte still maps to the last original character.
        EXPECT_EQ(s.alignments().back(), (Align{static_cast<uint32_t>(1 + c.in.size()), static_cast<uint32_t>(2 + c.in.size())})) << c.type;
    }
}

// The rewriter is handed a change list piece by piece (kept runs copied in
// bulk, marks adjusted after the fact, removals at the start that no entry
// absorbs); it must give what transform() gives with the whole list, text
// and alignments, also on a string whose alignments no longer follow its
// bytes one for one.
TEST(TokenizerNormalizedString, RewriterMatchesTransformWithTheWholeList) {
    // Characters of one to four bytes, plus a letter followed by a combining mark, which is two
    // characters in one entry.
    const std::vector<std::string> alphabet = {"a", "b", " ", "é", "\xE2\x96\x81", "\xF0\x9F\x98\x80", "e\xCC\x81"};
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        NormalizedString base(text);
        // In about half the rounds the spaces are filtered out first. The alignments of the
        // remaining text then have gaps, so code that used byte positions in place of alignments
        // would fail.
        if (rng() % 2 == 0) base.filter([](char32_t c) { return c != ' '; });
        // t is the text before rewriting. expected and got are separate copies of base, so
        // positions in t stay valid while the rewriter works on got.
        const std::string& t = base.get();
        // Each entry is a character and a change count: 0 takes the place of one old character, 1
        // is inserted without using one up, and each removal after an entry lowers its count by
        // one. An inserted z followed by a removal ends at 1 - 1 = 0, the same as z replacing the
        // removed character.
        std::vector<std::pair<char32_t, int>> list;
        NormalizedString expected = base, got = base;
        NormalizedString::Rewriter r(got);
        size_t pos = 0;
        const size_t skip = rng() % 3;
        // skip can be larger than the number of characters, in which case the walk stops at the
        // end of the text. The rewriter and transform() are both given the full count and must
        // agree on this too.
        for (size_t k = 0; k < skip && pos < t.size(); ++k) {
            size_t i = pos;
            utf8_next(t, i);
            pos = i;
        }
        r.skip_leading(skip);
        while (pos < t.size()) {
            size_t next = pos;
            const char32_t c = utf8_next(t, next);
            switch (rng() % 4) {
                case 0:  // kept as it is
                    list.emplace_back(c, 0);
                    r.keep(pos, next);
                    break;
                case 1: {  // replaced by one to three characters, the extra ones inserted
                    const size_t n = 1 + rng() % 3;
                    // Only the first new character takes the place of the old one. The second and
                    // third are marked as inserted, so they use up no further character of the
                    // text.
                    for (size_t k = 0; k < n; ++k) {
                        const char32_t nc = k % 2 == 0 ? U'x' : U'\u00E8';
                        list.emplace_back(nc, k == 0 ? 0 : 1);
                        r.change(nc, k == 0 ? 0 : 1);
                    }
                    break;
                }
                case 2:  // removed, charged to the last entry
                    // At the very start there is no entry to charge, so the removal does not
                    // appear in the list, while the rewriter is still told about it. The two must
                    // agree in that case as well.
                    if (!list.empty()) list.back().second -= 1;
                    r.adjust_last(-1);
                    break;
                default:  // kept with a character inserted after it
                    list.emplace_back(c, 0);
                    r.keep(pos, next);
                    list.emplace_back(U'z', 1);
                    r.change(U'z', 1);
                    break;
            }
            pos = next;
        }
        // got is compared only after finish(), when the rewriter has been told that no more pieces
        // follow.
        r.finish();
        expected.transform(list, skip);
        // The round number is printed because the seed is fixed, so the failing round can be found
        // again.
        ASSERT_EQ(got.get(), expected.get()) << "round " << round;
        ASSERT_EQ(got.alignments(), expected.alignments()) << "round " << round;
    }
}

TEST(TokenizerPreTokenizers, SplitBehaviours) {
    // All cases split "a-b--c". The double dash tells the behaviours apart: when merging with the
    // previous piece the second dash has nothing left to join and stands alone, when merging with
    // the next it is the first one, and only Contiguous joins the two.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Removed", {"a", "b", "c"}},
        {"Isolated", {"a", "-", "b", "-", "-", "c"}},
        {"MergedWithPrevious", {"a-", "b-", "-", "c"}},
        {"MergedWithNext", {"a", "-b", "-", "-c"}},
        {"Contiguous", {"a", "-", "b", "--", "c"}},
    };
    for (const auto& [behavior, expected] : cases) {
        json pre = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", false}};
        // The vocabulary holds the pieces of all five behaviours, so a wrong split shows up as the
        // wrong words and not just as unknown tokens.
        json vocab = word_level({"a", "b", "c", "-", "--", "a-", "b-", "-b", "-c"});
        Tokenizer t = must_load({{"pre_tokenizer", pre}, {"model", vocab}});
        EXPECT_EQ(tokens_of(t, "a-b--c"), expected) << behavior;
    }
}

TEST(TokenizerPreTokenizers, WhitespaceDigitsPunctuation) {
    json vocab = word_level({"hi", "!?", "12", "1", "2", "3", ",", "x"});
    Tokenizer ws = must_load({{"pre_tokenizer", {{"type", "Whitespace"}}}, {"model", vocab}});
    // The split falls between word characters and the rest as well as at blanks, so "!?" is cut
    // off from "hi" but stays one piece.
    EXPECT_EQ(tokens_of(ws, "hi!? 12"), (std::vector<std::string>{"hi", "!?", "12"}));
    Tokenizer digits = must_load(
        {{"pre_tokenizer", {{"type", "Digits"}, {"individual_digits", true}}}, {"model", vocab}});
    // "12" is in the vocabulary too, so keeping the digits together would produce that token and
    // fail here.
    EXPECT_EQ(tokens_of(digits, "x12"), (std::vector<std::string>{"x", "1", "2"}));
    Tokenizer punct = must_load({{"pre_tokenizer", {{"type", "Punctuation"}}}, {"model", vocab}});
    EXPECT_EQ(tokens_of(punct, "x,x"), (std::vector<std::string>{"x", ",", "x"}));
}

// ---- added tokens ------------------------------------------------------------------

TEST(TokenizerAddedTokens, StripSingleWordAndNormalizedFlags) {
    // These are model ids a=1, b=2, ab=3. The added "ab" below has id 11, so the id tells whether
    // the added token or the model matched.
    json vocab = word_level({"a", "b", "ab"});
    // The flags are, in order, single_word, lstrip, rstrip and normalized. Special is set to the
    // opposite of normalized, so here only "<M>" is special and it is searched for in the raw
    // text.
    auto added = [](const std::string& content, int id, bool single, bool l, bool r, bool norm) {
        return json{{"id", id},     {"content", content}, {"single_word", single}, {"lstrip", l},
                    {"rstrip", r}, {"normalized", norm}, {"special", !norm}};
    };
    json base = {{"normalizer", {{"type", "Lowercase"}}},
                 {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                 {"model", vocab}};
    base["added_tokens"] = json::array({added("<M>", 10, false, true, true, false), added("ab", 11, true, false, false, true),
                                        added("<x>", 12, false, false, false, true)});
    Tokenizer t = must_load(base);
    auto e = t.encode("a  <M>  b", false);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->ids, (std::vector<uint32_t>{1, 10, 2}));
    // Two spaces, three characters of content and two more spaces make 7, hence 1 to 8.
    EXPECT_EQ(e->offsets[1], (Offsets{1, 8}));  // the stripped spaces belong to the token
    EXPECT_EQ(e->tokens[1], "  <M>  ");           // and so they do to its string
    // With a post-processor that trims offsets (all-mpnet-base-v2's "<mask>",
    // lstrip): the string keeps the absorbed space, the offsets do not.
    auto mpnet = Tokenizer::from_file(data_path("golden/tokenizers/all-mpnet-base-v2/tokenizer.json"));
    ASSERT_TRUE(mpnet.ok()) << mpnet.error().to_string();
    auto m = mpnet->encode("Hello <mask>!", false);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->tokens, (std::vector<std::string>{"hello", " <mask>", "!"}));
    EXPECT_EQ(m->offsets, (std::vector<Offsets>{{0, 5}, {6, 12}, {12, 13}}));
    // single_word: "ab" inside "aab" is not a match, alone it is.
    EXPECT_EQ(t.encode("ab aab", false)->ids[0], 11u);
    // Since the added token does not match inside "aab", the whole word goes to the model, which
    // does not know it and answers with id 0.
    EXPECT_EQ(t.encode("ab aab", false)->ids[1], 0u);
    // normalized: "<X>" lowercases to the added "<x>"; the raw "<m>" does not match "<M>".
    EXPECT_EQ(t.encode("<X>", false)->ids, (std::vector<uint32_t>{12}));
    EXPECT_EQ(t.encode("<m>", false)->ids, (std::vector<uint32_t>{0}));
    // Special tokens are skipped on request only.
    EXPECT_EQ(*t.decode(std::vector<uint32_t>{1, 10, 2}, true), "a b");
    // An id carries only the token's content, so the spaces absorbed during encoding do not come
    // back. The blanks seen here are those placed between tokens when no decoder is configured.
    EXPECT_EQ(*t.decode(std::vector<uint32_t>{1, 10, 2}, false), "a <M> b");
}

// ---- decoders --------------------------------------------------------------------

TEST(TokenizerDecoders, TableOfDecoders) {
    struct Case {
        json decoder;
        std::vector<std::string> tokens;
        std::string text;
    };
    // In the WordPiece row, cleanup closes the gap before the full stop but leaves the spaced
    // apostrophe. In the ByteFallback row, three byte tokens form one euro sign, while the lone FF
    // cannot be UTF-8 and becomes U+FFFD. Metaspace drops the marker at the start; the plain
    // Replace row keeps it as a space.
    const std::vector<Case> cases = {
        {{{"type", "BPEDecoder"}, {"suffix", "</w>"}}, {"hel", "lo</w>", "you</w>"}, "hello you"},
        {{{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}, {"do", "##n", "'", "t", "."}, "don ' t."},
        {{{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}}, {"▁hi", "▁there"}, "hi there"},
        {{{"type", "ByteFallback"}}, {"<0xE2>", "<0x82>", "<0xAC>", "x", "<0xFF>"}, "€x\xEF\xBF\xBD"},
        {{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 1}}, {"  a  "}, " a "},
        {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}}, {"▁a▁b"}, " a b"},
        {{{"type", "ByteLevel"}}, {"Ġhi", "Ċ", "\xC3\xA2\xC4\xA4\xC2\xAC"}, " hi\n€"},
    };
    for (const auto& c : cases) {
        json vocab = json::object();
        std::vector<uint32_t> ids;
        for (const auto& tok : c.tokens) {
            // The right side of an assignment is evaluated first since C++17, so a new token gets
            // the size before it is inserted: 0, then 1, then 2. Repeated tokens keep their id.
            if (!vocab.contains(tok)) vocab[tok] = vocab.size();
            ids.push_back(vocab[tok].get<uint32_t>());
        }
        // The text is only decoded here, so the unknown token plays no part in the result. The
        // first token is named simply because it is in the vocabulary.
        Tokenizer t = must_load({{"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", c.tokens[0]}}},
                                 {"decoder", c.decoder}});
        auto d = t.decode(ids, true);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, c.text) << c.decoder.dump();
    }
}

// ---- bad input ---------------------------------------------------------------------

TEST(TokenizerErrors, MalformedFilesNameTheField) {
    const json ok_model = word_level({"a"});
    // Each pair is a tokenizer file and a fragment its error must contain, mostly the path of the
    // offending field. Where the fault is inside a list the path carries the index, as in
    // "normalizer.normalizers[0].type".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{not json", "not valid JSON"},
        {"[]", "(root)"},
        {json{{"normalizer", nullptr}}.dump(), "model"},
        {json{{"model", {{"type", "Magic"}, {"vocab", json::object()}}}}.dump(), "model.type"},
        {json{{"model", {{"type", "BPE"}, {"vocab", {{"a", -1}}}, {"merges", json::array()}}}}.dump(), "model.vocab"},
        // One huge id among few tokens: refused, not a dense table of 2^31 entries.
        {json{{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 2000000000}}}, {"merges", json::array()}}}}.dump(),
         "ids leave too large a gap"},
        {json{{"model", {{"type", "WordPiece"}, {"vocab", {{"[UNK]", 0}, {"b", 1u << 21}}}, {"unk_token", "[UNK]"}}}}.dump(),
         "model.vocab"},
        {json{{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", json::array({"a"})}}}}.dump(),
         "model.merges[0]"},
        {json{{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", json::array({"a b"})}}}}.dump(),
         "model.merges"},
        {json{{"model", ok_model}, {"normalizer", {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "Nope"}}})}}}}
             .dump(),
         "normalizer.normalizers[0].type"},
        {json{{"model", ok_model}, {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}}}}
             .dump(),
         "pre_tokenizer.pattern.Regex"},
        {json{{"model", ok_model}, {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}}}}
             .dump(),
         "pre_tokenizer.behavior"},
        {json{{"model", ok_model}, {"decoder", {{"type", "Strip"}, {"content", "ab"}}}}.dump(), "decoder.content"},
        {json{{"model", ok_model}, {"added_tokens", json::array({{{"id", 1}}})}}.dump(), "added_tokens[0].content"},
        {json{{"model", ok_model},
              {"post_processor", {{"type", "TemplateProcessing"}, {"single", "[CLS] $A"}, {"special_tokens", json::object()}}}}
             .dump(),
         "post_processor.special_tokens"},
        {json{{"model", {{"type", "Unigram"}, {"vocab", json::array({json::array({"a", -1.0})})}, {"unk_id", 5}}}}.dump(),
         "model"},
        {json{{"model", ok_model}, {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}}}.dump(),
         "normalizer.precompiled_charsmap"},
    };
    for (const auto& [text, field] : cases) {
        auto t = Tokenizer::from_json_string(text);
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_NE(t.error().to_string().find(field), std::string::npos) << t.error().to_string();
    }
    // Files that are not there or not files.
    EXPECT_FALSE(Tokenizer::from_file(data_path("no-such-file.json")).ok());
    // This path exists but is a directory, so opening it must give an error too.
    EXPECT_FALSE(Tokenizer::from_file(data_path("stories260k")).ok());
    // Deeply nested sequences are refused instead of exhausting the stack.
    json deep = {{"type", "Lowercase"}};
    // Each round wraps the value in one object and one array, so 200 rounds add 400 levels of
    // JSON.
    for (int i = 0; i < 200; ++i) deep = {{"type", "Sequence"}, {"normalizers", json::array({deep})}};
    auto t = Tokenizer::from_json_string(json{{"model", ok_model}, {"normalizer", deep}}.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().to_string().find("nested too deeply"), std::string::npos);
    // Nesting is refused while the text is scanned, before any tree is built.
    std::string brackets(1 << 20, '[');
    // The million brackets are left unclosed, so the text is not valid JSON either. The message
    // below must still be the one about depth.
    brackets = "{\"model\":" + brackets;
    auto nested = Tokenizer::from_json_string(brackets);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().to_string(),
              "tokenizer.json is nested too deeply: more than 128 levels of arrays and objects");
    // The outer object and 100 arrays make 101 levels, which is under the limit of 128. The file
    // therefore gets past the depth check and is refused because the model is not an object.
    EXPECT_TRUE(Tokenizer::from_json_string("{\"model\":" + std::string(100, '[') + std::string(100, ']') + "}")
                    .error()
                    .to_string()
                    .find("model") != std::string::npos);
    // A shape whose tree would take many times the file (arrays of nested
    // empty arrays) is refused before parsing; so is an array at the root.
    std::string heavy = "{\"model\":[";
    while (heavy.size() < (12u << 20)) heavy += std::string(100, '[') + std::string(100, ']') + ",";
    // The loop leaves a trailing comma, and the final 0 gives it a value to precede. The text is
    // then well formed, so only its shape can be the reason for the refusal.
    heavy += "0]}";
    auto refused = Tokenizer::from_json_string(heavy);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("more than 24 times the file's"), std::string::npos)
        << refused.error().to_string();
    // The same text is measured directly, which ties the refusal to the estimate. If the estimate
    // changed, this line would show it apart from the loader's message.
    EXPECT_GT(measure_json_shape(heavy).estimated_bytes, 24 * heavy.size());
    // The worst real shape, merge pairs of one-letter tokens, stays well within.
    json vocab = json::object(), merges = json::array();
    // As above, the size is read before the insertion, so the letters get ids 0 to 25 and the
    // two-letter tokens continue from 26 without a gap.
    for (char a = 'a'; a <= 'z'; ++a) vocab[std::string(1, a)] = vocab.size();
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            vocab[std::string{a, b}] = vocab.size();
            merges.push_back({std::string(1, a), std::string(1, b)});
        }
    const std::string pairs = json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}.dump();
    // The bound of 18 is deliberately tighter than the limit of 24 times the file size, so a
    // growing estimate fails here before real files start to be refused.
    EXPECT_LT(measure_json_shape(pairs).estimated_bytes, 18 * pairs.size());
    EXPECT_TRUE(Tokenizer::from_json_string(pairs).ok());
    // This text starts with blanks, is nested far beyond 128 levels and is not closed. Expecting
    // "(root)" means the root is looked at first, after skipping the blanks.
    auto root_array = Tokenizer::from_json_string("  [" + std::string(1000, '[') + "]");
    ASSERT_FALSE(root_array.ok());
    EXPECT_NE(root_array.error().to_string().find("(root)"), std::string::npos);
    // Out-of-range numbers in a template string are an error, not an exception.
    auto big = Tokenizer::from_json_string(
        json{{"model", ok_model},
             {"post_processor", {{"type", "TemplateProcessing"}, {"single", "$A:99999999999999999999999"}}}}
            .dump());
    EXPECT_FALSE(big.ok());
}

TEST(TokenizerErrors, InvalidUtf8TextIsAnError) {
    auto tok = Tokenizer::from_file(data_path("stories260k/tokenizer.json"));
    ASSERT_TRUE(tok.ok());
    // In order: a sequence cut off after its first byte, an encoded surrogate, a lead byte for a
    // five-byte form, an overlong spelling of a slash, and a value just above U+10FFFF. A check
    // that only counted continuation bytes would let the surrogate and the last one through.
    for (const std::string& bad : {std::string("ab\xC3"), std::string("\xED\xA0\x80"), std::string("\xF8\x88\x80\x80"),
                                  std::string("x\xC0\xAFy"), std::string("\xF4\x90\x80\x80")}) {
        auto e = tok->encode(bad, true);
        ASSERT_FALSE(e.ok());
        EXPECT_NE(e.error().to_string().find("UTF-8"), std::string::npos);
    }
    // Broken precompiled maps are checked when loaded and when walked.
    auto t = Tokenizer::from_json_string(
        json{{"model", word_level({"a"})}, {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "/////w=="}}}}
            .dump());
    EXPECT_FALSE(t.ok());
}

TEST(TokenizerTruncation, StrideMustFitAndTooShortSequencesFail) {
    auto tok = Tokenizer::from_file(data_path("golden/tokenizers/bert-base-uncased/tokenizer.json"));
    ASSERT_TRUE(tok.ok());
    TruncationParams p;
    p.max_length = 6;
    p.stride = 4;  // 6 - 2 special tokens leaves 4: no room for any new token per window
    EXPECT_FALSE(tok->set_truncation(p).ok());
    // An encoding describes token i by entry i of each of these vectors, so one built by hand must
    // give them all the same length.
    Encoding e;
    e.ids = {1, 2, 3};
    e.type_ids = e.special_tokens_mask = e.attention_mask = {0, 0, 0};
    e.tokens = {"a", "b", "c"};
    e.words.assign(3, std::nullopt);
    e.offsets.assign(3, Offsets{0, 0});
    // With a window of 2 and an overlap of 2, each window would start 2 - 2 = 0 tokens after the
    // last one and the loop could not advance.
    EXPECT_FALSE(e.truncate(2, 2, Direction::Right).ok());  // stride >= max_len is refused, not a crash
    p.stride = 0;
    p.max_length = 4;
    p.strategy = TruncationStrategy::OnlySecond;
    // The strategy itself is accepted. Whether there is a second sequence is only known per call,
    // so the error comes from encode(): three words do not fit in the two places left beside the
    // special tokens, and there is nothing that may be shortened.
    ASSERT_TRUE(tok->set_truncation(p).ok());
    EXPECT_FALSE(tok->encode("hello there world", true).ok());  // no second sequence
    // A limit smaller than the special tokens leaves none of the text.
    p.strategy = TruncationStrategy::LongestFirst;
    p.max_length = 1;
    ASSERT_TRUE(tok->set_truncation(p).ok());
    auto r = tok->encode("hello there", true);
    ASSERT_TRUE(r.ok());
    // The result has two tokens although the limit is 1: the text is cut to nothing, but the
    // special tokens stay.
    EXPECT_EQ(r->tokens, (std::vector<std::string>{"[CLS]", "[SEP]"}));
}

// ---- batches -----------------------------------------------------------------------

TEST(TokenizerBatch, ParallelBatchKeepsOrderAndPadsToLongest) {
    auto tok = Tokenizer::from_file(data_path("golden/tokenizers/qwen3/tokenizer.json"));
    ASSERT_TRUE(tok.ok());
    std::vector<std::string> texts;
    // The number of exclamation marks cycles from 0 to 6, so the lengths differ and padding has
    // something to do.
    for (int i = 0; i < 64; ++i) texts.push_back("text number " + std::to_string(i) + std::string(i % 7, '!'));
    PaddingParams pad;
    pad.pad_id = 151643;
    pad.pad_token = "<|endoftext|>";
    tok->set_padding(pad);
    // The same batch is encoded on one thread and on eight. Comparing the results index by index
    // catches both lost order and work that depends on how the batch was divided.
    auto one = pool::with_threads(1, [&] { return tok->encode_batch(texts, true); });
    auto many = pool::with_threads(8, [&] { return tok->encode_batch(texts, true); });
    ASSERT_TRUE(one.ok() && many.ok());
    size_t longest = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        // A batch of one needs no filling up, so this size is the real token count, from which the
        // longest text is found.
        auto single = tok->encode(texts[i], true);
        ASSERT_TRUE(single.ok());
        longest = std::max(longest, single->size());
        EXPECT_EQ((*one)[i].ids, (*many)[i].ids);
        const auto& b = (*many)[i];
        // Only the front part of the padded encoding is compared, which also fixes that padding
        // goes to the right by default.
        EXPECT_TRUE(std::equal(single->ids.begin(), single->ids.end(), b.ids.begin())) << i;
        // Ones in the attention mask mark real tokens, so their count must equal the length
        // without padding.
        EXPECT_EQ(std::count(b.attention_mask.begin(), b.attention_mask.end(), 1u), static_cast<long>(single->size()));
    }
    for (const auto& e : *many) EXPECT_EQ(e.size(), longest);
    // One bad text fails the whole batch.
    texts[10] = "bad \xFF";
    EXPECT_FALSE(tok->encode_batch(texts, true).ok());
}

// ---- more normalizers, Metaspace schemes, post-processors, padding --------------------

TEST(TokenizerNormalizers, ReplaceStripPrependKeepOffsets) {
    json vocab = word_level({"_hi", "_there", "hi", "there", "_", "x"});
    // The steps run in this order: Strip leaves "hi \t\n there", the regex makes it "hi there",
    // Prepend gives "_hi there" and the last Replace "_hi_there". MergedWithNext then cuts before
    // each underscore.
    json norm = {{"type", "Sequence"},
                 {"normalizers",
                  {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
                   {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
                   {{"type", "Prepend"}, {"prepend", "_"}},
                   {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "_"}}}}};
    Tokenizer t = must_load({{"normalizer", norm},
                             {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "_"}}}, {"behavior", "MergedWithNext"}}},
                             {"model", vocab}});
    auto e = t.encode("  hi \t\n there ", false);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->tokens, (std::vector<std::string>{"_hi", "_there"}));
    // "_" stands for the first kept character and for the last removed space.
    EXPECT_EQ(e->offsets, (std::vector<Offsets>{{2, 4}, {7, 13}}));
}

TEST(TokenizerPreTokenizers, MetaspacePrependSchemes) {
    // Both the marked and the unmarked forms are words, so a wrong prepend or split gives a
    // different known token and not just [UNK].
    json vocab = word_level({"▁a", "▁b", "a", "b", "▁a▁b", "a▁b"});
    auto run = [&](const std::string& scheme, bool split, const std::string& text) {
        json pre = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}, {"split", split}};
        Tokenizer t = must_load({{"pre_tokenizer", pre}, {"model", vocab}});
        return tokens_of(t, text);
    };
    EXPECT_EQ(run("always", true, "a b"), (std::vector<std::string>{"▁a", "▁b"}));
    EXPECT_EQ(run("never", true, "a b"), (std::vector<std::string>{"a", "▁b"}));
    EXPECT_EQ(run("always", false, "a b"), (std::vector<std::string>{"▁a▁b"}));
    EXPECT_EQ(run("never", false, "a b"), (std::vector<std::string>{"a▁b"}));
    // "first" only prepends at the start of the text, not after an added token.
    json pre = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}};
    json j = {{"pre_tokenizer", pre}, {"model", vocab}};
    j["added_tokens"] = json::array({{{"id", 20}, {"content", "<s>"}, {"special", true}}});
    Tokenizer t = must_load(j);
    // The added token cuts the text into "a" and "b", which are pre-tokenized separately. The
    // second piece does not start at the beginning of the text, so it must come out as "b" and not
    // "▁b".
    EXPECT_EQ(tokens_of(t, "a<s>b"), (std::vector<std::string>{"▁a", "<s>", "b"}));
}

TEST(TokenizerPostProcessors, PairsGetTypeIdsSequenceIdsAndSpecialMasks) {
    // This order gives [CLS] id 3 and [SEP] id 4. The processors below repeat those ids by hand,
    // so the list and the cases must be changed together.
    json vocab = word_level({"a", "b", "[CLS]", "[SEP]"});
    struct Case {
        json processor;
        std::vector<std::string> tokens;
        std::vector<uint32_t> type_ids;
    };
    // The same pair goes through each processor. Bert and the template give the second text and
    // its separator type 1, Roberta doubles the middle separator and uses type 0 throughout, and
    // ByteLevel inside a Sequence adds no tokens.
    const std::vector<Case> cases = {
        {{{"type", "BertProcessing"}, {"sep", {"[SEP]", 4}}, {"cls", {"[CLS]", 3}}},
         {"[CLS]", "a", "[SEP]", "b", "[SEP]"},
         {0, 0, 0, 1, 1}},
        {{{"type", "RobertaProcessing"}, {"sep", {"[SEP]", 4}}, {"cls", {"[CLS]", 3}}},
         {"[CLS]", "a", "[SEP]", "[SEP]", "b", "[SEP]"},
         {0, 0, 0, 0, 0, 0}},
        {{{"type", "TemplateProcessing"},
          {"single", "[CLS] $A [SEP]"},
          {"pair", "[CLS] $A [SEP] $B:1 [SEP]:1"},
          {"special_tokens",
           {{"[CLS]", {{"id", "[CLS]"}, {"ids", {3}}, {"tokens", {"[CLS]"}}}},
            {"[SEP]", {{"id", "[SEP]"}, {"ids", {4}}, {"tokens", {"[SEP]"}}}}}}},
         {"[CLS]", "a", "[SEP]", "b", "[SEP]"},
         {0, 0, 0, 1, 1}},
        {{{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}, {"trim_offsets", false}}}}}, {"a", "b"}, {0, 1}},
    };
    for (const auto& c : cases) {
        Tokenizer t = must_load({{"model", vocab}, {"post_processor", c.processor}});
        auto e = t.encode_pair("a", "b", true);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->tokens, c.tokens) << c.processor.dump();
        EXPECT_EQ(e->type_ids, c.type_ids) << c.processor.dump();
        const auto seq = e->sequence_ids();
        for (size_t i = 0; i < e->size(); ++i) {
            // Works because the texts are just "a" and "b", so only the special tokens begin with
            // a bracket.
            const bool special = e->tokens[i][0] == '[';
            EXPECT_EQ(e->special_tokens_mask[i], special ? 1u : 0u);
            // A special token comes from neither text, so it has no sequence number, even where
            // its type id is 1.
            if (special) EXPECT_FALSE(seq[i].has_value());
            else EXPECT_EQ(seq[i], e->tokens[i] == "a" ? 0u : 1u);
        }
        // Without special tokens only the texts remain.
        EXPECT_EQ(t.encode_pair("a", "b", false)->tokens, (std::vector<std::string>{"a", "b"}));
    }
}

TEST(TokenizerPadding, LeftAndMultipleOf) {
    Tokenizer t = must_load({{"pre_tokenizer", {{"type", "WhitespaceSplit"}}}, {"model", word_level({"a", "b"})}});
    PaddingParams p;
    p.direction = Direction::Left;
    // The longest text has 5 tokens, which is rounded up to 8. The first text therefore gets 7
    // padding entries on its left and the second gets 3.
    p.pad_to_multiple_of = 4;
    p.pad_id = 9;
    p.pad_token = "<pad>";
    t.set_padding(p);
    auto r = t.encode_batch({"a", "a b a b a"}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].ids, (std::vector<uint32_t>{9, 9, 9, 9, 9, 9, 9, 1}));
    EXPECT_EQ((*r)[0].attention_mask, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ((*r)[1].size(), 8u);
    EXPECT_EQ((*r)[0].sequence_ids()[7], 0u);
    // Without a post-processor a text records no sequence range, and all of
    // its positions, padding included, are sequence 0 (as in the reference
    // library); a post-processor's range leaves the padding out.
    EXPECT_EQ((*r)[0].sequence_ids()[0], 0u);
    // This ByteLevel processor adds no tokens, so the encodings have the same length as before.
    // What it changes is that the range of the text is recorded.
    Tokenizer with =
        must_load({{"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                   {"model", word_level({"a", "b"})},
                   {"post_processor", {{"type", "ByteLevel"}, {"trim_offsets", false}}}});
    with.set_padding(p);
    auto w = with.encode_batch({"a", "a b a b a"}, true);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)[0].sequence_ids()[7], 0u);
    EXPECT_FALSE((*w)[0].sequence_ids()[0].has_value());
}

// ---- hand-written word patterns against Oniguruma -------------------------------------

TEST(TokenizerWordPatterns, NativeMatchersAgreeWithOniguruma) {
    // The first pattern takes contractions in lowercase only and digit runs of any length. The
    // other two ignore case and take digits one at a time or up to three. In all of them the
    // lookahead leaves the last blank of a run for the next word: "a  b" splits into "a", " ", "
    // b".
    const std::vector<std::string> patterns = {
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    };
    // Pieces chosen to hit every alternative and class boundary.
    const std::vector<std::string> alphabet = {
        "a", "Z", "é", "ж", "中", "ſ", "'", "s", "S", "t", "re", "VE", "ll", "d", "M", "1", "٣", "Ⅻ", "½", " ", "  ",
        "\t", "\n", "\r", "\r\n", "\u00A0", "\u3000", "\u2028", "!", "?", ".", "-", "😀", "\u0301", "_", "$", "\x0b"};
    std::mt19937 rng(11);
    std::vector<Offsets> a, b;
    for (const auto& p : patterns) {
        auto native = Regex::compile(p);
        // The second argument turns off the hand-written matcher, so the same pattern runs on
        // Oniguruma and serves as the reference.
        auto onig = Regex::compile(p, false);
        ASSERT_TRUE(native.ok() && onig.ok());
        for (int n = 0; n < 3000; ++n) {
            std::string s;
            // Zero to 13 pieces, so the empty string is tried as well.
            const size_t len = rng() % 14;
            for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
            (*native)->find_all(s, a);
            (*onig)->find_all(s, b);
            // Dumping as JSON escapes control characters, which keeps the failing input readable.
            // It needs valid UTF-8, which holds because the pieces are whole characters.
            ASSERT_EQ(a, b) << p << " on " << json(s).dump();
        }
    }
}

// ---- incremental detokenization ------------------------------------------------------------

// Byte-fallback decoders turn a whole group of byte tokens into U+FFFD once it
// can no longer form valid UTF-8, rewriting a character already returned. The
// stream goes on instead of failing the generation, and stays valid UTF-8.
TEST(TokenizerDecodeStream, RewrittenEarlierTextDoesNotStopTheStream) {
    auto tok = Tokenizer::from_file(data_path("stories260k/tokenizer.json"));
    ASSERT_TRUE(tok.ok());
    const std::vector<std::vector<uint32_t>> cases = {
        {37, 235, 396},  // <0x22> <0xE8> "ved": the quote becomes U+FFFD in a full decode
        {72, 255, 393},  // <0x45> <0xFC> "\u2581happy"
        {203, 133, 335, 448, 144, 129, 460, 71, 237, 508},
    };
    for (const auto& ids : cases) {
        // The stream keeps state between steps, so each id list starts with a new one.
        DecodeStream stream(true);
        std::string joined;
        for (uint32_t id : ids) {
            auto piece = stream.step(*tok, id);
            ASSERT_TRUE(piece.ok()) << piece.error().to_string();
            // A step can succeed and still return no text, namely when the token does not complete
            // anything that can be shown yet. The outer result reports errors, the inner optional
            // whether there is a piece.
            if (*piece) joined += piece->value();
        }
        EXPECT_TRUE(vemrix::is_valid_utf8(joined));
        // Without this check a stream that held everything back would pass, since an empty string
        // is valid UTF-8.
        EXPECT_FALSE(joined.empty());
    }
}

TEST(TokenizerDecodeStream, PiecesConcatenateToTheFullDecode) {
    // The three files stand for different ways of decoding: byte fallback, byte-level BPE and
    // WordPiece, which puts blanks between words itself.
    for (const std::string file : {"stories260k/tokenizer.json", "golden/tokenizers/gpt2/tokenizer.json",
                                   "golden/tokenizers/bert-base-uncased/tokenizer.json"}) {
        auto tok = Tokenizer::from_file(data_path(file));
        ASSERT_TRUE(tok.ok());
        const std::string text = "Once upon a time 😀 Zoë said: don't!  Done.";
        auto e = tok->encode(text, false);
        ASSERT_TRUE(e.ok());
        DecodeStream stream(false);
        std::string joined;
        for (uint32_t id : e->ids) {
            auto piece = stream.step(*tok, id);
            ASSERT_TRUE(piece.ok()) << piece.error().to_string();
            if (*piece) {
                // Never a half character.
                EXPECT_EQ(piece->value().find("\xEF\xBF\xBD"), std::string::npos) << file;
                joined += piece->value();
            }
        }
        // The pieces are compared with a full decode of the same ids and not with the text,
        // because the uncased model does not give the capitals back. Nothing is flushed after the
        // loop, so the last step must have released what was still held.
        EXPECT_EQ(joined, *tok->decode(e->ids, false)) << file;
    }
}
