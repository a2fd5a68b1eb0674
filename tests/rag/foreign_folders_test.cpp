// Folders under segments/ that carry a segment's files under a name that is
// not theirs (a copy or a link named as another segment, a copy named as a
// merge of several): neither readers nor writers count them, one warning
// names each, and the segments they seem to stand for or replace count
// exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

// Three full segments of two documents each: "page 0" to "page 5".
void write_three_segments(const fs::path& ix) {
    IndexConfig c;
    c.dimension = 2;
    c.max_docs_per_segment = 2;
    auto w = IndexWriter::create(ix, c);
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(w->add(fmt::format("page {}", i), std::vector<float>{1, float(i)}).ok());
    ASSERT_TRUE(w->commit().ok());
}

// Every text the reader can return, each as often as it is found.
std::multiset<std::string> pages_found(const IndexReader& r) {
    std::multiset<std::string> out;
    for (const SearchHit& h : r.search_keyword("page", 100)) out.insert(h.text);
    return out;
}

std::multiset<std::string> pages(int n) {
    std::multiset<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(fmt::format("page {}", i));
    return out;
}

TEST(ForeignSegmentFolders, AreNeitherReadNorWrittenAndWarnedOfOnce) {
    struct Case {
        const char* what;
        const char* folder;
        std::function<void(const fs::path& segs, const fs::path& outside)> make;
        const char* why;  // in the warning
    };
    const Case cases[] = {
        {"a copy under another segment's name", "seg_000050",
         [](const fs::path& segs, const fs::path&) {
             fs::copy(segs / "seg_000000", segs / "seg_000050", fs::copy_options::recursive);
         },
         "seg_000050 (its segment.json gives segment 0)"},
        {"a link under another segment's name", "seg_000050",
         [](const fs::path& segs, const fs::path&) {
             fs::create_directory_symlink("seg_000001", segs / "seg_000050");
         },
         "seg_000050 (its segment.json gives segment 1)"},
        {"a copy named as a merge of all three", "seg_000000-000002",
         [](const fs::path& segs, const fs::path&) {
             fs::copy(segs / "seg_000001", segs / "seg_000000-000002",
                      fs::copy_options::recursive);
         },
         "seg_000000-000002 (its segment.json gives segment 1)"},
        {"a copy of the first named as a merge of all three", "seg_000000-000002",
         [](const fs::path& segs, const fs::path&) {
             fs::copy(segs / "seg_000000", segs / "seg_000000-000002",
                      fs::copy_options::recursive);
         },
         "seg_000000-000002 (it holds 2 documents, the segments it would replace 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path ix = dir / "idx";
        write_three_segments(ix);
        c.make(ix / "segments", dir / "outside");
        {
            log::ScopedCapture cap;
            auto r = IndexReader::open(ix);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(r->total_docs(), 6u);
            EXPECT_EQ(r->segment_count(), 3u);
            EXPECT_EQ(pages_found(*r), pages(6));
            EXPECT_TRUE(r->verify().ok());
            EXPECT_EQ(cap.sink().count_containing(c.why), 1u);
            EXPECT_EQ(cap.sink().count_containing("not segments of this index"), 1u);
        }
        // A writer counts and merges only the index's own segments, and
        // removes nothing of them.
        {
            auto w = IndexWriter::open(ix);
            ASSERT_TRUE(w.ok()) << w.error().to_string();
            EXPECT_EQ(w->total_docs(), 6u);
            EXPECT_EQ(w->known_segments(), 3u);
            w->set_merging(true);
            ASSERT_TRUE(w->add("page 6", std::vector<float>{1, 6}).ok());
            ASSERT_TRUE(w->commit().ok());
        }
        auto r = IndexReader::open(ix);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(pages_found(*r), pages(7));
        for (const char* own : {"seg_000000", "seg_000001", "seg_000002"})
            EXPECT_TRUE(fs::exists(ix / "segments" / own)) << own;
        EXPECT_TRUE(fs::exists(ix / "segments" / c.folder));
    }
}

// A segment moved away and linked back under its own name is the segment:
// links are followed.
TEST(ForeignSegmentFolders, ALinkUnderTheSegmentsOwnNameCounts) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    write_three_segments(ix);
    fs::rename(ix / "segments" / "seg_000001", dir / "moved");
    fs::create_directory_symlink(dir / "moved", ix / "segments" / "seg_000001");
    log::ScopedCapture cap;
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(pages_found(*r), pages(6));
    EXPECT_TRUE(r->verify().ok());
    EXPECT_EQ(cap.sink().count_containing("not segments of this index"), 0u);
}

}  // namespace
}  // namespace vemrix
