// Index inspection, deletion and keyword search through the C functions, on
// a small index written here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rag/index_reader.h"
#include "rag/index_writer.h"
#include "rag/segment_cache.h"
#include "vemrix.h"

namespace fs = std::filesystem;

namespace vemrix {
namespace {

void spit_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class CapiIndexFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vemrix_capi_index_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        IndexConfig config;
        config.dimension = 2;
        config.embedding_model = "minilm-l6-v2";
        auto writer = IndexWriter::create(dir / "index", config);
        ASSERT_TRUE(writer.ok());
        const float v[2] = {1.0f, 0.0f};
        Metadata quoted{{"source", "a \"b\".md"}, {"lang", "en"}};
        ASSERT_TRUE(writer->add("rust borrow checker", v, quoted).ok());
        ASSERT_TRUE(writer->add("python garbage collector", v).ok());
        ASSERT_TRUE(writer->add(std::string("borrow\0hidden", 13), v).ok());
        ASSERT_TRUE(writer->commit().ok());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string idx() const { return (dir / "index").string(); }

    fs::path dir;
};

TEST_F(CapiIndexFixture, InfoReportsTheIndexAndItsPathAsGiven) {
    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_OK);
    EXPECT_STREQ(info.path, idx().c_str());
    EXPECT_EQ(info.document_count, 3u);
    EXPECT_EQ(info.segment_count, 1u);
    EXPECT_EQ(info.dimension, 2u);
    EXPECT_GT(info.size_bytes, 0u);
    ASSERT_NE(info.model_name, nullptr);
    EXPECT_STREQ(info.model_name, "minilm-l6-v2");
    vemrix_index_info_free(info);

    // A directory without a valid config.json: 3 with the reading error,
    // which names the file.
    fs::create_directories(dir / "plain");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_index_info((dir / "plain").string().c_str(), &info),
              VEMRIX_ERROR_MODEL_NOT_FOUND);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    EXPECT_EQ(std::string(vemrix_last_error_message()),
              "Damaged index at " + (dir / "plain").string() + ": failed to open " +
                  (dir / "plain" / "config.json").string() + ": No such file or directory");
    spit_bytes(dir / "plain" / "config.json", "");
    EXPECT_EQ(vemrix_index_info((dir / "plain").string().c_str(), &info),
              VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_EQ(std::string(vemrix_last_error_message())
                  .rfind("Damaged index at " + (dir / "plain").string() + ": " +
                             (dir / "plain" / "config.json").string() + ": parse error at line 1",
                         0),
              0u)
        << vemrix_last_error_message();
}

// An index of two segments whose first one lost its metadata: the index
// reports the damage, naming the segment and the file, while keyword
// searches go on over the second segment.
TEST_F(CapiIndexFixture, DamagedSegmentFailsInfoWhileSearchesGoOn) {
    const fs::path two = dir / "two";
    {
        IndexConfig config;
        config.dimension = 2;
        auto writer = IndexWriter::create(two, config);
        ASSERT_TRUE(writer.ok());
        const float v[2] = {1.0f, 0.0f};
        ASSERT_TRUE(writer->add("first segment words", v).ok());
        ASSERT_TRUE(writer->flush_segment().ok());
        ASSERT_TRUE(writer->add("second segment words", v).ok());
        ASSERT_TRUE(writer->commit().ok());
    }
    VemrixIndexInfo info{};
    ASSERT_EQ(vemrix_index_info(two.string().c_str(), &info), VEMRIX_OK);
    EXPECT_EQ(info.segment_count, 2u);
    vemrix_index_info_free(info);

    spit_bytes(two / "segments" / "seg_000000" / "metadata.jsonl", "");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_index_info(two.string().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    const std::string message = vemrix_last_error_message();
    EXPECT_EQ(message, "Damaged index at " + two.string() +
                           ": segment seg_000000 failed to load: corrupt segment " +
                           (two / "segments" / "seg_000000").string() +
                           ": metadata.jsonl: holds 0 lines for 1 documents");

    VemrixSearchResults res{};
    ASSERT_EQ(vemrix_search_keywords(two.string().c_str(), "segment words", 5, &res), VEMRIX_OK);
    ASSERT_EQ(res.len, 1u);
    EXPECT_STREQ(res.results[0].text, "second segment words");
    EXPECT_EQ(res.results[0].id, 0u);
    vemrix_search_results_free(res.results, res.len);
}

// The lines of /proc/self/maps that name a file below `dir`.
std::vector<std::string> mappings_below(const fs::path& dir) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(maps, line);)
        if (line.find(dir.string() + "/") != std::string::npos) out.push_back(line);
    return out;
}

// Searches keep segments mapped between calls; deleting the index lets go of
// them at once, also when the searches named the index by another path.
TEST_F(CapiIndexFixture, DeleteLeavesNoMappingOfTheDeletedFiles) {
    fs::create_directory_symlink(dir / "index", dir / "link");
    for (const fs::path& via : {dir / "index", dir / "link"}) {
        auto reader = IndexReader::open(via, &SegmentCache::shared());
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader->search_keyword("borrow", 5).size(), 2u);
    }
    EXPECT_FALSE(mappings_below(dir).empty());
    ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    EXPECT_EQ(mappings_below(dir), std::vector<std::string>{});
}

TEST_F(CapiIndexFixture, KeywordHitsBecomeRecordsWithJsonMetadata) {
    VemrixSearchResults res{};
    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "borrow checker", 5, &res), VEMRIX_OK);
    ASSERT_EQ(res.len, 2u);
    EXPECT_STREQ(res.results[0].text, "rust borrow checker");
    auto meta = nlohmann::json::parse(res.results[0].metadata_json);
    EXPECT_EQ(meta, nlohmann::json({{"source", "a \"b\".md"}, {"lang", "en"}}));
    // No spaces in the compact form.
    EXPECT_EQ(std::string(res.results[0].metadata_json).find(": "), std::string::npos);
    // The chunk holding a NUL byte arrives as an empty text; no metadata is "{}".
    EXPECT_STREQ(res.results[1].text, "");
    EXPECT_STREQ(res.results[1].metadata_json, "{}");
    EXPECT_GE(res.results[0].score, res.results[1].score);
    vemrix_search_results_free(res.results, res.len);

    ASSERT_EQ(vemrix_search_keywords(idx().c_str(), "zebra", 5, &res), VEMRIX_OK);
    EXPECT_EQ(res.results, nullptr);
    EXPECT_EQ(res.len, 0u);
}

TEST_F(CapiIndexFixture, DeleteRemovesTheIndex) {
    ASSERT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_OK);
    EXPECT_FALSE(fs::exists(dir / "index"));
    VemrixIndexInfo info{};
    EXPECT_EQ(vemrix_index_info(idx().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    EXPECT_EQ(vemrix_index_delete(idx().c_str()), VEMRIX_ERROR_INFERENCE_FAILED);
    EXPECT_STREQ(vemrix_last_error_message(), ("Index not found at " + idx()).c_str());
}

}  // namespace
}  // namespace vemrix
