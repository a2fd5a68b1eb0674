#include "rag/segment_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_builder.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

// Writes `texts` as one new segment each (appending to an existing index
// when there is one); vectors are one-hot on the text's position.
void segment_cache_write(const fs::path& ix,
                         const std::vector<std::vector<std::string>>& segments) {
    auto w = fs::exists(ix) ? IndexWriter::open(ix) : [&] {
        IndexConfig c;
        c.dimension = 4;
        return IndexWriter::create(ix, c);
    }();
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    for (const auto& texts : segments) {
        for (size_t i = 0; i < texts.size(); ++i) {
            std::vector<float> v(4, 0.0f);
            v[i % 4] = 1.0f;
            ASSERT_TRUE(w->add(texts[i], v).ok());
        }
        ASSERT_TRUE(w->flush_segment().ok());
    }
    ASSERT_TRUE(w->commit().ok());
}

std::vector<std::string> segment_cache_texts(const IndexReader& r) {
    std::vector<std::string> out;
    for (const auto& seg : r.segments())
        for (uint64_t d = 0; d < seg->doc_count(); ++d) out.push_back(*seg->get_text(d));
    return out;
}

TEST(SegmentCache, UnchangedSegmentsAreReusedAndAppendedOnesSeen) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"alpha", "beta"}, {"gamma"}});
    SegmentCache cache(16);
    auto first = IndexReader::open(ix, &cache);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(cache.size(), 2u);
    auto second = IndexReader::open(ix, &cache);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->segment_count(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(first->segments()[i], second->segments()[i]);

    // An append adds a segment: the old ones are reused, the new one read.
    segment_cache_write(ix, {{"delta"}});
    auto third = IndexReader::open(ix, &cache);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->total_docs(), 4u);
    EXPECT_EQ(third->segments()[0], first->segments()[0]);
    EXPECT_EQ(segment_cache_texts(*third),
              (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
    EXPECT_EQ(third->search_keyword("delta", 5).size(), 1u);
}

TEST(SegmentCache, ReplacedOrRemovedIndexIsNeverServedFromTheCache) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"old one", "old two"}});
    SegmentCache cache(16);
    ASSERT_TRUE(IndexReader::open(ix, &cache).ok());

    // The same path rebuilt with other documents: the same segment name
    // now holds other files.
    fs::remove_all(ix);
    segment_cache_write(ix, {{"new"}});
    auto rebuilt = IndexReader::open(ix, &cache);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(segment_cache_texts(*rebuilt), std::vector<std::string>{"new"});

    // A file of a segment rewritten in place is noticed too.
    const fs::path seg = rebuilt->segments()[0]->dir();
    testing_util::spit(seg / kBm25File, "damaged");
    auto damaged = IndexReader::open(ix, &cache);
    ASSERT_TRUE(damaged.ok());
    EXPECT_EQ(damaged->segment_count(), 0u);

    // A removed index fails and leaves nothing of it in the cache.
    fs::remove_all(ix);
    EXPECT_FALSE(IndexReader::open(ix, &cache).ok());
    EXPECT_EQ(cache.size(), 0u);
}

TEST(SegmentCache, RemovedSegmentsAreDroppedAndCapacityHolds) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"a"}, {"b"}, {"c"}});
    SegmentCache small(2);
    auto r = IndexReader::open(ix, &small);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->segment_count(), 3u);
    EXPECT_EQ(small.size(), 2u);

    SegmentCache cache(16);
    auto full = IndexReader::open(ix, &cache);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(cache.size(), 3u);
    fs::remove_all(full->segments()[1]->dir());
    auto after = IndexReader::open(ix, &cache);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(segment_cache_texts(*after), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(cache.size(), 2u);
}

// The cache holds at most its byte budget: the least recently used segments
// go first, and a segment larger than the whole budget is served uncached.
TEST(SegmentCache, ByteBudgetHolds) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"a", "aa"}, {"b", "bb"}, {"c", "cc"}});
    SegmentCache unbounded(16);
    auto all = IndexReader::open(ix, &unbounded);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(unbounded.size(), 3u);
    uint64_t each = 0;
    for (const auto& seg : all->segments()) {
        EXPECT_GT(seg->resident_bytes(), seg->keyword_index().memory_bytes());
        each = std::max(each, seg->resident_bytes());
    }
    EXPECT_LE(unbounded.bytes(), 3 * each);

    SegmentCache two(16, 2 * each);
    auto r = IndexReader::open(ix, &two);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->segment_count(), 3u);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_LE(two.bytes(), 2 * each);
    // Opened again, the index is read whole and the bound still holds.
    auto again = IndexReader::open(ix, &two);
    EXPECT_EQ(segment_cache_texts(*again), segment_cache_texts(*r));
    EXPECT_EQ(two.size(), 2u);
    EXPECT_LE(two.bytes(), 2 * each);

    SegmentCache tiny(16, 1);
    auto served = IndexReader::open(ix, &tiny);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->total_docs(), 6u);
    EXPECT_EQ(tiny.size(), 0u);
    EXPECT_EQ(tiny.bytes(), 0u);

    unbounded.set_limits(1, UINT64_MAX);
    EXPECT_EQ(unbounded.size(), 1u);
    unbounded.clear();
    EXPECT_EQ(unbounded.bytes(), 0u);
}

// An index removed or replaced leaves the cache however its searches named
// it; other indexes stay.
TEST(SegmentCache, ForgetIndexDropsSegmentsOpenedThroughAnyPath) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"a"}, {"b"}});
    fs::create_directory_symlink(ix, t / "link");
    SegmentCache cache(16);
    ASSERT_TRUE(IndexReader::open(t / "link", &cache).ok());
    ASSERT_TRUE(IndexReader::open(ix, &cache).ok());
    EXPECT_EQ(cache.size(), 4u);
    segment_cache_write(t / "other", {{"c"}});
    ASSERT_TRUE(IndexReader::open(t / "other", &cache).ok());
    EXPECT_EQ(cache.size(), 5u);

    const auto identity = SegmentCache::index_identity(ix);
    ASSERT_TRUE(identity.has_value());
    fs::remove_all(ix);
    cache.forget_index(ix, identity);
    EXPECT_EQ(cache.size(), 1u);
    // Removed through the link's path: the link's identity is the index's.
    segment_cache_write(ix, {{"d"}});
    ASSERT_TRUE(IndexReader::open(ix, &cache).ok());
    EXPECT_EQ(cache.size(), 2u);
    const auto through_link = SegmentCache::index_identity(t / "link");
    fs::remove_all(ix);
    cache.forget_index(t / "link", through_link);
    EXPECT_EQ(cache.size(), 1u);
    // Without an identity only the path's own segments go.
    cache.forget_index(t / "nowhere", std::nullopt);
    EXPECT_EQ(cache.size(), 1u);
    cache.forget_index(t / "other", std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

// Segments merged away leave the process-wide cache with their files.
TEST(SegmentCache, MergedSegmentsLeaveTheSharedCache) {
    TempDir t;
    const fs::path ix = t / "ix";
    segment_cache_write(ix, {{"a"}, {"b"}, {"c"}});
    SegmentCache& shared = SegmentCache::shared();
    shared.clear();
    ASSERT_TRUE(IndexReader::open(ix, &shared).ok());
    EXPECT_EQ(shared.size(), 3u);
    {
        auto w = IndexWriter::open(ix);
        ASSERT_TRUE(w.ok());
        w->set_merging(true);
        ASSERT_TRUE(w->commit().ok());
    }
    EXPECT_EQ(shared.size(), 0u);
    auto merged = IndexReader::open(ix, &shared);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->segment_count(), 1u);
    EXPECT_EQ(segment_cache_texts(*merged), (std::vector<std::string>{"a", "b", "c"}));
    shared.clear();
}

}  // namespace
}  // namespace vemrix
