// Segments merged on commit: the policy's choices, merged indexes answering
// as the same documents unmerged or in one segment, and merges
// interrupted at every step leaving each document in exactly one segment.
#include "rag/segment_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_builder.h"
#include "rag/segment_list.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

std::vector<MergeCandidate> merge_sizes(std::initializer_list<uint64_t> sizes) {
    std::vector<MergeCandidate> out;
    // The flag true marks a segment that may take part in a merge; rows that need false spell
    // their candidates out.
    for (uint64_t s : sizes) out.push_back({s, true});
    return out;
}

TEST(SegmentMergePolicy, NewestSegmentsAbsorbTheirPredecessorsWithinTheRatio) {
    struct Case {
        std::vector<MergeCandidate> segs;
        uint64_t max_docs;
        // The wanted run is half open: {1, 4} covers segments 1, 2 and 3.
        std::optional<std::pair<size_t, size_t>> want;
    };
    // The run starts at the newest segment that may merge and grows towards older ones while the
    // next holds at most four times the documents gathered so far and the sum stays within
    // max_docs. For 64, 16, 4, 1 the sums are 1, 5, 21 and 85, which is within 100. A run of one
    // segment is no merge.
    const Case cases[] = {
        {merge_sizes({}), 100, std::nullopt},
        {merge_sizes({1}), 100, std::nullopt},
        {merge_sizes({1, 1}), 100, std::pair<size_t, size_t>{0, 2}},
        {merge_sizes({4, 1}), 100, std::pair<size_t, size_t>{0, 2}},          // 4 <= 4 x 1
        {merge_sizes({5, 1}), 100, std::nullopt},                             // 5 > 4 x 1
        {merge_sizes({5, 1, 1}), 100, std::pair<size_t, size_t>{0, 3}},       // 1 <= 4, then 5 <= 8
        {merge_sizes({64, 16, 4, 1}), 100, std::pair<size_t, size_t>{0, 4}},  // 4, 16, then 64
        {merge_sizes({85, 16, 4, 1}), 1000, std::pair<size_t, size_t>{1, 4}},  // 85 > 4 x 21
        {merge_sizes({80, 10, 10}), 100, std::pair<size_t, size_t>{0, 3}},     // exactly full
        {merge_sizes({81, 10, 10}), 100, std::pair<size_t, size_t>{1, 3}},     // 81 would make 101
        {merge_sizes({100, 1, 1}), 100, std::pair<size_t, size_t>{1, 3}},  // a full segment stays
        {{{1, true}, {1, false}, {1, true}}, 100, std::nullopt},           // never across
        {{{1, true}, {1, true}, {1, false}}, 100, std::pair<size_t, size_t>{0, 2}},
        {merge_sizes({1, 1}), 1, std::nullopt},  // segments of one document are full
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(pick_segment_merge(cases[i].segs, cases[i].max_docs), cases[i].want)
            << "case " << i;
}

// Appending one document at a time keeps a handful of segments.
TEST(SegmentMergePolicy, ManySmallAppendsKeepFewSegments) {
    std::vector<MergeCandidate> segs;
    uint64_t written = 0;
    size_t most = 0;
    for (int append = 0; append < 1500; ++append) {
        segs.push_back({1, true});
        ++written;
        // Asks again after each merge, since the merged segment may now absorb its predecessor.
        // The first five appends always collapse into one segment; the sixth leaves 5 and 1, as 5
        // > 4 x 1, and the seventh turns 5, 1, 1 into 7.
        while (auto run = pick_segment_merge(segs, 10000)) {
            uint64_t sum = 0;
            for (size_t i = run->first; i < run->second; ++i) sum += segs[i].doc_count;
            written += sum;
            // The first entry of the run stays and takes the sum, so the merged segment stands
            // where its sources stood and the order of documents is kept.
            segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(run->first + 1),
                       segs.begin() + static_cast<std::ptrdiff_t>(run->second));
            segs[run->first].doc_count = sum;
        }
        // Measured once merging has settled, so the segment just appended counts only if it was
        // not absorbed.
        most = std::max(most, segs.size());
    }
    EXPECT_LE(segs.size(), 5u);
    EXPECT_LE(most, 6u);
    // The total includes the first write of each document, hence 13 for a dozen rewrites.
    EXPECT_LT(written, 1500u * 13);  // each document rewritten a dozen times at most on average
}

TEST(SegmentList, MergedSegmentsSupersedeTheSegmentsTheyHold) {
    auto entry = [](const char* name) {
        // Nothing exists at this path: the listing is arranged from names and spans alone.
        return SegmentEntry{fs::path("/ix/segments") / name, parse_segment_span(name)};
    };
    // The names come in shuffled order on purpose. The span 0-4 covers 0, 3 and also 1-2, itself a
    // merged segment, while 6-9 stays live although none of its sources is listed.
    const SegmentListing l =
        arrange_segments({entry("seg_000003"), entry("seg_000000-000004"), entry("seg_000005"),
                          entry("extra"), entry("seg_000001-000002"), entry("seg_5"),
                          entry("seg_000000"), entry("seg_000006-000009"), entry("seg_000010")});
    std::vector<std::string> live, gone, ignored;
    for (const auto& e : l.live) live.push_back(e.dir.filename().string());
    for (const auto& e : l.superseded) gone.push_back(e.dir.filename().string());
    for (const auto& e : l.ignored) ignored.push_back(e.dir.filename().string());
    // Live segments are compared unsorted because their order decides the document ids.
    EXPECT_EQ(live, (std::vector<std::string>{"seg_000000-000004", "seg_000005",
                                              "seg_000006-000009", "seg_000010"}));
    // The order of superseded segments is not part of what is checked, so it is fixed here before
    // comparing.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"seg_000000", "seg_000001-000002", "seg_000003"}));
    // Other spellings of segment numbers are not segments of the index.
    EXPECT_EQ(ignored, (std::vector<std::string>{"extra", "seg_5"}));
    // A canonical name pads each number to six digits and has no sign, suffix or trailing newline.
    // A span must cover more than one number, and a number too large for 64 bits is refused rather
    // than wrapped.
    for (const char* name : {"seg_5", "seg_+000005", "seg_000005.bak", "seg_000005-000005",
                             "seg_000005\n", "seg_99999999999999999999", "seg_0000005"})
        EXPECT_EQ(canonical_segment_span(name), std::nullopt) << name;
    // Seven digits are fine when the number needs them; seg_0000005 above fails because its extra
    // digit is only padding.
    EXPECT_EQ(canonical_segment_span("seg_1234567"), (SegmentSpan{1234567, 1234567}));
    EXPECT_EQ(canonical_segment_span("seg_000002-000004"), (SegmentSpan{2, 4}));
    EXPECT_EQ(parse_segment_span("seg_000007-000003"), std::nullopt);
    EXPECT_EQ(parse_segment_span("seg_1-2-3"), std::nullopt);
    EXPECT_EQ(merged_segment_dir_name({12, 1234567}), "seg_000012-1234567");
}

// The expected content of one document; its position in the vector is the id the index should give
// it.
struct MergeDoc {
    std::string text;
    std::vector<float> vec;
    Metadata meta;
};

std::vector<MergeDoc> merge_docs(size_t n) {
    static const char* kWords[] = {"river", "stone", "light", "paper", "cloud", "fox",
                                   "index", "query", "chunk", "note",  "merge", "tier"};
    // The fixed seed makes each call repeat the same documents, so several indexes can be built
    // from them and compared.
    std::mt19937 rng(7);
    std::vector<MergeDoc> out;
    for (size_t i = 0; i < n; ++i) {
        MergeDoc d;
        const size_t words = 3 + rng() % 9;
        for (size_t w = 0; w < words; ++w) d.text += std::string(w ? " " : "") + kWords[rng() % 12];
        d.vec = testing_util::random_vector(rng, 8);
        // Sources cycle through five names, so a filter on doc1.md selects positions 1, 6, 11 and
        // so on; "n" records the position itself.
        d.meta = {{"source", "doc" + std::to_string(i % 5) + ".md"}, {"n", std::to_string(i)}};
        out.push_back(std::move(d));
    }
    return out;
}

// Writes `docs` with one writer per group (an append each), merging or not.
void write_merge_index(const fs::path& ix, const std::vector<MergeDoc>& docs,
                       const std::vector<size_t>& groups, bool merging) {
    IndexConfig c;
    c.dimension = 8;
    // Far above the number of documents used here, so only the size ratio decides what merges.
    c.max_docs_per_segment = 1000;
    { ASSERT_TRUE(IndexWriter::create(ix, c).ok()); }
    // Runs on across the groups, so ids follow the order of docs whatever the grouping.
    size_t at = 0;
    for (size_t g : groups) {
        auto w = IndexWriter::open(ix);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        // Must come before the commit, which is where the merging happens.
        w->set_merging(merging);
        for (size_t i = 0; i < g; ++i, ++at)
            ASSERT_TRUE(w->add(docs[at].text, docs[at].vec, docs[at].meta).ok());
        ASSERT_TRUE(w->commit().ok());
    }
}

void expect_same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b,
                      const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << what << " #" << i;
        EXPECT_EQ(a[i].text, b[i].text) << what << " #" << i;
        EXPECT_EQ(a[i].metadata, b[i].metadata) << what << " #" << i;
        // The tolerance is absolute up to a score of 1 and relative above it: a score of 20 may
        // differ by 0.0002.
        EXPECT_NEAR(a[i].score, b[i].score, 1e-5f * std::max(1.0f, std::fabs(a[i].score)))
            << what << " #" << i;
    }
}

// Takes the hits by value because it sorts them by id. Ranks and scores are left out of the
// comparison.
void expect_same_documents(std::vector<SearchHit> a, std::vector<SearchHit> b,
                           const std::string& what) {
    auto by_id = [](const SearchHit& x, const SearchHit& y) { return x.id < y.id; };
    std::sort(a.begin(), a.end(), by_id);
    std::sort(b.begin(), b.end(), by_id);
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << what;
        EXPECT_EQ(a[i].text, b[i].text) << what;
        EXPECT_EQ(a[i].metadata, b[i].metadata) << what;
    }
}

TEST(SegmentMerge, MergedIndexAnswersAsUnmergedAndAsOneSegment) {
    TempDir dir;
    const std::vector<MergeDoc> docs = merge_docs(18);
    // Six groups of one, then 9, 2 and 1, make 18 documents in nine commits.
    std::vector<size_t> groups(6, 1);
    groups.insert(groups.end(), {9, 2, 1});
    write_merge_index(dir / "merged", docs, groups, true);
    write_merge_index(dir / "unmerged", docs, groups, false);
    write_merge_index(dir / "one", docs, {18}, false);
    auto merged = IndexReader::open(dir / "merged");
    auto unmerged = IndexReader::open(dir / "unmerged");
    auto one = IndexReader::open(dir / "one");
    ASSERT_TRUE(merged.ok() && unmerged.ok() && one.ok());
    EXPECT_EQ(unmerged->segment_count(), 9u);
    // The six single documents become 5 and 1. The group of 9 absorbs both, as 1 <= 36 and 5 <=
    // 40, giving 15. The group of 2 stays apart because 15 > 8, and the last document joins it to
    // make 3, which still cannot take 15 because 15 > 12.
    EXPECT_EQ(merged->segment_count(), 2u);  // 15 and 3 documents
    EXPECT_EQ(merged->total_docs(), 18u);
    ASSERT_TRUE(merged->verify().ok()) << merged->verify().error().to_string();

    // Every document in its place, whole.
    uint64_t id = 0;
    for (const auto& seg : merged->segments())
        for (uint64_t d = 0; d < seg->doc_count(); ++d, ++id) {
            EXPECT_EQ(*seg->get_text(d), docs[id].text);
            EXPECT_EQ(*seg->get_metadata(d), docs[id].meta);
            const auto v = seg->vector(d);
            // Compared exactly, without a tolerance: a merge must carry the vectors over
            // unchanged.
            EXPECT_TRUE(std::equal(v.begin(), v.end(), docs[id].vec.begin(), docs[id].vec.end()));
        }
    EXPECT_EQ(id, 18u);

    MetadataFilter filter;
    filter = std::move(filter).add_pattern("doc1.md");
    std::mt19937 rng(3);
    for (const char* q : {"river stone", "fox", "merge tier note", "cloud paper light"}) {
        const std::vector<float> v = testing_util::random_vector(rng, 8);
        // With 18 documents, 20 leaves room for every match, while 1 and 5 cut the list.
        for (size_t k : {1u, 5u, 20u}) {
            for (const SearchMode mode :
                 {SearchMode::Keyword, SearchMode::Semantic, SearchMode::Hybrid}) {
                // The casts give both list elements one pointer type, which the loop needs; null
                // means no filter.
                for (const MetadataFilter* f : {static_cast<const MetadataFilter*>(nullptr),
                                                static_cast<const MetadataFilter*>(&filter)}) {
                    const std::string what = fmt::format("{} k={} mode={} filter={}", q, k,
                                                         static_cast<int>(mode), f != nullptr);
                    const auto m = merged->search(mode, q, v, k, f);
                    // Semantic results must agree hit by hit at each k, scores included, whatever
                    // the segment layout.
                    if (mode == SearchMode::Semantic) {
                        expect_same_hits(m, unmerged->search(mode, q, v, k, f), what + " unmerged");
                        expect_same_hits(m, one->search(mode, q, v, k, f), what + " one segment");
                    } else if (k == 20) {
                        // Each segment ranks keywords by its own statistics, so
                        // scores follow the layout; with room for every match
                        // the documents found do not.
                        expect_same_documents(m, unmerged->search(mode, q, v, k, f),
                                              what + " unmerged");
                        expect_same_documents(m, one->search(mode, q, v, k, f),
                                              what + " one segment");
                    }
                }
            }
        }
    }
}

// The states a merge passes through, each as a crash would leave it: the
// merged segment still being written under temp/, the merged segment in
// place with its sources, and the sources partly removed.
TEST(SegmentMerge, InterruptedMergesLeaveEveryDocumentOnce) {
    TempDir dir;
    const std::vector<MergeDoc> docs = merge_docs(6);
    const fs::path ix = dir / "ix";
    write_merge_index(ix, docs, {1, 1, 1, 1, 1, 1}, false);
    const fs::path segs = ix / "segments";
    // A copy of the sources, then a merge of the last three.
    for (int n = 3; n < 6; ++n)
        fs::copy(segs / segment_dir_name(n), dir / segment_dir_name(n),
                 fs::copy_options::recursive);
    // Listed oldest first, matching the span 3 to 5, so the documents keep their order in the
    // merged segment.
    const std::vector<fs::path> sources = {segs / segment_dir_name(3), segs / segment_dir_name(4),
                                           segs / segment_dir_name(5)};
    // The merge removes its sources, which is why they were copied out beforehand; the copies
    // later rebuild the interrupted states.
    ASSERT_TRUE(merge_segments(ix, sources, SegmentSpan{3, 5}, 8).ok());
    EXPECT_FALSE(fs::exists(segs / segment_dir_name(4)));
    EXPECT_TRUE(fs::exists(segs / "seg_000003-000005"));

    // Checks one state through a reader and then a writer. The reader must go first: opening the
    // writer cleans up superseded segments, so the reader would no longer meet the state under
    // test.
    auto check = [&](const std::string& state) {
        log::ScopedCapture cap;
        auto r = IndexReader::open(ix);
        ASSERT_TRUE(r.ok()) << state;
        EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 0u) << state;
        EXPECT_TRUE(r->verify().ok()) << state;
        ASSERT_EQ(r->total_docs(), 6u) << state;
        uint64_t id = 0;
        for (const auto& seg : r->segments())
            for (uint64_t d = 0; d < seg->doc_count(); ++d, ++id)
                EXPECT_EQ(*seg->get_text(d), docs[id].text) << state;
        auto w = IndexWriter::open(ix);
        ASSERT_TRUE(w.ok()) << state;
        EXPECT_EQ(w->total_docs(), 6u) << state;
        // Holds in each layout, because the highest number in use is 5 whether it belongs to a
        // single segment or ends a merged span.
        EXPECT_EQ(w->next_segment(), 6u) << state;
    };
    // The sources back beside the merged segment (killed before removing them).
    for (int n = 3; n < 6; ++n)
        fs::copy(dir / segment_dir_name(n), segs / segment_dir_name(n),
                 fs::copy_options::recursive);
    {
        auto r = IndexReader::open(ix);
        ASSERT_TRUE(r.ok());
        // Segments 0, 1 and 2 plus the merged one; the restored sources are superseded and not
        // counted, or the total would be 9.
        EXPECT_EQ(r->segment_count(), 4u);
        EXPECT_EQ(r->total_docs(), 6u);
    }
    check("sources left in place");  // the writer's open removed them
    EXPECT_FALSE(fs::exists(segs / segment_dir_name(3)));
    // A source half removed.
    fs::copy(dir / segment_dir_name(4), segs / segment_dir_name(4), fs::copy_options::recursive);
    // Without these files the directory could not load. The captured log in check shows that no
    // load was even tried, since the merged segment covers number 4.
    fs::remove(segs / segment_dir_name(4) / kSegmentMetaFile);
    fs::remove(segs / segment_dir_name(4) / kVectorsFile);
    check("a source half removed");
    // A merged segment half written under temp/ (killed before its rename).
    fs::create_directories(ix / "temp" / "merge_seg_000000-000002");
    // Lies outside segments/, so neither the reader nor the document count may take it into
    // account.
    testing_util::spit(ix / "temp" / "merge_seg_000000-000002" / "vectors.bin.tmp", "xx");
    check("a merge half written");

    // The next commit merges what the policy asks for and clears temp/.
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok());
    w->set_merging(true);
    // Nothing was added, yet the commit still merges. From 1, 1, 1, 3 the newest segment absorbs
    // all three others, and the sum is 6.
    ASSERT_TRUE(w->commit().ok());
    EXPECT_FALSE(fs::exists(ix / "temp"));
    check("merged again");
    // The earlier merged segment was itself a source here, so merges can build on merges.
    EXPECT_EQ(IndexReader::open(ix)->segment_count(), 1u);
}

// A merge that cannot be written leaves the segments as they were; the
// documents of the commit are in the index all the same.
TEST(SegmentMerge, FailedMergeKeepsTheCommit) {
    TempDir dir;
    const std::vector<MergeDoc> docs = merge_docs(3);
    const fs::path ix = dir / "ix";
    // Two segments of one document; with the third added below, the policy would join all three
    // into one.
    write_merge_index(ix, docs, {1, 1}, false);
    auto w = IndexWriter::open(ix);
    ASSERT_TRUE(w.ok());
    w->set_merging(true);
    ASSERT_TRUE(w->add(docs[2].text, docs[2].vec, docs[2].meta).ok());
    // temp/ is taken by a file: the merged segment cannot be built there,
    // while the new segment was built and finished before.
    ASSERT_TRUE(w->flush_segment().ok());
    // Has to follow flush_segment, which needs temp/ as a directory. The directory goes first so
    // that a plain file can take its name.
    fs::remove_all(ix / "temp");
    testing_util::spit(ix / "temp", "in the way");
    // Starts just before the commit, so the count below covers only what the commit and the steps
    // after it log.
    log::ScopedCapture cap;
    // The commit succeeds although its merge fails: the failure is logged once and not returned.
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(cap.sink().count_containing("Merging segments of"), 1u);
    auto r = IndexReader::open(ix);
    ASSERT_TRUE(r.ok());
    // All three segments remain, so the failed merge removed none of its sources.
    EXPECT_EQ(r->segment_count(), 3u);
    EXPECT_EQ(r->total_docs(), 3u);
    EXPECT_TRUE(r->verify().ok());
}

}  // namespace
}  // namespace vemrix
