/*
 * Builds a small index with a fake embedder and runs searches over it in keyword, semantic and
 * hybrid mode, with and without a fake reranker. A search opens the index, compares its dimension
 * with the model's, finds candidates and, when reranking, replaces their scores before the
 * threshold and the final cut. The tests hold shared pointers to the fakes, so they can count
 * calls, change scores or force failures after a searcher is built. Forced failures have to be
 * switched off again before later searches in the same test. The last tests cover search without a
 * model and an index that changes on disk between searches.
 */
#include "api/searcher/searcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "api/indexer/index_admin.h"
#include "api/indexer/indexer.h"
#include "rag/index_reader.h"
#include "rag/segment_cache.h"
#include "support/fake_text_models.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::FakeEmbedding;
using testing::FakeReranker;
using testing::ScratchDir;

// An index of eight one-chunk notes, built with the fake embedder.
class SearcherIndex : public ::testing::Test {
  protected:
    // Runs before every test, so each starts from a fresh index. If the fatal assertion at the end
    // fails, GoogleTest skips the test body.
    void SetUp() override {
        // The word overlaps are deliberate and later counts rely on them: "apple" is in notes 0
        // and 6, "dog" in 3 and 4, "pie" in 2 and 6, while "zebra" is in none.
        const char* bodies[] = {"apple banana cherry",  "banana split dessert",
                                "cherry pie recipe",    "fox jumps over dog",
                                "lazy dog sleeps",      "quantum physics notes",
                                "apple pie with cream", "rust borrow checker"};
        for (int i = 0; i < 8; ++i) {
            // Notes 0 to 3 go to food and 4 to 7 to misc by number and not by subject, so "apple
            // pie with cream" lies in misc. The filter tests depend on this split.
            const fs::path sub = dir / "docs" / (i < 4 ? "food" : "misc");
            fs::create_directories(sub);
            testing::write_text(sub / ("n" + std::to_string(i) + ".md"), bodies[i]);
        }
        IndexerBuilder b("fake-embedder");
        b.quiet = true;
        // build_with takes a ready embedder, so no model is looked up or loaded.
        const Indexer ix = std::move(b).build_with(embedder);
        ASSERT_TRUE(ix.create(idx(), {(dir / "docs").string()}, false).ok());
    }
    // Every searcher made here shares the fixture's fakes, so setting fail or custom on them also
    // affects searchers that already exist. A null reranker gives a searcher that cannot rerank.
    Searcher make(bool with_reranker, SearchMode mode = SearchMode::Hybrid, uint64_t k = 10) {
        SearcherBuilder b("fake-embedder");
        b.default_mode = mode;
        b.default_top_k = k;
        return std::move(b).build_with(embedder, with_reranker ? reranker : nullptr);
    }
    std::string idx() const { return (dir / "index").string(); }

    ScratchDir dir{"searcher"};
    std::shared_ptr<FakeEmbedding> embedder = std::make_shared<FakeEmbedding>();
    std::shared_ptr<FakeReranker> reranker = std::make_shared<FakeReranker>();
};

TEST_F(SearcherIndex, ThreeModesFindTheMatchingNote) {
    const Searcher s = make(false);
    for (SearchMode mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        SearchOptions o;
        o.mode = mode;
        o.top_k = 3;
        // Building the index has already used the embedder, so the difference is tested and not
        // the total.
        const int before = embedder->calls.load();
        auto hits = s.search_with_options(idx(), "quantum physics", o);
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        ASSERT_FALSE(hits->empty());
        EXPECT_LE(hits->size(), 3u);
        // The mode is printed as a number because a scoped enum has no stream output of its own.
        EXPECT_EQ(hits->front().text, "quantum physics notes") << static_cast<int>(mode);
        // Keyword mode never runs the embedding model.
        EXPECT_EQ(embedder->calls.load() - before, mode == SearchMode::Keyword ? 0 : 1);
    }
    // Defaults: hybrid, 10 hits at most (there are 8 documents).
    auto all = s.search(idx(), "apple");
    ASSERT_TRUE(all.ok());
    EXPECT_LE(all->size(), 8u);
    for (const auto& h : *all) EXPECT_LE(h.score, 2.0f / 61.0f + 1e-6f);
}

TEST_F(SearcherIndex, RerankWidensTheCandidatesAndTakesTheirScores) {
    const Searcher s = make(true);
    // The fixture never names a reranker, so this is the builder's default name.
    EXPECT_EQ(s.reranker_model_name(), "minilm-l6-v2-cross-encoder");
    SearchOptions o;
    o.mode = SearchMode::Semantic;
    o.top_k = 1;
    auto hits = s.search_with_options(idx(), "apple pie", o);
    ASSERT_TRUE(hits.ok());
    // 5 x 1 candidates were rescored; the best by word overlap wins.
    EXPECT_EQ(reranker->last_count, 5u);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().text, "apple pie with cream");
    // Both query words, "apple" and "pie", occur in this note, which gives 2. "cherry pie recipe"
    // shares one word and gets 1.
    EXPECT_EQ(hits->front().score, 2.0f);

    // k = 3 asks for 15 candidates, clamped to the 8 documents.
    o.top_k = 3;
    ASSERT_TRUE(s.search_with_options(idx(), "apple pie", o).ok());
    EXPECT_EQ(reranker->last_count, 8u);

    // Rerank switched off keeps the index's scores; on a searcher without a
    // reranker, asking for it is a plain search.
    o.rerank = false;
    auto plain = s.search_with_options(idx(), "apple pie", o);
    const Searcher bare = make(false);
    o.rerank = true;
    auto bare_hits = bare.search_with_options(idx(), "apple pie", o);
    // Both results are checked together before either is read.
    ASSERT_TRUE(plain.ok() && bare_hits.ok());
    ASSERT_EQ(plain->size(), bare_hits->size());
    for (size_t i = 0; i < plain->size(); ++i) {
        EXPECT_EQ((*plain)[i].id, (*bare_hits)[i].id);
        // Exact float equality is intended: both searches should do the same index calculation,
        // with no reranker touching the scores.
        EXPECT_EQ((*plain)[i].score, (*bare_hits)[i].score);
    }
}

TEST_F(SearcherIndex, NanRerankScoresSortLastAndFailTheThreshold) {
    const Searcher s = make(true);
    // The apple test comes first, so notes 0 and 6 get NaN. The dog notes 3 and 4 get 1.0, and
    // whatever else is found gets 0.5.
    reranker->custom = [](std::string_view text) {
        if (text.find("apple") != std::string_view::npos) return std::nanf("");
        return text.find("dog") != std::string_view::npos ? 1.0f : 0.5f;
    };
    SearchOptions o;
    o.mode = SearchMode::Keyword;
    // As many as there are notes, so the final cut cannot remove the NaN entries at the end before
    // they are checked.
    o.top_k = 8;
    auto hits = s.search_with_options(idx(), "apple dog cherry banana", o);
    ASSERT_TRUE(hits.ok());
    ASSERT_GE(hits->size(), 3u);
    bool seen_nan = false;
    for (const auto& h : *hits) {
        // Once a NaN has been seen, no ordinary number may follow it.
        if (std::isnan(h.score)) seen_nan = true;
        else EXPECT_FALSE(seen_nan) << "a number after NaN";
    }
    // Without this check the loop would also pass if the NaN hits had been dropped.
    EXPECT_TRUE(seen_nan);
    EXPECT_EQ(hits->front().score, 1.0f);
    // Every comparison with NaN is false, so "score >= threshold" drops it while "score <
    // threshold" would let it through. Keep this in mind when rewriting the filter.
    o.threshold = 0.1f;
    auto kept = s.search_with_options(idx(), "apple dog cherry banana", o);
    ASSERT_TRUE(kept.ok());
    for (const auto& h : *kept) EXPECT_FALSE(std::isnan(h.score));
}

TEST_F(SearcherIndex, FiltersAndThresholds) {
    const Searcher s = make(false);
    SearchOptions o;
    o.mode = SearchMode::Keyword;
    o.filter = MetadataFilter().add_pattern("**/misc/*");
    // The words match notes 0 and 3 in food and 4 and 6 in misc, so the filter has real matches to
    // remove and real matches to keep.
    auto hits = s.search_with_options(idx(), "dog apple", o);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    for (const auto& h : *hits) EXPECT_NE(h.metadata.at("source").find("/misc/"), std::string::npos);

    SearchOptions hybrid;
    hybrid.mode = SearchMode::Hybrid;
    // Above the hybrid maximum of 2/61, about 0.0328, so no hit can reach it. The outcome is a
    // successful empty list and not an error.
    hybrid.threshold = 0.05f;
    auto none = s.search_with_options(idx(), "apple", hybrid);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(SearcherIndex, FailuresAndHugeCounts) {
    const Searcher s = make(true);
    auto missing = s.search((dir / "nothing").string(), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string().rfind("Search failed: ", 0), 0u);

    SearcherBuilder wide("wide");
    // This model makes vectors of 32 values, while the index holds 16. The mismatch is reported in
    // keyword mode too, although no vector is compared there.
    const Searcher w = std::move(wide).build_with(std::make_shared<FakeEmbedding>(32), nullptr);
    SearchOptions kw;
    kw.mode = SearchMode::Keyword;
    auto mismatch = w.search_with_options(idx(), "apple", kw);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().to_string(), "Dimension mismatch: index expects 16, model produces 32");

    // The reranker breaks after the searcher was built, and the failure during scoring carries the
    // same prefix as a failed load.
    reranker->fail = true;
    auto rr = s.search(idx(), "apple");
    ASSERT_FALSE(rr.ok());
    EXPECT_EQ(rr.error().to_string().rfind("Failed to load reranker: ", 0), 0u);
    // Reset because the loop below searches with the same reranking searcher.
    reranker->fail = false;

    // A count near the top of the range neither wraps nor allocates for it.
    for (SearchMode mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        SearchOptions o;
        o.mode = mode;
        // Reranking multiplies the count by five, which would overflow here without a guard.
        o.top_k = std::numeric_limits<uint64_t>::max();
        o.filter = MetadataFilter().add_pattern("**");
        auto hits = s.search_with_options(idx(), "apple", o);
        ASSERT_TRUE(hits.ok());
        EXPECT_LE(hits->size(), 8u);
    }
    // The result is five times the count when reranking, held at the top of the range on overflow
    // and then limited to the number of documents.
    EXPECT_EQ(search_candidate_count(std::numeric_limits<uint64_t>::max(), true, 100), 100u);
    // Five times 2^62 is 2^64 + 2^62, which would wrap round to 2^62. The expected value is the
    // largest 64-bit number, so the multiplication must saturate.
    EXPECT_EQ(search_candidate_count(uint64_t{1} << 62, true, ~uint64_t{0}), ~uint64_t{0});
    EXPECT_EQ(search_candidate_count(3, true, 100), 15u);
    EXPECT_EQ(search_candidate_count(3, false, 100), 3u);
}

// The query is embedded while the index opens; a failing embedding still
// reports after an index that cannot be opened and after a dimension mismatch.
TEST_F(SearcherIndex, FailuresKeepTheirOrderWhileTheQueryIsEmbedded) {
    // Switched on after SetUp, because indexing the notes needs a working embedder. Keyword mode
    // is left out of the loop since it does not embed the query.
    embedder->fail = true;
    for (SearchMode mode : {SearchMode::Semantic, SearchMode::Hybrid}) {
        SearchOptions o;
        o.mode = mode;
        const Searcher s = make(false);
        // Two things fail here, the index and the embedding, and the index must be the one
        // reported.
        auto missing = s.search_with_options((dir / "nothing").string(), "apple", o);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().kind(), SearcherErrorKind::SearchFailed);

        // Wrong width and failing at once: the dimension mismatch has to win over the embedding
        // error.
        auto failing_wide = std::make_shared<FakeEmbedding>(32);
        failing_wide->fail = true;
        SearcherBuilder wide("wide");
        const Searcher w = std::move(wide).build_with(failing_wide, nullptr);
        auto mismatch = w.search_with_options(idx(), "apple", o);
        ASSERT_FALSE(mismatch.ok());
        EXPECT_EQ(mismatch.error().kind(), SearcherErrorKind::DimensionMismatch);

        // With an index that opens and fits, the embedding error is the one left to report.
        auto failed = s.search_with_options(idx(), "apple", o);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind(), SearcherErrorKind::EmbedderLoad);
        EXPECT_EQ(failed.error().to_string().rfind("Failed to load embedder: ", 0), 0u);
    }
    // The comparison below embeds the query twice, once inside the searcher and once directly.
    embedder->fail = false;
    // Hybrid search through the searcher equals the index's own, filtered or not.
    const Searcher s = make(false);
    for (const bool filtered : {false, true}) {
        SearchOptions o;
        o.mode = SearchMode::Hybrid;
        o.top_k = 4;
        // Limits the search to notes 0 to 3.
        if (filtered) o.filter = MetadataFilter().add_pattern("**/food/*");
        auto hits = s.search_with_options(idx(), "apple pie cherry", o);
        ASSERT_TRUE(hits.ok());
        auto reader = IndexReader::open(idx());
        ASSERT_TRUE(reader.ok());
        auto vec = embedder->encode_batch(std::vector<std::string_view>{"apple pie cherry"});
        ASSERT_TRUE(vec.ok());
        // Asks the index directly with the same text, vector, count and filter. The pointer to the
        // filter is taken only when one was set, because dereferencing an empty optional is
        // undefined.
        const auto want = reader->search(SearchMode::Hybrid, "apple pie cherry", (*vec)[0], 4,
                                         filtered ? &*o.filter : nullptr);
        // Two empty lists would be equal too and prove nothing.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(hits->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*hits)[i].id, want[i].id);
            // Compared exactly, so a different order of summing the hybrid scores in the searcher
            // could show up here.
            EXPECT_EQ((*hits)[i].score, want[i].score);
        }
    }
}

TEST_F(SearcherIndex, KeywordSearchWithoutAModel) {
    // Takes just a path, a query and a count, so neither a searcher nor an embedder is involved.
    auto hits = search_keywords(idx(), "borrow checker", 5);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().text, "rust borrow checker");
    // A word found nowhere gives an empty success, while a path without an index gives an error.
    EXPECT_TRUE(search_keywords(idx(), "zebra", 5)->empty());
    EXPECT_EQ(search_keywords((dir / "none").string(), "x", 5).error().to_string().rfind(
                  "Search failed: ", 0),
              0u);
    // An index that lost its segments folder is not an empty index.
    fs::remove_all(dir / "index/segments");
    auto lost = search_keywords(idx(), "rust", 5);
    ASSERT_FALSE(lost.ok());
    // The message must name the missing folder. Treating the loss as zero hits would hide damage
    // to the index.
    EXPECT_NE(lost.error().to_string().find("segments folder"), std::string::npos)
        << lost.error().to_string();
}

// Searches reuse the segments they opened before, yet always see the index
// as it is now: appended notes are found, a removed index fails, and one
// rebuilt at the same path answers with its new notes.
TEST_F(SearcherIndex, EverySearchSeesTheIndexAsItIsNow) {
    // This one searcher lives through all the changes below, so anything stale it kept would show.
    // Keyword mode matches exact words, which makes the hit counts predictable.
    const Searcher s = make(false, SearchMode::Keyword);
    auto before = s.search(idx(), "zebra");
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before->empty());

    // Written beside the docs folder and added by its own path, so the eight notes are not indexed
    // twice.
    testing::write_text(dir / "more.md", "zebra crossing");
    IndexerBuilder b("fake-embedder");
    b.quiet = true;
    const Indexer ix = std::move(b).build_with(embedder);
    ASSERT_TRUE(ix.add(idx(), {(dir / "more.md").string()}).ok());
    auto after = s.search(idx(), "zebra");
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().text, "zebra crossing");
    // Notes 0 and 6 are still found, once each, so adding a note neither lost nor doubled the old
    // ones.
    EXPECT_EQ(s.search(idx(), "apple")->size(), 2u);

    // The files are removed directly and not through delete_index, so nothing tells the searcher
    // or the cache about it.
    fs::remove_all(idx());
    auto gone = s.search(idx(), "zebra");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), SearcherErrorKind::SearchFailed);

    fs::create_directories(dir / "other");
    testing::write_text(dir / "other" / "x.md", "apple orchard");
    ASSERT_TRUE(ix.create(idx(), {(dir / "other").string()}, false).ok());
    auto rebuilt = s.search(idx(), "apple");
    ASSERT_TRUE(rebuilt.ok());
    // Segments left over from the first index would bring back notes 0 and 6 and make this more
    // than one.
    ASSERT_EQ(rebuilt->size(), 1u);
    EXPECT_EQ(rebuilt->front().text, "apple orchard");

    // Deleting the index lets go of the segments the searches kept open.
    const size_t cached = SegmentCache::shared().size();
    // The cache is shared by the whole process and may hold entries from other tests, so the check
    // is relative. At least one entry is required first, because the size is unsigned and
    // subtracting from zero would wrap.
    ASSERT_GE(cached, 1u);
    ASSERT_TRUE(delete_index(idx()).ok());
    // The rebuilt index was created in one go from a single note, and deleting it must release
    // exactly one cached entry.
    EXPECT_EQ(SegmentCache::shared().size(), cached - 1);
}

}  // namespace
}  // namespace vemrix
