// A small index written here and then damaged, one file of one segment at a
// time (emptied, cut in half, or garbled in place): the damage is found and
// named (segment and file), searches go on over the segments that still read,
// and nothing is appended onto the damaged index.
#include <gtest/gtest.h>

#include <functional>

#include "engine/base/log.h"
#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_builder.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::slurp;
using testing_util::spit;
using testing_util::TempDir;

// Segment 0: three "alpha" documents; segment 1: two "beta" documents.
void write_damage_index(const fs::path& ix) {
    IndexConfig c;
    c.dimension = 2;
    auto w = IndexWriter::create(ix, c);
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(w->add(fmt::format("alpha document {}", i), std::vector<float>{1.0f, float(i)},
                           Metadata{{"n", std::to_string(i)}})
                        .ok());
    ASSERT_TRUE(w->flush_segment().ok());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(w->add(fmt::format("beta document {}", i), std::vector<float>{float(i), 1.0f},
                           Metadata{{"n", std::to_string(3 + i)}})
                        .ok());
    ASSERT_TRUE(w->commit().ok());
}

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

// Emptied, cut to half its length, and garbled: bytes in the middle inverted
// (same length; 0xFF never occurs in UTF-8 text, and binary data changes).
const Damage kDamages[] = {
    {"zero-length", [](const fs::path& f) { fs::resize_file(f, 0); }},
    {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
    {"garbled",
     [](const fs::path& f) {
         std::string bytes = slurp(f);
         const size_t mid = bytes.size() / 2;
         for (size_t i = mid; i < std::min(bytes.size(), mid + 3); ++i)
             bytes[i] = static_cast<char>(~static_cast<unsigned char>(bytes[i]));
         spit(f, bytes);
     }},
};

const char* const kSegmentFiles[] = {kSegmentMetaFile, kVectorsFile,  kDocsFile,
                                     kDocsIdxFile,     kMetadataFile, kBm25File};

TEST(IndexDamage, EveryDamagedFileIsFoundAndNamedWhileTheRestStillSearches) {
    for (const char* file : kSegmentFiles) {
        for (const Damage& damage : kDamages) {
            SCOPED_TRACE(std::string(file) + " " + damage.name);
            TempDir dir;
            const fs::path ix = dir / "idx";
            write_damage_index(ix);
            damage.apply(ix / "segments" / "seg_000000" / file);

            log::ScopedCapture cap;
            auto reader = IndexReader::open(ix);
            ASSERT_TRUE(reader.ok()) << reader.error().to_string();
            const Status whole = reader->verify();
            ASSERT_FALSE(whole.ok());
            const std::string text = whole.error().to_string();
            EXPECT_NE(text.find("seg_000000"), std::string::npos) << text;
            EXPECT_NE(text.find(file), std::string::npos) << text;

            // The other segment still answers, with its own ids.
            auto hits = reader->search_keyword("beta", 10);
            ASSERT_EQ(hits.size(), 2u);
            for (const auto& h : hits) {
                EXPECT_EQ(h.text.rfind("beta document ", 0), 0u);
                EXPECT_EQ(h.metadata.size(), 1u);
            }
            EXPECT_EQ(reader->search_semantic(std::vector<float>{0, 1}, 10).empty(), false);

            // Nothing is appended onto it, and it stays as it was.
            const std::string before = slurp(ix / "segments" / "seg_000000" / file);
            auto writer = IndexWriter::open(ix);
            ASSERT_FALSE(writer.ok());
            const std::string refused = writer.error().to_string();
            EXPECT_NE(refused.find("seg_000000"), std::string::npos) << refused;
            EXPECT_NE(refused.find(file), std::string::npos) << refused;
            EXPECT_EQ(slurp(ix / "segments" / "seg_000000" / file), before);
            EXPECT_TRUE(fs::exists(ix / "segments" / "seg_000001"));
        }
    }
}

// An emptied metadata.jsonl used to leave the segment open with every one of
// its hits dropped when read; the segment is now left out, so the other
// segments fill the k places.
TEST(IndexDamage, EmptyMetadataLeavesTheSegmentOutOfSearches) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    write_damage_index(ix);
    spit(ix / "segments" / "seg_000000" / kMetadataFile, "");
    log::ScopedCapture cap;
    auto reader = IndexReader::open(ix);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->segment_count(), 1u);
    EXPECT_EQ(cap.sink().count_containing("Failed to load segment"), 1u);
    EXPECT_EQ(reader->search_keyword("document", 2).size(), 2u);
    EXPECT_EQ(reader->search_semantic(std::vector<float>{1, 1}, 2).size(), 2u);
    EXPECT_EQ(reader->search_hybrid("document", std::vector<float>{1, 1}, 2).size(), 2u);
    const Status damage = reader->damage();
    ASSERT_FALSE(damage.ok());
    EXPECT_NE(damage.error().to_string().find("metadata.jsonl: holds 0 bytes"), std::string::npos)
        << damage.error().to_string();
}

// A document whose text cannot be read gives its place to the next one (in a
// segment written without checksums: with them, the segment is left out).
TEST(IndexDamage, UnreadableHitsAreReplacedByTheNextCandidates) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    write_damage_index(ix);
    fs::remove(ix / "segments" / "seg_000000" / kChecksumsFile);
    spit(ix / "segments" / "seg_000000" / kMetadataFile, "{}\n{broken\n{broken\n");
    auto reader = IndexReader::open(ix);
    ASSERT_TRUE(reader.ok());
    auto hits = reader->search_keyword("document", 3);
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& h : hits) EXPECT_NE(h.id, 1u);
    for (const auto& h : hits) EXPECT_NE(h.id, 2u);
}

// Errors reading the index's JSON files name the file.
TEST(IndexDamage, JsonErrorsNameTheFile) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    write_damage_index(ix);
    spit(ix / "config.json", "");
    auto reader = IndexReader::open(ix);
    ASSERT_FALSE(reader.ok());
    const std::string text = reader.error().to_string();
    EXPECT_EQ(text.rfind((ix / "config.json").string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("line 1"), std::string::npos) << text;

    spit(ix / "config.json", R"({"dimension": 2})");
    EXPECT_EQ(IndexReader::open(ix).error().to_string(),
              (ix / "config.json").string() +
                  ": missing field `max_docs_per_segment` at line 1 column 16");
    auto meta = read_segment_meta(ix / "segments" / "seg_000001" / "nothing.json");
    ASSERT_FALSE(meta.ok());
    EXPECT_NE(meta.error().to_string().find("nothing.json"), std::string::npos);
    spit(ix / "segments" / "seg_000001" / kSegmentMetaFile, "[1, 2]");
    meta = read_segment_meta(ix / "segments" / "seg_000001" / kSegmentMetaFile);
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(
        meta.error().to_string(),
        (ix / "segments" / "seg_000001" / kSegmentMetaFile).string() +
            ": invalid length 2, expected struct SegmentMeta with 5 elements at line 1 column 6");
}

// Segments written before checksums were recorded still read and verify.
TEST(IndexDamage, SegmentsWithoutChecksumsStillVerify) {
    TempDir dir;
    const fs::path ix = dir / "idx";
    write_damage_index(ix);
    fs::remove(ix / "segments" / "seg_000000" / kChecksumsFile);
    auto reader = IndexReader::open(ix);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(reader->verify().ok());
    // Without them, damage the structure shows is still found.
    const std::string texts = slurp(ix / "segments" / "seg_000000" / kDocsFile);
    spit(ix / "segments" / "seg_000000" / kDocsFile, std::string(texts).replace(0, 1, "\xff"));
    reader = IndexReader::open(ix);
    ASSERT_TRUE(reader.ok());
    const Status whole = reader->verify();
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(whole.error().to_string().find("docs.bin: text 0 is not UTF-8"), std::string::npos)
        << whole.error().to_string();
    // A damaged checksums.json is damage too.
    spit(ix / "segments" / "seg_000000" / kDocsFile, texts);
    spit(ix / "segments" / "seg_000001" / kChecksumsFile, "{");
    reader = IndexReader::open(ix);
    ASSERT_TRUE(reader.ok());
    EXPECT_NE(reader->verify().error().to_string().find("seg_000001"), std::string::npos);
}

}  // namespace
}  // namespace vemrix
