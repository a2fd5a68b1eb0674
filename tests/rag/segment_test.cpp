/*
 * These tests build segments on disk with `SegmentBuilder`, reopen them with `Segment`, and
 * compare the raw bytes, texts, metadata and search scores with known values. The builder writes
 * in a temporary directory and `finish` moves the result to its final place, so a test opens a
 * segment only after `finish` has run. Damage tests then edit the finished files through `slurp`
 * and `spit` and expect an error naming the file or the failed lookup. The vector scan and the
 * checksum are also tested directly, against slower reference forms. Each test works in its own
 * `TempDir`, so no files are shared between tests.
 */
#include "rag/segment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "rag/checksum.h"
#include "rag/cosine_scan.h"
#include "rag/segment_builder.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing_util::slurp;
using testing_util::spit;
using testing_util::TempDir;

// Copies the value's in-memory bytes, so it yields little-endian output only on a little-endian
// host. There `le64(1)` is one byte 0x01 followed by seven zero bytes.
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string lef(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Input for one document of `build_segment`. The length of `vec` has to equal the `dim` given
// there, or `add` rejects the document.
struct SegmentDoc {
    std::string text;
    std::vector<float> vec;
    Metadata meta;
};

// Runs the full write path: create in `temp`, add in order, finish into `segments`. A document's
// position in `docs` is therefore its id in the built segment. Checks use EXPECT because the
// ASSERT macros return void and cannot be used in a function that returns a path; the path comes
// back even after a recorded failure.
fs::path build_segment(const fs::path& root, const std::vector<SegmentDoc>& docs, uint64_t dim,
                       uint64_t number = 0) {
    auto b = SegmentBuilder::create(root / "temp" / temp_segment_dir_name(number), dim, 100);
    EXPECT_TRUE(b.ok());
    for (const auto& d : docs) EXPECT_TRUE(b->add(d.text, d.vec, &d.meta).ok());
    const fs::path final_dir = root / "segments" / segment_dir_name(number);
    auto meta = b->finish(final_dir, number);
    EXPECT_TRUE(meta.ok()) << meta.error().to_string();
    return final_dir;
}

// Golden bytes of a one-document segment.
TEST(SegmentFiles, OneDocumentSegmentGoldenBytes) {
    TempDir dir;
    auto b = SegmentBuilder::create(dir / "temp" / "seg_0", 2, 10);
    ASSERT_TRUE(b.ok());
    const Metadata meta{{"source", "a.md"}};
    auto id = b->add("hello", std::vector<float>{1.0f, -2.0f}, &meta);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, 0u);
    auto m = b->finish(dir / "segments" / "seg_000000", 0);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const fs::path seg = dir / "segments" / "seg_000000";
    // Vectors are stored as bare floats with no header: two dimensions of 4 bytes give 8 bytes.
    EXPECT_EQ(slurp(seg / "vectors.bin"), lef(1.0f) + lef(-2.0f));
    EXPECT_EQ(slurp(seg / "docs.bin"), "hello\n");
    // The index is an 8-byte document count followed by one 8-byte start offset into docs.bin per
    // document, here a count of 1 and offset 0.
    EXPECT_EQ(slurp(seg / "docs.idx"), le64(1) + le64(0));
    EXPECT_EQ(slurp(seg / "metadata.jsonl"), "{\"source\":\"a.md\"}\n");
    // Integers take 8 bytes and floats 4, with no padding, and each string follows its own length,
    // hence `le64(5)` before both copies of "hello". A change to any width or to the field order
    // shifts all the bytes after it and fails the comparison.
    const std::string bm25 = le64(1) + le64(5) + "hello" + le64(1) + le64(1) + le64(1) + lef(1.0f) +
                             le64(1) + le64(1) + le64(5) + "hello" + le64(1) + le64(0) + le64(1) +
                             lef(1.2f) + lef(0.75f) + lef(0.25f) + le64(0) + le64(1);
    EXPECT_EQ(slurp(seg / "bm25.bin"), bm25);
    // The creation time differs from run to run, so it is taken from the metadata that `finish`
    // returned. Doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(
        slurp(seg / "segment.json"),
        fmt::format(
            "{{\n  \"id\": 0,\n  \"doc_count\": 1,\n  \"dimension\": 2,\n  \"created_at\": {},"
            "\n  \"total_bytes\": 14\n}}",
            m->created_at));
    EXPECT_GT(m->created_at, 1600000000u);
    // 14 equals the 8 bytes of vectors.bin plus the 6 bytes of "hello\n" in docs.bin; the other
    // files do not enter into it.
    EXPECT_EQ(m->total_bytes, 14u);
    EXPECT_FALSE(fs::exists(dir / "temp" / "seg_0"));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(seg)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bm25.bin", "checksums.json", "docs.bin", "docs.idx",
                                               "metadata.jsonl", "segment.json", "vectors.bin"}));
    // The size and CRC-32C of each of the other six files.
    std::string sums = "{\n  \"algorithm\": \"crc32c\"";
    // The order of this list is the order of the entries in checksums.json, which has no entry for
    // itself. The sums are recomputed from the files with the portable form, so the expected text
    // does not depend on the hardware path.
    for (const char* f :
         {"vectors.bin", "docs.bin", "docs.idx", "metadata.jsonl", "bm25.bin", "segment.json"}) {
        const std::string bytes = slurp(seg / f);
        sums += fmt::format(",\n  \"{}\": {{\"bytes\": {}, \"crc32c\": {}}}", f, bytes.size(),
                            crc32c_extend_portable(0, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(slurp(seg / "checksums.json"), sums + "\n}");
}

// CRC-32C: the check value of the standard, and the hardware form agreeing
// with the table-driven one at every length and alignment.
TEST(SegmentFiles, Crc32cValues) {
    EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(crc32c(""), 0u);
    std::string bytes(300, '\0');
    // Since 37 is odd, the low byte runs through all 256 values before it repeats, so misplaced or
    // skipped bytes are likely to change the sum.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    // Starts 0 to 8 cover every offset within an 8-byte word. Lengths grow by 7, which shares no
    // factor with 8, so they reach every remainder modulo 8, and they begin with the empty input.
    for (size_t start = 0; start < 9; ++start)
        for (size_t n = 0; n + start <= bytes.size(); n += 7) {
            const uint32_t whole = crc32c_extend(0, bytes.data() + start, n);
            EXPECT_EQ(whole, crc32c_extend_portable(0, bytes.data() + start, n));
            // Continued in two pieces.
            const uint32_t part = crc32c_extend(0, bytes.data() + start, n / 3);
            // The first piece's result is the seed for the second. With n = 7 the pieces are 2 and
            // 5 bytes; with n = 0 both are empty.
            EXPECT_EQ(crc32c_extend(part, bytes.data() + start + n / 3, n - n / 3), whole);
        }
}

// A rejected `add` must use up no id and leave nothing in any file, or the rows, offsets and
// metadata lines of later documents would no longer line up.
TEST(SegmentFiles, DimensionMismatchChangesNothing) {
    TempDir dir;
    auto b = SegmentBuilder::create(dir / "t", 384, 10);
    ASSERT_TRUE(b.ok());
    auto bad = b->add("x", std::vector<float>(383, 1.0f), nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "Embedding dimension mismatch: got 383, expected 384");
    auto good = b->add("y", std::vector<float>(384, 1.0f), nullptr);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 0u);
    auto m = b->finish(dir / "s" / "seg_000000", 0);
    ASSERT_TRUE(m.ok());
    // Exactly one row: 384 floats of 4 bytes are 1536 bytes. The index below is likewise a count
    // and one offset, 16 bytes, and null metadata is written as an empty object.
    EXPECT_EQ(fs::file_size(dir / "s" / "seg_000000" / "vectors.bin"), 1536u);
    EXPECT_EQ(fs::file_size(dir / "s" / "seg_000000" / "docs.idx"), 16u);
    EXPECT_EQ(slurp(dir / "s" / "seg_000000" / "metadata.jsonl"), "{}\n");
}

// The documents include an empty text, a text with its own newlines and a text with a multi-byte
// character, so texts have to be located by stored offsets and not by looking for line ends.
TEST(Segment, TextsAndMetadataReadBack) {
    TempDir dir;
    const std::vector<SegmentDoc> docs = {
        {"first", {1, 0, 0}, {{"source", "a.md"}}},
        {"", {0, 1, 0}, {}},
        {"line one\nline two\n", {0, 0, 1}, {{"k", "v\nwith \"quote\""}}},
        {"last é", {1, 1, 0}, {{"x", "y"}, {"z", ""}}},
    };
    const fs::path seg_dir = build_segment(dir.path(), docs, 3);
    const std::string meta_text = slurp(seg_dir / "metadata.jsonl");
    // The newline inside the value "v\nwith..." must be escaped in the JSON, which keeps one line
    // per document: four documents, four newlines.
    EXPECT_EQ(std::count(meta_text.begin(), meta_text.end(), '\n'), 4);
    auto seg = Segment::open(seg_dir);
    ASSERT_TRUE(seg.ok()) << seg.error().to_string();
    EXPECT_EQ(seg->doc_count(), 4u);
    for (size_t i = 0; i < docs.size(); ++i) {
        auto t = seg->get_text(i);
        ASSERT_TRUE(t.ok()) << t.error().to_string();
        EXPECT_EQ(*t, docs[i].text);
        auto m = seg->get_metadata(i);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        EXPECT_EQ(*m, docs[i].meta);
    }
    EXPECT_EQ(seg->get_text(4).error().to_string(), "Document ID out of range");
    EXPECT_EQ(seg->get_metadata(4).error().to_string(), "Document ID out of range");
    // Only document 2 contains the word "line". `at(0)` throws on an empty result, so a missing
    // hit fails the test instead of reading out of bounds.
    EXPECT_EQ(seg->keyword_index().search("line", 5).at(0).first, 2u);
}

TEST(Segment, MetadataLinesAreReadLeniently) {
    TempDir dir;
    const fs::path seg_dir =
        build_segment(dir.path(), {{"a", {1}, {}}, {"b", {1}, {}}, {"c", {1}, {}}}, 1);
    fs::remove(seg_dir / kChecksumsFile);  // a segment of a writer that kept none
    // The checksums recorded the old size and sum of this file, which the new content no longer
    // has. The three documents now have a good line ending in CRLF, a line whose value is not a
    // string, and no line at all. Opening still succeeds; each problem appears only when that
    // document's metadata is requested.
    spit(seg_dir / "metadata.jsonl", "{\"a\":\"1\"}\r\n{\"n\":2}\r\n");
    auto seg = Segment::open(seg_dir);
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg->get_metadata(0)->at("a"), "1");
    auto bad = seg->get_metadata(1);
    ASSERT_FALSE(bad.ok());
    // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves
    // the parser's detail open.
    EXPECT_EQ(bad.error().to_string().rfind("Invalid JSON: ", 0), 0u);
    EXPECT_EQ(seg->get_metadata(2).error().to_string(), "Document ID out of range");
}

TEST(Segment, SemanticSearchEdgeCases) {
    TempDir dir;
    const std::vector<SegmentDoc> docs = {
        {"a", {1, 0}, {}}, {"b", {0, 0}, {}}, {"c", {2, 0}, {}},
        {"d", {0, 1}, {}}, {"e", {1, 0}, {}},
    };
    auto seg = Segment::open(build_segment(dir.path(), docs, 2));
    ASSERT_TRUE(seg.ok());
    const std::vector<float> q{1, 0};
    // A query of the wrong dimension, a query of zero length as a vector, and a limit of 0 each
    // give an empty result, not an error.
    EXPECT_TRUE(seg->search_semantic(std::vector<float>{1, 0, 0}, 5).empty());
    EXPECT_TRUE(seg->search_semantic(std::vector<float>{0, 0}, 5).empty());
    EXPECT_TRUE(seg->search_semantic(q, 0).empty());
    auto all = seg->search_semantic(q, 10);
    ASSERT_EQ(all.size(), 5u);
    // Three rows score 1.0: ascending ids; then the zero row and the orthogonal one (both 0.0).
    std::vector<uint64_t> ids;
    for (auto& [d, s] : all) ids.push_back(d);
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 2, 4, 1, 3}));
    EXPECT_FLOAT_EQ(all[0].second, 1.0f);
    EXPECT_EQ(all[3].second, 0.0f);
    // Three rows tie at 1.0, since {2, 0} gives 2 / (1 * 2). Cutting to two must keep the lowest
    // ids, 0 and 2, and drop 4.
    auto top2 = seg->search_semantic(q, 2);
    ASSERT_EQ(top2.size(), 2u);
    EXPECT_EQ(top2[0].first, 0u);
    EXPECT_EQ(top2[1].first, 2u);
}

// Both NaN rows score NaN, even {1, nan}, because 0 * NaN is NaN. The others score about 0.707 and
// -1, so the order is 1, 3, then the NaN rows by id. NaN compares false with everything, so an
// ordering by plain `<` would be inconsistent; every limit is tried because the selection could go
// wrong at any cut.
TEST(Segment, NanScoresSortLast) {
    TempDir dir;
    const float nan = std::nanf("");
    const std::vector<SegmentDoc> docs = {
        {"a", {nan, 1}, {}}, {"b", {1, 1}, {}}, {"c", {1, nan}, {}}, {"d", {-1, 0}, {}}};
    auto seg = Segment::open(build_segment(dir.path(), docs, 2));
    ASSERT_TRUE(seg.ok());
    for (size_t k : {1, 2, 3, 4}) {
        auto r = seg->search_semantic(std::vector<float>{1, 0}, k);
        ASSERT_EQ(r.size(), k);
        const std::vector<uint64_t> want = {1, 3, 0, 2};
        for (size_t i = 0; i < k; ++i) EXPECT_EQ(r[i].first, want[i]) << k;
    }
}

TEST(CosineScan, MatchesScalarReferenceOverOddShapes) {
    std::mt19937 rng(3);
    // The shapes include dimensions that are not multiples of 8, which leave a remainder after
    // full vector steps, and odd row counts, which leave one row without a partner.
    for (size_t dim : {1u, 3u, 7u, 8u, 17u, 64u, 384u, 385u}) {
        for (size_t rows : {1u, 5u, 33u}) {
            auto q = testing_util::random_vector(rng, dim);
            auto m = testing_util::random_vector(rng, dim * rows);
            std::vector<float> d1(rows), n1(rows), d2(rows), n2(rows);
            dot_and_sqnorm_rows(q.data(), m.data(), rows, dim, d1.data(), n1.data());
            dot_and_sqnorm_rows_scalar(q.data(), m.data(), rows, dim, d2.data(), n2.data());
            for (size_t r = 0; r < rows; ++r) {
                // Rounding error in a dot product grows with the size of the row, so the tolerance
                // scales with its norm; the added 1 keeps it from vanishing for tiny rows.
                EXPECT_NEAR(d1[r], d2[r], 1e-4f * (1.0f + std::sqrt(n2[r]))) << dim;
                EXPECT_NEAR(n1[r], n2[r], 1e-4f * (1.0f + n2[r])) << dim;
                // A row's sums do not depend on the rows beside it (rows
                // are summed two at a time): alone it gives the same bits.
                float d_alone = 0, n_alone = 0;
                dot_and_sqnorm_rows(q.data(), m.data() + r * dim, 1, dim, &d_alone, &n_alone);
                EXPECT_EQ(std::memcmp(&d_alone, &d1[r], sizeof(float)), 0) << dim << " row " << r;
                EXPECT_EQ(std::memcmp(&n_alone, &n1[r], sizeof(float)), 0) << dim << " row " << r;
            }
        }
    }
}

TEST(Segment, SemanticScoresMatchReferenceCosine) {
    TempDir dir;
    std::mt19937 rng(11);
    const size_t dim = 37;
    std::vector<SegmentDoc> docs;
    for (int i = 0; i < 40; ++i) docs.push_back({"t", testing_util::random_vector(rng, dim), {}});
    auto seg = Segment::open(build_segment(dir.path(), docs, dim));
    ASSERT_TRUE(seg.ok());
    auto q = testing_util::random_vector(rng, dim);
    // The limit equals the document count, so every row's score is checked and not just the best
    // ones. The reference below sums in double, which keeps its own rounding far under the 1e-5
    // tolerance.
    auto r = seg->search_semantic(q, 40);
    ASSERT_EQ(r.size(), 40u);
    for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i - 1].second, r[i].second);
    for (auto& [d, s] : r) {
        double dot = 0, nq = 0, nr = 0;
        for (size_t i = 0; i < dim; ++i) {
            dot += double(q[i]) * docs[d].vec[i];
            nq += double(q[i]) * q[i];
            nr += double(docs[d].vec[i]) * docs[d].vec[i];
        }
        EXPECT_NEAR(s, dot / std::sqrt(nq * nr), 1e-5);
    }
}

// The existing directory is replaced as a whole, not merged: the file of the same name gets new
// content and the unrelated `leftover` disappears.
TEST(SegmentFiles, FinishReplacesAnExistingDirectory) {
    TempDir dir;
    const fs::path final_dir = dir / "segments" / "seg_000000";
    fs::create_directories(final_dir);
    spit(final_dir / "docs.bin", "stale stale stale");
    spit(final_dir / "leftover", "x");
    build_segment(dir.path(), {{"fresh", {1}, {}}}, 1);
    EXPECT_EQ(slurp(final_dir / "docs.bin"), "fresh\n");
    EXPECT_FALSE(fs::exists(final_dir / "leftover"));
    EXPECT_FALSE(fs::exists(dir / "temp" / "seg_0"));
}

// Every count, length and offset is checked against the file sizes: each of
// these corruptions fails the open with an error (never a crash or huge allocation).
TEST(Segment, CorruptFilesFailToOpen) {
    // `needle` is text the error message must contain, so a case passes only if the failure names
    // the expected file.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> corrupt;
        const char* needle;
    };
    // Overwrites bytes in place, so the file keeps its size as long as the patch ends within it.
    auto patch = [](const fs::path& p, size_t at, const std::string& bytes) {
        std::string s = slurp(p);
        s.replace(at, bytes.size(), bytes);
        spit(p, s);
    };
    auto truncate = [](const fs::path& p, size_t n) { fs::resize_file(p, n); };
    // The intact segment has three documents of dimension 2: vectors.bin is 3 * 2 * 4 = 24 bytes
    // and docs.idx is 8 + 3 * 8 = 32. The texts with their newlines take 6, 5 and 6 bytes, giving
    // offsets 0, 6 and 11, stored at bytes 8, 16 and 24. Cutting docs.bin to 8 bytes is reported
    // against docs.idx because offset 11 then lies past the end.
    const Case cases[] = {
        {"no segment.json", [](const fs::path& d) { fs::remove(d / "segment.json"); },
         "segment.json"},
        {"no vectors.bin", [](const fs::path& d) { fs::remove(d / "vectors.bin"); }, "vectors.bin"},
        {"vectors truncated", [&](const fs::path& d) { truncate(d / "vectors.bin", 20); },
         "vectors.bin"},
        {"vectors too long",
         [](const fs::path& d) { spit(d / "vectors.bin", std::string(100, 'x')); }, "vectors.bin"},
        {"huge doc_count",
         [](const fs::path& d) {
             // The count is 2^62. Times dimension 2 and 4 bytes per float that is 2^65, which
             // wraps to 0 in 64 bits, so a plain product cannot be relied on for the size check.
             spit(
                 d / "segment.json",
                 R"({"id":0,"doc_count":4611686018427387904,"dimension":2,"created_at":1,"total_bytes":1})");
         },
         "vectors.bin"},
        {"huge dimension (overflow)",
         [](const fs::path& d) {
             // Three times this dimension is 2^64 + 2, which wraps to 2 and would suggest a file
             // of only 8 bytes.
             spit(
                 d / "segment.json",
                 R"({"id":0,"doc_count":3,"dimension":6148914691236517206,"created_at":1,"total_bytes":1})");
         },
         "vectors.bin"},
        {"docs.idx truncated", [&](const fs::path& d) { truncate(d / "docs.idx", 20); },
         "docs.idx"},
        {"docs.idx empty", [&](const fs::path& d) { truncate(d / "docs.idx", 0); }, "docs.idx"},
        {"docs.idx huge count",
         [&](const fs::path& d) { patch(d / "docs.idx", 0, le64(uint64_t{1} << 61)); }, "docs.idx"},
        {"docs.idx wrong count", [&](const fs::path& d) { patch(d / "docs.idx", 0, le64(2)); },
         "docs.idx"},
        {"offset out of order", [&](const fs::path& d) { patch(d / "docs.idx", 16, le64(0)); },
         "docs.idx"},
        {"offset beyond docs.bin",
         [&](const fs::path& d) { patch(d / "docs.idx", 24, le64(1000)); }, "docs.idx"},
        {"docs.bin truncated", [&](const fs::path& d) { truncate(d / "docs.bin", 8); }, "docs.idx"},
        {"bm25 truncated", [&](const fs::path& d) { truncate(d / "bm25.bin", 30); }, "bm25.bin"},
        {"bm25 huge count", [&](const fs::path& d) { patch(d / "bm25.bin", 0, le64(UINT64_MAX)); },
         "bm25.bin"},
        {"bm25 other doc count",
         [&](const fs::path& d) {
             // This index is well formed but covers one document while the segment has three, so
             // it is the disagreement between the files that must be caught.
             Bm25Index ix;
             ix.add_document(0, "x");
             spit(d / "bm25.bin", ix.serialize());
         },
         "bm25.bin"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path seg_dir = build_segment(
            dir.path(), {{"alpha", {1, 0}, {}}, {"beta", {0, 1}, {}}, {"gamma", {1, 1}, {}}}, 2);
        // Opening the intact segment first shows that the later failure comes from the corruption
        // and not from the setup.
        ASSERT_TRUE(Segment::open(seg_dir).ok());
        c.corrupt(seg_dir);
        auto s = Segment::open(seg_dir);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_NE(s.error().to_string().find(c.needle), std::string::npos)
            << c.name << ": " << s.error().to_string();
    }
}

TEST(Segment, TrailingBytesInDocsIdxAreIgnored) {
    TempDir dir;
    const fs::path seg_dir = build_segment(dir.path(), {{"alpha", {1}, {}}, {"beta", {2}, {}}}, 1);
    fs::remove(seg_dir / kChecksumsFile);  // a segment of a writer that kept none
    // The count at the front says how many offsets to read: 8 + 2 * 8 = 24 bytes are used and the
    // 4 added ones are left over.
    spit(seg_dir / "docs.idx", slurp(seg_dir / "docs.idx") + "junk");
    auto s = Segment::open(seg_dir);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(*s->get_text(1), "beta");
}

TEST(Segment, DocsBinShrinkingAfterOpenGivesAnError) {
    TempDir dir;
    const fs::path seg_dir = build_segment(dir.path(), {{"alpha", {1}, {}}, {"beta", {2}, {}}}, 1);
    auto s = Segment::open(seg_dir);
    ASSERT_TRUE(s.ok());
    // The segment is already open, so its offsets were accepted against the old size. With 3 bytes
    // left, neither "alpha" at 0 nor "beta" at 6 can be read in full, and each read must report
    // that itself.
    fs::resize_file(seg_dir / "docs.bin", 3);
    EXPECT_FALSE(s->get_text(0).ok());
    EXPECT_FALSE(s->get_text(1).ok());
    // Offset 6 still starts document 1, but 0xFF and 0xFE never occur in UTF-8. The same open
    // segment sees the new bytes, so text is validated when it is fetched.
    spit(seg_dir / "docs.bin", "alpha\n\xff\xfe\n");
    auto bad = s->get_text(1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("Invalid UTF-8: ", 0), 0u);
}

}  // namespace
}  // namespace vemrix
