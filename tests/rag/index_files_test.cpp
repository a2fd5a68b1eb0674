/*
 * Pins the on-disk text of the index's JSON records, the names of its segment folders and the
 * whole-file write that stores them. Writers are compared with complete strings, so a changed key
 * order, indent or escape fails here. Readers are looser than writers: they take fields in other
 * orders, unknown fields and arrays, but refuse a record whose required field is missing or has
 * the wrong type. The cases share no state, and only the last one touches the disk.
 */
#include "rag/index_files.h"

#include <gtest/gtest.h>

#include "rag/fs_util.h"
#include "rag/json_text.h"
#include "rag_test_util.h"

namespace vemrix {
namespace {

using testing_util::TempDir;

// The limits 10000 and 104857600 are never set here, so they also pin the defaults of IndexConfig.
// Optional values that are absent are written as null rather than left out, and no newline follows
// the closing brace.
TEST(IndexFiles, RecordsWriteTheExactLayout) {
    IndexConfig c;
    c.dimension = 384;
    c.embedding_model = std::string("minilm-l6-v2");
    EXPECT_EQ(c.to_json(),
              "{\n  \"dimension\": 384,\n  \"max_docs_per_segment\": 10000,\n  "
              "\"max_segment_memory\": 104857600,"
              "\n  \"embedding_model\": \"minilm-l6-v2\",\n  \"model_name\": null,\n  "
              "\"created_at\": null,"
              "\n  \"version\": 1\n}");
    EXPECT_EQ((IndexManifest{25, 3, 8}).to_json(),
              "{\n  \"total_docs\": 25,\n  \"segment_count\": 3,\n  \"dimension\": 8\n}");
    // The initialisers are positional and their values all differ, so swapping two members of the
    // struct shows up in the text.
    EXPECT_EQ(
        (SegmentMeta{7, 2, 4, 1700000000, 42}).to_json(),
        "{\n  \"id\": 7,\n  \"doc_count\": 2,\n  \"dimension\": 4,\n  \"created_at\": 1700000000,"
        "\n  \"total_bytes\": 42\n}");
}

TEST(IndexFiles, StringsAreEscapedAsSpecified) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"a/b é \x7f", "\"a/b é \x7f\""},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, since json_append_string adds to what is already there.
        std::string out;
        json_append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(json_compact_object({}), "{}");
    // The compact form has no spaces or line breaks, and its values go through the same escaping.
    EXPECT_EQ(json_compact_object({{"a", "x\ny"}, {"b", "\"q\""}}),
              "{\"a\":\"x\\ny\",\"b\":\"\\\"q\\\"\"}");
}

// The unset names are written as null and must come back as absent, not as empty strings.
TEST(IndexFiles, ConfigRoundTripsWithAbsentValues) {
    IndexConfig c;
    c.dimension = 3;
    c.created_at = 5;
    auto back = IndexConfig::from_json(c.to_json());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c);
    EXPECT_FALSE(back->embedding_model.has_value());
}

TEST(IndexFiles, ReaderAcceptsOrderExtrasWhitespaceAndArrays) {
    // The first text leaves out the optional fields and nests an unknown one. The array form goes
    // by position: 8 is the dimension, 2 the documents per segment, 1 the memory, 9 created_at and
    // the last 1 the version.
    const char* ok_texts[] = {
        R"({"version": 1, "x": {"a": [1, 2]}, "max_segment_memory": 1, "dimension": 8,
            "max_docs_per_segment": 2, "extra": "s"})",
        "\r\n\t{\"dimension\":8,\"max_docs_per_segment\":2,\"max_segment_memory\":1,\"embedding_"
        "model\":null,"
        "\"version\":1}\n",
        R"([8, 2, 1, "m", null, 9, 1])",
    };
    for (const char* t : ok_texts) {
        auto c = IndexConfig::from_json(t);
        ASSERT_TRUE(c.ok()) << t << " -> " << c.error().to_string();
        EXPECT_EQ(c->dimension, 8u);
        EXPECT_EQ(c->max_docs_per_segment, 2u);
    }
}

TEST(IndexFiles, ReaderRefusesBadRecordsWithClearMessages) {
    struct Case {
        std::string text;
        // An empty needle is found in every message, so such a case checks only that the text is
        // refused.
        std::string needle;
    };
    // The version 4294967296 is 2^32, one more than a u32 holds. An array must have exactly seven
    // elements: six is an invalid length, while an eighth counts as trailing characters.
    const Case cases[] = {
        {R"({"dimension": 1, "max_docs_per_segment": 1, "max_segment_memory": 1})",
         "missing field `version`"},
        {R"({"max_docs_per_segment": 1, "max_segment_memory": 1})", "missing field `dimension`"},
        {R"({"dimension": 1, "dimension": 2, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1})",
         "duplicate field `dimension`"},
        {R"([1, 2, 3, null, null, null])",
         "invalid length 6, expected struct IndexConfig with 7 elements"},
        {R"([1, 2, 3, null, null, null, 1, 5])", "trailing characters"},
        {R"("config")", "expected struct IndexConfig"},
        {R"({"dimension": -1, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1})",
         "expected u64"},
        {R"({"dimension": 1.5, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1})",
         "expected u64"},
        {R"({"dimension": 1, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 4294967296})",
         "expected u32"},
        {R"({"dimension": 1, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1} x)",
         ""},
        {R"({"dimension": 1, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1,
             "embedding_model": 3})",
         "expected a string"},
        {"{\"dimension\": 1, \"embedding_model\": \"\xff\"}", "UTF-8"},
        {"", ""},
        // Numbers too large for a double come out of the parser as range errors.
        {R"({"dimension": 17662E6118, "max_docs_per_segment": 1, "max_segment_memory": 1, "version": 1})",
         "number overflow"},
        {"[1e999]", "number overflow"},
    };
    for (const auto& c : cases) {
        auto r = IndexConfig::from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().to_string().find(c.needle), std::string::npos) << r.error().to_string();
    }
    // created_at may be absent from a config but is required in a segment's record.
    auto seg =
        SegmentMeta::from_json(R"({"id": 0, "doc_count": 1, "dimension": 2, "total_bytes": 3})");
    ASSERT_FALSE(seg.ok());
    EXPECT_NE(seg.error().to_string().find("missing field `created_at`"), std::string::npos);
    auto seg_str =
        SegmentMeta::from_json(R"({"id": 0, "doc_count": "1", "dimension": 2, "created_at": 1,
                                             "total_bytes": 3})");
    ASSERT_FALSE(seg_str.ok());
    EXPECT_NE(seg_str.error().to_string().find("invalid type"), std::string::npos);
}

// Final names are padded to at least six digits and longer numbers are not cut; temporary names
// are not padded.
TEST(IndexFiles, SegmentNames) {
    EXPECT_EQ(segment_dir_name(7), "seg_000007");
    EXPECT_EQ(temp_segment_dir_name(7), "seg_7");
    EXPECT_EQ(segment_dir_name(1234567), "seg_1234567");
    struct Case {
        const char* name;
        std::optional<uint64_t> n;
    };
    // Parsing is wider than naming: missing zeros or a plus sign are accepted. UINT64_MAX still
    // fits, and one more gives no number instead of wrapping to 0.
    const Case cases[] = {
        {"seg_5", 5},
        {"seg_000005", 5},
        {"seg_+5", 5},
        {"seg_", std::nullopt},
        {"seg_-1", std::nullopt},
        {"seg_1a", std::nullopt},
        {"seg_18446744073709551615", UINT64_MAX},
        {"seg_18446744073709551616", std::nullopt},
        {"seg", std::nullopt},
        {"xseg_1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_segment_number(c.name), c.n) << c.name;
}

TEST(IndexFiles, AtomicWriteReplacesWholeAndLeavesNoTemp) {
    TempDir dir;
    const auto p = dir / "config.json";
    ASSERT_TRUE(write_file_atomic(p, "first").ok());
    ASSERT_TRUE(write_file_atomic(p, "second").ok());
    EXPECT_EQ(testing_util::slurp(p), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
    // A missing parent folder is not created; the write fails.
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "x.json", "y").ok());
}

}  // namespace
}  // namespace vemrix
