/*
 * Tests BM25 tokenizing, scoring, storage and score ordering against fixed expectations and
 * against slower, plainer computations kept beside the tests. Tokenizer cases and a sweep over
 * code points pin where words split, and small corpora worked out by hand pin the formula.
 * reference_search rescores one document at a time from what the index exposes, and random corpora
 * must give the same ids and the same scores to the bit, both as built and after serialize and
 * deserialize. Golden bytes and damaged inputs pin the stored form. The random tests use constant
 * seeds, so a failure repeats.
 */
#include "search/bm25.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "search/types.h"
#include "search/unicode_text.h"

namespace vemrix {
namespace {

using Strings = std::vector<std::string>;

// Pieces are dropped by byte length, not by letter count: x is one byte and goes, while é takes
// more than one byte in UTF-8 and stays. Text made only of one-byte pieces gives an empty list.
TEST(Bm25Tokenize, LowercasesSplitsAndDropsOneBytePieces) {
    struct Case {
        const char* text;
        Strings terms;
    };
    const Case cases[] = {
        {"Hello, World! a b 42 x", {"hello", "world", "42"}},
        {"Café é", {"café", "é"}},
        {"e-mail", {"mail"}},
        {"ÖL und ÄPFEL", {"öl", "und", "äpfel"}},
        {"ΟΔΟΣ", {"οδος"}},  // capital sigma at the end of a word: final sigma
        {"x½y 3²", {"x½y", "3²"}},
        {"snake_case tab\tsep", {"snake", "case", "tab", "sep"}},
        {"", {}},
        {"a . b", {}},
        // Viramas, tone marks, cantillation and kana voicing marks are not
        // alphabetic: they separate words.
        {"हिन्दी", {"हिन", "दी"}},
        {"ไม่ได้", {"ไม", "ได"}},
        {"בְּרֵאשִׁ֖ית", {"בְּרֵאשִׁ", "ית"}},
        {"か゚き", {"か", "き"}},
        // Circled letters are alphabetic (and lower-case to circled small letters).
        {"ⓐⓑⓒ Ⓧⓨ", {"ⓐⓑⓒ", "ⓧⓨ"}},
        // Alphabetic combining marks stay inside words.
        {"ab\u0345cd x\u05B0y", {"ab\u0345cd", "x\u05B0y"}},
        // A letter of a script added in Unicode 15 (CJK extension H).
        {"m\U00031600", {"m\U00031600"}},
    };
    for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.terms) << c.text;
    // The first three letters take two bytes each in UTF-8, so offset 6 is where the last letter
    // starts.
    EXPECT_EQ(bm25_tokenize("ΟΔΟΣ")[0].substr(6), "ς");
}

struct Bm25AlphabeticRange {
    char32_t first, last;
};

// Needs ranges sorted by first that do not overlap. upper_bound finds the first range starting
// after c, so the one before it is the only range that can hold c. With 10-20 and 30-40, the value
// 25 steps back to 10-20 and fails against 20.
bool bm25_test_in(const std::vector<Bm25AlphabeticRange>& rs, char32_t c) {
    auto it =
        std::upper_bound(rs.begin(), rs.end(), c,
                         [](char32_t v, const Bm25AlphabeticRange& r) { return v < r.first; });
    return it != rs.begin() && c <= std::prev(it)->last;
}

// The Alphabetic property over every code point, against the Unicode data as
// an independent library reads it (tests/data/unicode_alphabetic).
TEST(Bm25Tokenize, AlphabeticPropertyOverEveryCodePoint) {
    std::ifstream in(std::string(VEMRIX_TEST_DATA_DIR) + "/unicode_alphabetic/alphabetic.txt");
    ASSERT_TRUE(in.good());
    std::vector<Bm25AlphabeticRange> checked, alphabetic;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        char kind;
        uint32_t a, b;
        ls >> kind >> std::hex >> a >> b;
        (kind == 'S' ? checked : alphabetic).push_back({a, b});
    }
    // A data file cut short or parsed wrongly would leave little to compare and let the sweep
    // pass, so the range counts here and the compared count below have lower bounds.
    ASSERT_GT(checked.size(), 600u);
    ASSERT_GT(alphabetic.size(), 600u);
    // Combining Latin letters that became alphabetic only in Unicode 16, after
    // the version our table and case mapping share.
    auto later = [](char32_t c) {
        return (c >= 0x0363 && c <= 0x036F) || (c >= 0x1DD3 && c <= 0x1DE6);
    };
    size_t compared = 0, mismatches = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!bm25_test_in(checked, c)) continue;
        ++compared;
        const bool want = bm25_test_in(alphabetic, c) && !later(c);
        // The counter rises on each mismatch but only the first 20 are printed. It carries on into
        // the tokenizer loop below, so both sweeps share those 20 reports.
        if (is_unicode_alphabetic(c) != want && ++mismatches <= 20)
            ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " want " << want;
    }
    EXPECT_GT(compared, 280000u);
    EXPECT_EQ(mismatches, 0u);
    // Unassigned and private-use code points are not alphabetic.
    EXPECT_FALSE(is_unicode_alphabetic(0x0378));
    EXPECT_FALSE(is_unicode_alphabetic(0xE000));
    EXPECT_FALSE(is_unicode_alphabetic(0x10FFFF));
    EXPECT_TRUE(is_unicode_alphabetic(0x31600));  // Unicode 15
    // Through the tokenizer: a word char joins "ab" and "cd", any other splits them.
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string text = "ab";
        append_utf8(text, c);
        text += "cd";
        const size_t terms = bm25_tokenize(text).size();
        // The tokenizer lower-cases its text, so a code point with a different lower-case form
        // would be judged by that form and the expectation below might not hold for it.
        if (utf8proc_tolower(static_cast<int32_t>(c)) != static_cast<int32_t>(c)) continue;
        const auto cat = utf8proc_category(static_cast<int32_t>(c));
        const bool numeric = cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL ||
                             cat == UTF8PROC_CATEGORY_NO;
        // The condition is the whole or-expression: alphabetic or numeric gives 1, anything else
        // 2. The halves ab and cd are two bytes each, so neither is dropped as a one-byte piece
        // after a split.
        const size_t want = is_unicode_alphabetic(c) || numeric ? 1 : 2;
        if (terms != want && ++mismatches <= 20)
            ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " gave " << terms;
    }
    EXPECT_EQ(mismatches, 0u);
}

// Both documents have three terms, which is also the average length, so length normalization
// cancels out and a term that occurs once scores exactly its idf.
Bm25Index two_docs() {
    Bm25Index ix;
    ix.add_document(0, "cats eat fish");
    ix.add_document(1, "dogs eat meat");
    return ix;
}

TEST(Bm25Index, ScoresFollowTheFormula) {
    Bm25Index ix = two_docs();
    EXPECT_EQ(ix.doc_count(), 2u);
    EXPECT_FLOAT_EQ(ix.avg_doc_len(), 3.0f);
    EXPECT_EQ(ix.doc_freq("eat"), 2u);
    EXPECT_FALSE(ix.doc_freq("cow").has_value());
    auto cats = ix.search("cats", 10);
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0].first, 0u);
    // With n = 2 and df = 1 the idf is ln((2 - 1 + 0.5) / (1 + 0.5) + 1) = ln 2, and the term
    // factor is 1 * 2.2 / (1 + 1.2) = 1.
    EXPECT_NEAR(cats[0].second, std::log(2.0), 1e-6);
    auto eat = ix.search("eat", 10);
    ASSERT_EQ(eat.size(), 2u);
    EXPECT_EQ(eat[0].first, 0u);  // tie: ascending id
    EXPECT_EQ(eat[1].first, 1u);
    EXPECT_EQ(eat[0].second, eat[1].second);
    // Here df = 2, so the idf is ln 1.2, about 0.18. The added 1 inside the logarithm keeps it
    // positive even for a term found in both documents.
    EXPECT_NEAR(eat[0].second, std::log(1.0 + 0.5 / 2.5), 1e-6);
    auto twice = ix.search("cats cats", 10);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_FLOAT_EQ(twice[0].second, 2.0f * cats[0].second);
}

TEST(Bm25Index, EmptyCasesReturnNothing) {
    Bm25Index ix = two_docs();
    EXPECT_TRUE(ix.search("a b c", 10).empty());
    EXPECT_TRUE(ix.search("cats", 0).empty());
    EXPECT_TRUE(Bm25Index().search("cats", 5).empty());
    EXPECT_EQ(ix.search("eat", 1).size(), 1u);
    EXPECT_EQ(ix.search("eat", 100).size(), 2u);
}

TEST(Bm25Index, SparseIdsPadLengthsWithZeros) {
    Bm25Index ix;
    ix.add_document(0, "one two");
    ix.add_document(5, "three four five");
    EXPECT_EQ(ix.doc_count(), 6u);
    // Ids act as positions: id 5 makes six documents, and the unused ids 1 to 4 count as empty
    // ones in the average, (2 + 3) / 6.
    EXPECT_EQ(ix.doc_lengths(), (std::vector<uint64_t>{2, 0, 0, 0, 0, 3}));
    EXPECT_FLOAT_EQ(ix.avg_doc_len(), 5.0f / 6.0f);
}

// Golden bytes: an empty index is 64 bytes.
TEST(Bm25Index, EmptyIndexStoresAs64GoldenBytes) {
    const std::string bytes = Bm25Index().serialize();
    std::string want;
    auto u64 = [&](uint64_t v) { want.append(reinterpret_cast<const char*>(&v), 8); };
    auto f32 = [&](float v) { want.append(reinterpret_cast<const char*>(&v), 4); };
    u64(0);  // doc_freqs
    u64(0);  // doc_lengths
    f32(0.0f);
    u64(0);  // doc_count
    u64(0);  // postings
    f32(1.2f);
    f32(0.75f);
    f32(0.25f);
    u64(0);  // term_docs
    u64(0);  // total_length
    // Six 8-byte integers and four 4-byte floats: 48 + 16 = 64.
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes, want);
    auto back = Bm25Index::deserialize(bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(back->search("anything", 3).empty());
}

TEST(Bm25Index, OneTermIndexGoldenBytes) {
    Bm25Index ix;
    ix.add_document(0, "hello");
    std::string want;
    auto u64 = [&](uint64_t v) { want.append(reinterpret_cast<const char*>(&v), 8); };
    auto f32 = [&](float v) { want.append(reinterpret_cast<const char*>(&v), 4); };
    auto str = [&](const std::string& s) {
        u64(s.size());
        want += s;
    };
    u64(1), str("hello"), u64(1);                  // doc_freqs
    u64(1), u64(1);                                // doc_lengths
    f32(1.0f);                                     // avg_doc_len
    u64(1);                                        // doc_count
    // One term whose list has one entry, document 0 with term count 1. A string is stored as its
    // length and then its bytes, with no terminator.
    u64(1), str("hello"), u64(1), u64(0), u64(1);  // postings
    f32(1.2f), f32(0.75f), f32(0.25f);
    u64(0);  // term_docs
    u64(1);  // total_length
    EXPECT_EQ(ix.serialize(), want);
}

// The documented algorithm, document by document, as a reference.
std::vector<std::pair<uint64_t, float>> reference_search(const Bm25Index& ix,
                                                         const std::string& query, size_t k) {
    std::vector<std::pair<uint64_t, float>> out;
    if (ix.doc_count() == 0) return out;
    auto q = bm25_tokenize(query);
    if (q.empty()) return out;
    const float n = static_cast<float>(ix.doc_count());
    const float k1 = ix.params().k1, b = ix.params().b;
    for (uint64_t i = 0; i < ix.doc_count(); ++i) {
        const float dl = static_cast<float>(ix.doc_lengths()[i]);
        float score = 0.0f;
        for (const auto& t : q) {
            const auto* p = ix.postings_of(t);
            if (p == nullptr) continue;
            const Bm25Index::Posting* hit = nullptr;
            // The first entry for the document wins. An id added twice can have two entries for
            // one term, and the later one adds nothing to the score.
            for (const auto& e : *p)
                if (e.first == i) {
                    hit = &e;
                    break;
                }
            if (!hit || hit->second == 0) continue;
            auto d = ix.doc_freq(t);
            if (!d || *d == 0) continue;
            const float df = static_cast<float>(*d);
            // This equals ln((n + 1) / (df + 0.5)), which is positive while df is at most n and
            // negative above that.
            const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
            const float tf = static_cast<float>(hit->second);
            const float norm = k1 * ((1.0f - b) + b * dl / ix.avg_doc_len());
            // The tests compare these scores with those of search by exact equality, so the float
            // type and the order of operations are part of the check. Rearranging the arithmetic
            // could change the last bit and fail them.
            score += idf * tf * (k1 + 1.0f) / (tf + norm);
        }
        if (score > 0.0f) out.emplace_back(i, score);
    }
    // Documents were pushed in ascending id, so a stable sort leaves equal scores in that order,
    // the tie rule search keeps too. The cut to k has to come afterwards.
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& c) { return a.second > c.second; });
    if (out.size() > k) out.resize(k);
    return out;
}

TEST(Bm25Index, MatchesReferenceOverRandomCorpora) {
    std::mt19937 rng(7);
    const std::vector<std::string> vocab = {"alpha", "beta",  "gamma", "delta", "eps",    "zeta",
                                            "eta",   "theta", "iota",  "kappa", "lambda", "mu"};
    for (int round = 0; round < 20; ++round) {
        Bm25Index ix;
        const int docs = 1 + static_cast<int>(rng() % 60);
        for (int d = 0; d < docs; ++d) {
            std::string text;
            const int words = static_cast<int>(rng() % 12);
            for (int w = 0; w < words; ++w) text += vocab[rng() % vocab.size()] + " ";
            ix.add_document(static_cast<uint64_t>(d), text);
        }
        if (round % 5 == 0)
            ix.add_document(static_cast<uint64_t>(rng() % docs),
                            "alpha alpha beta");  // re-added id
        for (int q = 0; q < 10; ++q) {
            std::string query;
            // The bound is drawn again at each test of the loop, which gives 1 to 4 words. Adding
            // or removing a draw shifts the random sequence for all that follows.
            for (int w = 0; w < 1 + static_cast<int>(rng() % 4); ++w)
                query += vocab[rng() % vocab.size()] + " ";
            const size_t k = 1 + rng() % 20;
            EXPECT_EQ(ix.search(query, k), reference_search(ix, query, k)) << query;
        }
        // The stored form round-trips to the same answers.
        auto back = Bm25Index::deserialize(ix.serialize());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->serialize(), ix.serialize());
        EXPECT_EQ(back->search("alpha beta", 50), ix.search("alpha beta", 50));
        // A loaded index scores from its table of length terms: the same bits.
        for (int q = 0; q < 10; ++q) {
            std::string query;
            for (int w = 0; w < 1 + static_cast<int>(rng() % 4); ++w)
                query += vocab[rng() % vocab.size()] + " ";
            EXPECT_EQ(back->search(query, 60), reference_search(*back, query, 60)) << query;
        }
    }
}

// A loaded index keeps each posting's share of the score; documents added
// afterwards change every share, and the search must not use the old ones.
// Searches of indexes of different sizes, one after another and from several
// threads at once, leave nothing behind for the next search.
TEST(Bm25Index, LoadedSharesAndReusedWorkingArraysKeepTheFormula) {
    std::mt19937 rng(31);
    const std::vector<std::string> vocab = {"red", "green", "blue", "cyan", "teal", "gold"};
    auto corpus = [&](int docs) {
        Bm25Index ix;
        for (int d = 0; d < docs; ++d) {
            std::string text;
            for (int w = 0; w < 1 + static_cast<int>(rng() % 9); ++w)
                text += vocab[rng() % vocab.size()] + " ";
            ix.add_document(static_cast<uint64_t>(d), text);
        }
        ix.add_document(0, "red red gold");  // a second posting for document 0
        return ix;
    };
    const Strings queries = {"red", "green blue", "gold red teal", "cyan cyan", "nothing here"};
    std::vector<Bm25Index> loaded;
    // Small indexes follow large ones, such as 1 document after 200, so values left in working
    // arrays by a larger index would show in the next search. The 40-document index must stay
    // first, because the end of the test adds to loaded[0].
    for (int docs : {40, 3, 200, 1, 75}) {
        auto back = Bm25Index::deserialize(corpus(docs).serialize());
        ASSERT_TRUE(back.ok());
        loaded.push_back(std::move(back).value());
    }
    for (int round = 0; round < 2; ++round)
        for (const Bm25Index& ix : loaded)
            for (const auto& q : queries)
                EXPECT_EQ(ix.search(q, 500), reference_search(ix, q, 500)) << q;
    // Several threads search the same indexes at once.
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // At the same step i the four threads are on four different indexes, and each
                // thread goes round all five. For t = 1 and i = 2 this picks index 3 and query 7 %
                // 5 = 2.
                const Bm25Index& ix = loaded[static_cast<size_t>(i + t) % loaded.size()];
                const std::string& q = queries[static_cast<size_t>(i * 3 + t) % queries.size()];
                if (ix.search(q, 7) != reference_search(ix, q, 7)) ++mismatches;
            }
        });
    // The joins also end all reads of loaded[0] before documents are added to it below.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Documents added to a loaded index: new counts, lengths and shares.
    Bm25Index& grown = loaded[0];
    // Ids 0 to 39 exist already, so 40 is a new document while 5 is added a second time.
    grown.add_document(40, "gold gold gold teal");
    grown.add_document(5, "blue");
    for (const auto& q : queries)
        EXPECT_EQ(grown.search(q, 500), reference_search(grown, q, 500)) << q;
}

TEST(Bm25Index, TruncatedOrInflatedDataIsRefused) {
    Bm25Index ix;
    ix.add_document(0, "some words here");
    ix.add_document(1, "more words there");
    const std::string good = ix.serialize();
    // Each shorter prefix, the empty one included, must fail, and so must one extra byte: the data
    // has to end exactly with its last field.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(Bm25Index::deserialize(good.substr(0, n)).ok()) << n;
    EXPECT_FALSE(Bm25Index::deserialize(good + "x").ok());
    // A count of 2^60 in the first field: refused before any allocation.
    std::string huge = good;
    const uint64_t big = uint64_t{1} << 60;
    std::memcpy(huge.data(), &big, 8);
    auto r = Bm25Index::deserialize(huge);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("exceeds"), std::string::npos);
    // Invalid UTF-8 in a term.
    std::string bad = good;
    // Byte 16 is the first byte of the first term, after the 8-byte entry count and the 8-byte
    // term length. 0xFF never occurs in valid UTF-8.
    bad[16] = '\xff';
    EXPECT_FALSE(Bm25Index::deserialize(bad).ok());
}

TEST(Bm25Index, FewerLengthsThanDocumentsIsRefused) {
    std::string b;
    auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
    auto f32 = [&](float v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    // One length, 3, for a stated 1000000 documents. The total length of 3 agrees with it, which
    // leaves the number of lengths as the mismatch.
    u64(0), u64(1), u64(3), f32(1.0f), u64(1000000), u64(0), f32(1.2f), f32(0.75f), f32(0.25f),
        u64(0), u64(3);
    auto r = Bm25Index::deserialize(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("document lengths"), std::string::npos);
}

TEST(ScoreOrder, NanRanksLastAndIsATie) {
    const float nan = std::nanf("");
    EXPECT_TRUE(score_ranks_before(1.0f, nan));
    EXPECT_FALSE(score_ranks_before(nan, 1.0f));
    EXPECT_FALSE(score_ranks_before(nan, nan));
    EXPECT_TRUE(score_ranks_before(2.0f, 1.0f));
    EXPECT_FALSE(score_ranks_before(1.0f, 1.0f));
    // A plain greater-than would tie NaN with each number although the numbers differ among
    // themselves, which is no valid order for a sort. Expected here: 0.9 first, then the two 0.5
    // entries in their order, 1 and 4, then the NaN entries 0 and 2 in theirs.
    std::vector<std::pair<int, float>> v = {{0, nan}, {1, 0.5f}, {2, nan}, {3, 0.9f}, {4, 0.5f}};
    std::stable_sort(v.begin(), v.end(),
                     [](auto& a, auto& b) { return score_ranks_before(a.second, b.second); });
    std::vector<int> ids;
    for (auto& e : v) ids.push_back(e.first);
    EXPECT_EQ(ids, (std::vector<int>{3, 1, 4, 0, 2}));
}

}  // namespace
}  // namespace vemrix
