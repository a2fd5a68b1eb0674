// Index inspection, deletion and keyword search through the C functions, on
// a small index written here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "rag/index_writer.h"
#include "vemrix.h"

namespace fs = std::filesystem;

namespace vemrix {
namespace {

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

    // A directory without a valid config.json: 3 with the reading error.
    fs::create_directories(dir / "plain");
    vemrix_clear_error();
    EXPECT_EQ(vemrix_index_info((dir / "plain").string().c_str(), &info), VEMRIX_ERROR_MODEL_NOT_FOUND);
    ASSERT_NE(vemrix_last_error_message(), nullptr);
    EXPECT_EQ(std::string(vemrix_last_error_message()).rfind("Indexing failed: ", 0), 0u);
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
