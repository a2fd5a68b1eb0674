/*
 * Follows an index through IndexWriter: documents gather in a segment under temp/, which moves to
 * segments/ when it is full or at commit, and commit then writes index.json and clears temp/. Many
 * checks therefore look at the folders between the adds and the commit. Reopening takes its totals
 * and the next segment number from the folders, so the cases with gaps, stray entries, the highest
 * numbers and an abandoned writer are set up directly on disk. Most cases fill the index through
 * small_config and add_n and compare folder contents through listing.
 */
#include "rag/index_writer.h"

#include <gtest/gtest.h>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::slurp;
using testing_util::spit;
using testing_util::TempDir;

// Sets an optional field too, so that comparing a config read back from disk covers one that is
// present.
IndexConfig small_config(uint64_t per_segment, uint64_t dim = 2) {
    IndexConfig c;
    c.dimension = dim;
    c.max_docs_per_segment = per_segment;
    c.embedding_model = std::string("test-model");
    return c;
}

// Adds documents numbered first to first + n - 1 and stops at the first error, which it returns;
// documents added before it stay in the writer. The vectors have two components, so the index
// needs the default dimension of small_config.
Status add_n(IndexWriter& w, int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
        const std::vector<float> v{static_cast<float>(i), 1.0f};
        VEMRIX_TRY_STATUS(
            w.add(fmt::format("document number {}", i), v, Metadata{{"n", std::to_string(i)}}));
    }
    return {};
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // Iterating over a missing folder would throw; here it counts as empty.
    if (!fs::exists(dir)) return names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(IndexWriter, SegmentsRollAtTheConfiguredSize) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    log::ScopedCapture cap;
    auto w = IndexWriter::create(ix, small_config(10));
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    EXPECT_FALSE(fs::exists(ix / "temp"));
    ASSERT_TRUE(add_n(*w, 25).ok());
    // Of 25 documents, 20 fill two segments, which are in place before any commit. The other five
    // wait in temp/ under an unpadded name, in files ending in .tmp.
    EXPECT_EQ(listing(ix / "segments"), (std::vector<std::string>{"seg_000000", "seg_000001"}));
    EXPECT_TRUE(fs::exists(ix / "temp" / "seg_2" / "vectors.bin.tmp"));
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(listing(ix / "segments"),
              (std::vector<std::string>{"seg_000000", "seg_000001", "seg_000002"}));
    // The comparison is with the whole listing, so it also shows that commit removed temp/.
    EXPECT_EQ(listing(ix), (std::vector<std::string>{"config.json", "index.json", "segments"}));
    EXPECT_EQ(slurp(ix / "index.json"),
              "{\n  \"total_docs\": 25,\n  \"segment_count\": 3,\n  \"dimension\": 2\n}");
    const uint64_t counts[] = {10, 10, 5};
    for (uint64_t s = 0; s < 3; ++s) {
        auto m = read_segment_meta(ix / "segments" / segment_dir_name(s) / "segment.json");
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->id, s);
        EXPECT_EQ(m->doc_count, counts[s]);
    }
    EXPECT_EQ(cap.sink().count_containing("Flushed segment 0 with 10 documents"), 1u);
    EXPECT_EQ(cap.sink().count_containing("Index committed: 25 documents in 3 segments"), 1u);
    auto cfg = read_index_config(ix / "config.json");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(*cfg, small_config(10));
}

TEST(IndexWriter, ExactMultipleAndEmptyCommit) {
    TempDir dir;
    {
        auto w = IndexWriter::create(dir / "a", small_config(10));
        ASSERT_TRUE(add_n(*w, 10).ok());
        // The tenth add itself completes the segment. The commit after it has nothing left to
        // write and must not add an empty second one.
        EXPECT_EQ(listing(dir / "a" / "segments").size(), 1u);
        ASSERT_TRUE(w->commit().ok());
        EXPECT_NE(slurp(dir / "a" / "index.json").find("\"segment_count\": 1"), std::string::npos);
    }
    {
        auto w = IndexWriter::create(dir / "b", small_config(10));
        // A commit without documents still writes index.json, with zero totals.
        ASSERT_TRUE(w->commit().ok());
        EXPECT_EQ(slurp(dir / "b" / "index.json"),
                  "{\n  \"total_docs\": 0,\n  \"segment_count\": 0,\n  \"dimension\": 2\n}");
    }
    // A limit of 0 acts like 1: each document becomes a segment of its own, so three adds give
    // three folders.
    for (uint64_t per : {0u, 1u}) {
        TempDir d2;
        auto w = IndexWriter::create(d2 / "c", small_config(per));
        ASSERT_TRUE(add_n(*w, 3).ok());
        EXPECT_EQ(listing(d2 / "c" / "segments").size(), 3u) << per;
        ASSERT_TRUE(w->commit().ok());
    }
}

TEST(IndexWriter, ReopeningContinuesNumberingAndTotals) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        auto w = IndexWriter::create(ix, small_config(10));
        ASSERT_TRUE(add_n(*w, 25).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    EXPECT_EQ(w->total_docs(), 25u);
    // The last segment holds only five of ten documents but is not filled up on reopening; new
    // documents start segment 3.
    EXPECT_EQ(w->next_segment(), 3u);
    EXPECT_EQ(w->config(), small_config(10));
    ASSERT_TRUE(add_n(*w, 4, 25).ok());
    EXPECT_TRUE(fs::exists(ix / "temp" / "seg_3"));
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(slurp(ix / "index.json"),
              "{\n  \"total_docs\": 29,\n  \"segment_count\": 4,\n  \"dimension\": 2\n}");
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total_docs(), 29u);
    auto hits = r->search_keyword("number 27", 1);
    ASSERT_EQ(hits.size(), 1u);
    // 25 documents come before the new segment, and this is its local document 2.
    EXPECT_EQ(hits[0].id, 27u);
    EXPECT_EQ(hits[0].text, "document number 27");
}

TEST(IndexWriter, OpenCountsOnlyCompleteSegmentsAndSkipsPastGaps) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        auto w = IndexWriter::create(ix, small_config(2));
        ASSERT_TRUE(add_n(*w, 6).ok());  // seg 0, 1 and 2
        ASSERT_TRUE(w->commit().ok());
    }
    fs::remove_all(ix / "segments" / "seg_000001");  // a gap at 1
    fs::create_directories(ix / "segments" / "seg_000003");  // no segment.json
    spit(ix / "segments" / "seg_000009", "a file");
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok());
    // Segments 0 and 2 with two documents each; the folder without segment.json adds nothing.
    EXPECT_EQ(w->total_docs(), 4u);
    // The next number is one past the highest name found, and even the plain file seg_000009
    // counts for that. Gaps are not filled, so a new segment cannot collide with an entry already
    // there.
    EXPECT_EQ(w->next_segment(), 10u);
    ASSERT_TRUE(add_n(*w, 2, 4).ok());
    EXPECT_TRUE(fs::exists(ix / "segments" / "seg_000010"));
    ASSERT_TRUE(w->commit().ok());
    // The segment_count written here is the next free number, not a count of folders: 11 after
    // seg_000010, though only three segments hold documents.
    EXPECT_NE(slurp(ix / "index.json").find("\"segment_count\": 11"), std::string::npos);
}

TEST(IndexWriter, OpenFailures) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        auto w = IndexWriter::create(ix, small_config(2));
        ASSERT_TRUE(add_n(*w, 2).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    // A segment.json that is there but cannot be read fails the open, unlike a missing one, which
    // only leaves the folder uncounted.
    spit(ix / "segments" / "seg_000000" / "segment.json",
         R"({"id":0,"doc_count":"2","dimension":2,"created_at":1,"total_bytes":1})");
    auto bad_meta = IndexWriter::open(ix);
    ASSERT_FALSE(bad_meta.ok());
    EXPECT_NE(bad_meta.error().to_string().find("invalid type"), std::string::npos);
    fs::remove_all(ix / "segments");
    EXPECT_FALSE(IndexWriter::open(ix).ok());
    // Numbering alone treats a missing segments folder as empty and starts at 0, although opening
    // a writer on the same index fails.
    EXPECT_EQ(*next_segment_id(ix), 0u);
    EXPECT_FALSE(IndexWriter::open(dir / "nothing").ok());
}

// The segment counter never wraps around onto segment 0.
TEST(IndexWriter, SegmentNumbersDoNotWrap) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        auto w = IndexWriter::create(ix, small_config(1));
        ASSERT_TRUE(add_n(*w, 1).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    const std::string seg0 = slurp(ix / "segments" / "seg_000000" / "docs.bin");
    // This name is UINT64_MAX - 1, so the next number is UINT64_MAX, the last one there is.
    fs::create_directories(ix / "segments" / "seg_18446744073709551614");
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->next_segment(), UINT64_MAX);
    // The last number is not handed out, as the counter could not move past it; the add is refused
    // instead.
    auto st = add_n(*w, 1, 100);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find("exhausted"), std::string::npos);
    // With the highest number taken there is no next one, so the result is an error and not 0,
    // which would lead back to the first segment.
    fs::create_directories(ix / "segments" / "seg_18446744073709551615");
    auto full = next_segment_id(ix);
    ASSERT_FALSE(full.ok());
    EXPECT_FALSE(IndexWriter::open(ix).ok());
    // Neither the refused add nor the failed open has changed the bytes of segment 0.
    EXPECT_EQ(slurp(ix / "segments" / "seg_000000" / "docs.bin"), seg0);
}

TEST(IndexWriter, AbandonedWriterLeavesAReadableIndex) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    {
        auto w = IndexWriter::create(ix, small_config(3));
        // Three documents per segment: six fill segments 0 and 1, and the seventh stays in
        // temp/seg_2.
        ASSERT_TRUE(add_n(*w, 7).ok());
    }  // released without commit
    // Only commit writes index.json; the reader opens without it and counts the completed
    // segments, so the seventh document is lost.
    EXPECT_FALSE(fs::exists(ix / "index.json"));
    EXPECT_TRUE(fs::exists(ix / "temp" / "seg_2" / "docs.bin.tmp"));
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->segment_count(), 2u);
    EXPECT_EQ(r->total_docs(), 6u);
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->total_docs(), 6u);
    ASSERT_TRUE(add_n(*w, 1, 6).ok());
    ASSERT_TRUE(w->commit().ok());
    // The commit also clears what the abandoned writer left in temp/.
    EXPECT_FALSE(fs::exists(ix / "temp"));
}

// max_docs_per_segment comes from config.json: a huge value is only a size
// hint and must not turn into a huge reservation.
TEST(IndexWriter, HugeSegmentSizeIsNotAnAllocation) {
    TempDir dir;
    // Room for 2^62 vectors of two four-byte floats would be 2^65 bytes, more than a 64-bit size
    // can express.
    auto w = IndexWriter::create(dir / "idx", small_config(uint64_t{1} << 62));
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(add_n(*w, 3).ok());
    ASSERT_TRUE(w->commit().ok());
    auto r = IndexReader::open(dir / "idx");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total_docs(), 3u);
}

// The length is checked before the document is counted, so a refused add leaves the total at 0 and
// the writer can still be used.
TEST(IndexWriter, DimensionMismatchKeepsTheTotal) {
    TempDir dir;
    auto w = IndexWriter::create(dir / "idx", small_config(10));
    auto st = w->add("x", std::vector<float>{1, 2, 3});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Embedding dimension mismatch: got 3, expected 2");
    EXPECT_EQ(w->total_docs(), 0u);
    ASSERT_TRUE(w->add("y", std::vector<float>{1, 2}).ok());
    EXPECT_EQ(w->total_docs(), 1u);
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

// A zero-dimension index stores texts only; nothing reads or writes through
// empty buffers.
TEST(IndexWriter, ZeroDimensionIndexWorks) {
    testing_util::TempDir dir;
    IndexConfig c;
    c.dimension = 0;
    c.max_docs_per_segment = 2;
    auto w = IndexWriter::create(dir / "idx", c);
    ASSERT_TRUE(w.ok());
    // The empty text is a document too and takes id 1, which makes "third text" id 2, the first of
    // the second segment.
    for (const char* t : {"first text", "", "third text"})
        ASSERT_TRUE(w->add(t, std::span<const float>()).ok());
    ASSERT_TRUE(w->commit().ok());
    auto r = IndexReader::open(dir / "idx");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total_docs(), 3u);
    // The empty query has the right length for dimension 0, yet there is nothing to compare, so no
    // hits come back; the hybrid search below then rests on keywords alone.
    EXPECT_TRUE(r->search_semantic(std::span<const float>(), 5).empty());
    auto hits = r->search_hybrid("third", std::span<const float>(), 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 2u);
}

}  // namespace
}  // namespace vemrix
