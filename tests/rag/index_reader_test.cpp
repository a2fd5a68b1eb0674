/*
 * Writes small indexes with IndexWriter, opens them with IndexReader and checks what keyword,
 * semantic and hybrid searches return. Document ids are not stored but follow from position: the
 * documents of the earlier loaded segments plus the place within the segment, so many expected ids
 * below depend on the order in which build_index is given its groups. Hybrid search joins the two
 * other rankings by reciprocal rank fusion, which is also checked alone. The later cases damage an
 * index on disk between writing and opening, to tell apart what fails the open, what costs one
 * segment and what costs one document.
 */
#include "rag/index_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/base/log.h"
#include "rag/index_writer.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::spit;
using testing_util::TempDir;

// The arguments of one IndexWriter::add call; the vector's length must match the dimension given
// to build_index.
struct ReaderDoc {
    std::string text;
    std::vector<float> vec;
    Metadata meta;
};

// Builds an index whose segments hold the given groups of documents.
void build_index(const fs::path& ix, const std::vector<std::vector<ReaderDoc>>& segments,
                 uint64_t dim) {
    IndexConfig c;
    c.dimension = dim;
    // Far above any group used here, so the writer never rolls over by itself and the segment
    // borders come only from the flush_segment calls below.
    c.max_docs_per_segment = 1000;
    auto w = IndexWriter::create(ix, c);
    ASSERT_TRUE(w.ok());
    for (const auto& seg : segments) {
        // A failed ASSERT returns from this helper only; the calling test runs on and then fails
        // at its own checks.
        for (const auto& d : seg) ASSERT_TRUE(w->add(d.text, d.vec, d.meta).ok());
        ASSERT_TRUE(w->flush_segment().ok());
    }
    ASSERT_TRUE(w->commit().ok());
}

// Keeps the order of the hits, so comparing the result checks the ranking as well as the set.
std::vector<uint64_t> ids_of(const std::vector<SearchHit>& hits) {
    std::vector<uint64_t> v;
    for (const auto& h : hits) v.push_back(h.id);
    return v;
}

// Each list adds 1 / (60 + rank) for a document, with ranks counted from 1; the scores within the
// lists play no part.
TEST(ReciprocalRankFusion, ScoresAndTieOrder) {
    // Document 7 is first in both lists: 1/61 + 1/61, about 0.0328. Document 1 is third and
    // second: 1/63 + 1/62, about 0.0320, which puts it ahead of 3, second in one list only, with
    // about 0.0161.
    const Ranking a = {{7, 0.9f}, {3, 0.5f}, {1, 0.1f}};
    const Ranking b = {{7, 0.2f}, {1, 0.1f}, {4, 0.0f}};
    auto f = reciprocal_rank_fusion(a, b, 10);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].first, 7u);
    EXPECT_FLOAT_EQ(f[0].second, 2.0f / 61.0f);
    EXPECT_EQ(f[1].first, 1u);
    EXPECT_FLOAT_EQ(f[1].second, 1.0f / 63.0f + 1.0f / 62.0f);
    // 3 (second in a) and 4 (third in b) do not tie; 3 comes first.
    EXPECT_EQ(f[2].first, 3u);
    EXPECT_FLOAT_EQ(f[2].second, 1.0f / 62.0f);
    EXPECT_EQ(f[3].first, 4u);
    // Equal fused scores keep first-appearance order, whatever the ids.
    auto tie = reciprocal_rank_fusion({{9, 1.0f}}, {{2, 1.0f}}, 5);
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].first, 9u);
    EXPECT_EQ(tie[1].first, 2u);
    // The count cuts the fused list, so 0 gives an empty result.
    EXPECT_EQ(reciprocal_rank_fusion(a, b, 1).size(), 1u);
    EXPECT_TRUE(reciprocal_rank_fusion(a, b, 0).empty());
}

// Opens a fresh two-segment index of eight documents for each test. Ids 0 to 4 are in the first
// segment and 5 to 7 in the second, in the order they are listed. The document "gardening tips"
// has no metadata, so a filter that asks for any must drop it.
class IndexReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Segment 0: 5 documents, segment 1: 3 documents.
        build_index(
            dir.path() / "idx",
            {{
                 {"rust memory safety", {1, 0, 0}, {{"source", "docs/rust.md"}, {"lang", "en"}}},
                 {"python scripting language",
                  {0, 1, 0},
                  {{"source", "docs/python.txt"}, {"lang", "en"}}},
                 {"cooking pasta at home",
                  {0, 0, 1},
                  {{"source", "notes/pasta.md"}, {"lang", "it"}}},
                 {"memory allocation in C", {0.9f, 0.1f, 0}, {{"source", "docs/c.md"}}},
                 {"gardening tips", {0, 0.5f, 0.5f}, {}},
             },
             {
                 {"memory of the garden", {0, 0.1f, 1}, {{"source", "poems/garden.md"}}},
                 {"language models", {0.1f, 1, 0}, {{"source", "docs/lm.md"}, {"lang", "en"}}},
                 {"safety first", {1, 0, 0}, {{"source", "docs/safety.md"}}},
             }},
            3);
        auto r = IndexReader::open(dir.path() / "idx");
        ASSERT_TRUE(r.ok());
        reader.emplace(std::move(r).value());
    }
    // Declared before the reader: members are destroyed in reverse order, so the reader goes
    // first, while its folder's owner still exists.
    TempDir dir;
    std::optional<IndexReader> reader;
};

// The second segment starts at id 5, after the five documents of the first, so its local document
// 2 has id 7.
TEST_F(IndexReaderTest, IdsRunAcrossSegments) {
    EXPECT_EQ(reader->segment_count(), 2u);
    EXPECT_EQ(reader->total_docs(), 8u);
    auto hits = reader->search_keyword("safety first", 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 7u);  // local 2 of the second segment
    EXPECT_EQ(hits[0].text, "safety first");
    EXPECT_EQ(hits[0].metadata.at("source"), "docs/safety.md");
}

TEST_F(IndexReaderTest, SemanticTiesKeepSegmentOrder) {
    auto hits = reader->search_semantic(std::vector<float>{1, 0, 0}, 3);
    // Documents 0 and 7 both have the query itself as their vector and tie at 1, so the lower id
    // comes first; document 3, at {0.9, 0.1, 0}, follows.
    EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{0, 7, 3}));
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_EQ(hits[0].score, hits[1].score);
    // Two components against a dimension of three: no hits rather than an error. A count of 0
    // gives no hits in any mode either.
    EXPECT_TRUE(reader->search_semantic(std::vector<float>{1, 0}, 3).empty());
    for (auto mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid})
        EXPECT_TRUE(reader->search(mode, "memory", std::vector<float>{1, 0, 0}, 0).empty());
}

TEST_F(IndexReaderTest, ScoresAreSortedDescending) {
    for (auto mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        auto hits =
            reader->search(mode, "memory safety language", std::vector<float>{0.5f, 0.5f, 0.1f}, 8);
        // Without this the loop below would pass on an empty result.
        ASSERT_FALSE(hits.empty());
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
}

TEST_F(IndexReaderTest, HybridFusesBothRankings) {
    auto kw = reader->search_keyword("memory", 10);
    auto sem = reader->search_semantic(std::vector<float>{1, 0, 0}, 10);
    auto hy = reader->search_hybrid("memory", std::vector<float>{1, 0, 0}, 3);
    ASSERT_EQ(hy.size(), 3u);
    // Document 0 ("rust memory safety") is high in both lists.
    Ranking rk, rs;
    // Six is twice the count asked for. Fusing only the first three of each list could miss a
    // document that stands fourth in both, so the hybrid hits are compared with a fusion of the
    // first six.
    for (auto& h : reader->search_keyword("memory", 6)) rk.emplace_back(h.id, h.score);
    for (auto& h : reader->search_semantic(std::vector<float>{1, 0, 0}, 6))
        rs.emplace_back(h.id, h.score);
    auto fused = reciprocal_rank_fusion(rk, rs, 3);
    ASSERT_EQ(fused.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hy[i].id, fused[i].first);
        EXPECT_FLOAT_EQ(hy[i].score, fused[i].second);
    }
    // A query vector of the wrong length: keyword order with scores 1/61, 1/62, ...
    auto kw_only = reader->search_hybrid("memory", std::vector<float>{1}, 10);
    // The search does not fail without a usable vector: each keyword hit is still there, scored by
    // its rank alone.
    ASSERT_EQ(kw_only.size(), kw.size());
    for (size_t i = 0; i < kw.size(); ++i) {
        EXPECT_EQ(kw_only[i].id, kw[i].id);
        EXPECT_FLOAT_EQ(kw_only[i].score, 1.0f / (static_cast<float>(i + 1) + 60.0f));
    }
}

// The keyword ranking made first and the vector scan after it give exactly
// the hits of the whole hybrid search, filtered or not, for any count and for
// a query vector the segments cannot take.
TEST_F(IndexReaderTest, HybridInTwoStepsEqualsTheWholeSearch) {
    // The second filter asks for a language that no document has, so both ways of searching must
    // agree on finding nothing.
    const MetadataFilter md = MetadataFilter().add_pattern("*.md");
    const MetadataFilter none = MetadataFilter().require("lang", "xx");
    const std::vector<float> good{0.3f, 0.6f, 0.1f}, short_vector{1};
    // Null stands for no filter. The cast is needed because a bare nullptr beside the other
    // pointers would leave the list without a single element type.
    for (const MetadataFilter* filter : {static_cast<const MetadataFilter*>(nullptr), &md, &none})
        for (const std::vector<float>* v : {&good, &short_vector})
            for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{100}, SIZE_MAX}) {
                // The counts go past the eight documents and up to SIZE_MAX, where a candidate
                // count worked out as a multiple of k could wrap around.
                const auto want = reader->search(SearchMode::Hybrid, "memory language safety", *v,
                                                 k, filter);
                // Both steps get the same count and filter as the whole search; the keyword
                // ranking is made for these and is of no use with others.
                const Ranking kw = reader->hybrid_keywords("memory language safety", k, filter);
                const auto got = reader->hybrid_finish(kw, *v, k, filter);
                ASSERT_EQ(got.size(), want.size()) << k;
                for (size_t i = 0; i < want.size(); ++i) {
                    // Compared exactly, not within a tolerance: the two ways must arrive at the
                    // same float.
                    EXPECT_EQ(got[i].id, want[i].id);
                    EXPECT_EQ(got[i].score, want[i].score);
                    EXPECT_EQ(got[i].text, want[i].text);
                }
            }
}

// Patterns are matched against the "source" entry, and a star also crosses slashes, as "*.md"
// passes "docs/rust.md". A document without that entry must not pass, or the at() calls below
// would throw.
TEST_F(IndexReaderTest, FiltersApplyToEveryMode) {
    const MetadataFilter md = MetadataFilter().add_pattern("*.md");
    // Both conditions must hold, which leaves documents 0, 1 and 6. Document 3 is under docs/ but
    // has no language, so it is out.
    const MetadataFilter en_docs = MetadataFilter().require("lang", "en").add_pattern("docs/*");
    const MetadataFilter none = MetadataFilter().require("lang", "xx");
    const std::vector<float> v{0.3f, 0.6f, 0.1f};
    for (auto mode : {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
        auto hits = reader->search(mode, "memory language safety", v, 8, &md);
        ASSERT_FALSE(hits.empty());
        for (auto& h : hits) EXPECT_TRUE(h.metadata.at("source").ends_with(".md"));
        auto en = reader->search(mode, "memory language safety", v, 8, &en_docs);
        ASSERT_FALSE(en.empty());
        for (auto& h : en) {
            EXPECT_EQ(h.metadata.at("lang"), "en");
            EXPECT_TRUE(h.metadata.at("source").starts_with("docs/"));
        }
        EXPECT_TRUE(reader->search(mode, "memory language safety", v, 8, &none).empty());
        EXPECT_TRUE(reader->search(mode, "memory", v, 0, &md).empty());
        // The count applies to what the filter lets through. If the list were cut first, a best
        // match that the filter refuses would take up the only place.
        auto one = reader->search(mode, "memory language safety", v, 1, &md);
        EXPECT_EQ(one.size(), 1u);
    }
    // A filter that passes everything changes nothing for semantic and keyword search.
    const MetadataFilter all;
    EXPECT_EQ(ids_of(reader->search_semantic_filtered(v, 4, all)),
              ids_of(reader->search_semantic(v, 4)));
    EXPECT_EQ(ids_of(reader->search_keyword_filtered("memory", 4, all)),
              ids_of(reader->search_keyword("memory", 4)));
}

// An index without its segments folder has lost its documents: it does not
// read as an empty index. Nor does one whose folder cannot be listed.
TEST(IndexReader, MissingOrUnlistableSegmentsFolderFailsTheOpen) {
    TempDir dir;
    build_index(dir / "idx", {{{"alpha", {1, 0}, {}}}}, 2);
    {
        // Shows that the index opens while the folder is there, so the failures below come from
        // the folder alone.
        auto r = IndexReader::open(dir / "idx");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->total_docs(), 1u);
    }
    fs::remove_all(dir / "idx" / "segments");
    auto missing = IndexReader::open(dir / "idx");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("segments folder"), std::string::npos);
    EXPECT_NE(missing.error().to_string().find("is missing"), std::string::npos);
    EXPECT_FALSE(IndexReader::open(dir / "nowhere").ok());
    // Each shape puts something at the folder's path that cannot be listed as a folder. The open
    // must report it, not take it for an index without documents.
    const std::vector<std::function<void(const fs::path&)>> shapes = {
        [](const fs::path& s) { spit(s, "a file"); },
        [](const fs::path& s) { fs::create_symlink(s.filename(), s); },  // a link to itself
        [](const fs::path& s) { fs::create_symlink("elsewhere", s); },   // a dangling link
    };
    for (size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        // Removes what the last round left, links themselves and not their targets; in the first
        // round there is nothing to remove, which is no error.
        fs::remove(dir / "idx" / "segments");
        shapes[i](dir / "idx" / "segments");
        auto r = IndexReader::open(dir / "idx");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().to_string().find("segments"), std::string::npos)
            << r.error().to_string();
    }
}

TEST(IndexReader, BrokenSegmentsAreSkippedWithAWarning) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    build_index(ix,
                {{{"alpha one", {1, 0}, {}}, {"alpha two", {1, 0}, {}}},
                 {{"beta one", {0, 1}, {}}},
                 {{"gamma one", {1, 1}, {}}, {"gamma two", {1, 1}, {}}}},
                2);
    fs::resize_file(ix / "segments" / "seg_000001" / "bm25.bin", 10);  // corrupt the middle segment
    fs::create_directories(ix / "segments" / "seg_000005");  // directory without segment.json
    spit(ix / "segments" / "seg_000004", "a plain file");
    log::ScopedCapture cap;
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->segment_count(), 2u);
    EXPECT_EQ(r->total_docs(), 4u);
    // Three entries are bad, but only two count as failed loads.
    EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 2u);
    for (const auto& rec : cap.sink().records())
        if (rec.message.find("Failed to load") != std::string::npos) {
            EXPECT_EQ(rec.level, log::Level::Warn);
            EXPECT_EQ(rec.target, "vemrix_rag::index_reader");
        }
    // The third segment's documents follow on from the first's.
    auto hits = r->search_keyword("gamma two", 1);
    ASSERT_EQ(hits.size(), 1u);
    // The skipped segment takes up no ids: "gamma two" is local document 1 after the two of the
    // first segment, so 3. Had the middle segment loaded, it would be 4, so ids hold only for the
    // set of segments that loaded.
    EXPECT_EQ(hits[0].id, 3u);
}

TEST(IndexReader, BrokenMetadataLineDropsOnlyThatDocument) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    build_index(
        ix, {{{"apple pie", {1, 0}, {}}, {"apple tart", {1, 0}, {}}, {"apple cake", {1, 0}, {}}}},
        2);
    // Without checksums (a segment of an older writer) only the broken line is lost.
    fs::remove(ix / "segments" / "seg_000000" / kChecksumsFile);
    spit(ix / "segments" / "seg_000000" / "metadata.jsonl", "{}\n{broken\n{}\n");
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    // The dropped document keeps its place: "apple cake" stays 2 instead of moving up to 1, and so
    // still lines up with its text and vector.
    EXPECT_EQ(ids_of(r->search_keyword("apple", 10)), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(ids_of(r->search_semantic(std::vector<float>{1, 0}, 10)),
              (std::vector<uint64_t>{0, 2}));
}

// A comparison with NaN is false both ways, which would break the strict ordering a sort relies
// on, so NaN scores need a fixed place at the end.
TEST(IndexReader, NanVectorsRankLastWithStableTies) {
    TempDir dir;
    const float nan = std::nanf("");
    build_index(dir / "idx",
                {{{"a", {nan, 1}, {}}, {"b", {1, 0}, {}}},
                 {{"c", {1, nan}, {}}, {"d", {1, 0}, {}}, {"e", {0, 1}, {}}}},
                2);
    auto r = IndexReader::open(dir / "idx");
    ASSERT_TRUE(r.ok());
    auto hits = r->search_semantic(std::vector<float>{1, 0}, 5);
    // Documents 1 and 3 tie at the top, 4 is at right angles to the query, and 0 and 2 score NaN;
    // within each tie the lower id is first.
    EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{1, 3, 4, 0, 2}));
    EXPECT_TRUE(std::isnan(hits[3].score));
    // A NaN in the query would spoil each score, so there are no hits at all.
    EXPECT_EQ(ids_of(r->search_semantic(std::vector<float>{nan, 0}, 5)), std::vector<uint64_t>{});
}

TEST(IndexReader, SegmentOfAnotherDimensionStillAnswersKeywords) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    build_index(ix, {{{"shared word", {1, 0}, {}}}}, 2);
    {
        // Its one segment is numbered 1, as the folder it is moved to.
        fs::create_directories(dir / "other" / "segments" / "seg_000000");
        IndexConfig c;
        c.dimension = 3;
        // The empty seg_000000 made above already takes number 0, so the new segment gets 1. The
        // number in its segment.json has to match the folder name it is moved to, or the reader
        // would not count it.
        auto w = IndexWriter::create(dir / "other", c);
        ASSERT_TRUE(w->add("shared word too", std::vector<float>{1, 0, 0}).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    fs::rename(dir / "other" / "segments" / "seg_000001", ix / "segments" / "seg_000001");
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    // The vector scan passes over the segment with three dimensions, while the keyword search
    // below finds the documents of both.
    EXPECT_EQ(ids_of(r->search_semantic(std::vector<float>{1, 0}, 5)), (std::vector<uint64_t>{0}));
    EXPECT_EQ(r->search_keyword("shared", 5).size(), 2u);
}

}  // namespace
}  // namespace vemrix
