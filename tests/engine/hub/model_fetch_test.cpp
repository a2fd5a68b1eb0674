#include "engine/hub/model_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/base/log.h"
#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::TempDir;

std::string fetch_read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ModelFetch : public ::testing::Test {
  protected:
    void SetUp() override { set_download_retry_unit(std::chrono::milliseconds(1)); }
    void TearDown() override { set_download_retry_unit(std::chrono::milliseconds(2000)); }

    ModelInfo info(const std::string& repo, const std::string& weights,
                   std::optional<std::string> gguf = std::nullopt) const {
        ModelInfo i;
        const std::string base = server.base_url() + "/" + repo + "/resolve/main/";
        i.weights_url = base + weights;
        i.tokenizer_url = base + "tokenizer.json";
        i.config_url = base + "config.json";
        if (gguf) i.gguf_url = server.base_url() + "/" + *gguf;
        return i;
    }
    void serve_common(const std::string& repo) {
        const std::string base = "/" + repo + "/resolve/main/";
        server.serve(base + "tokenizer.json", "{\"tok\":1}");
        server.serve(base + "config.json", "{\"cfg\":1}");
    }

    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p5{"all_proxy", nullptr},
        p6{"ALL_PROXY", nullptr};
    HttpTestServer server;
    TempDir dir;
};

TEST_F(ModelFetch, SingleFileModelWithOptionalSettingsMissing) {
    serve_common("o/m");
    server.serve("/o/m/resolve/main/model.safetensors", "weights");
    log::ScopedCapture cap;
    ::testing::internal::CaptureStderr();
    auto r = fetch_model_files(fs::path(dir.path()) / "a" / "b", info("o/m", "model.safetensors"),
                               false, false);
    // The optional file's retries stay silent even for a caller that is not quiet.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, fs::path(dir.path()) / "a" / "b" / "model.safetensors");
    EXPECT_EQ(fetch_read_file(*r), "weights");
    // Missing sentence_bert_config.json: one silent attempt (a 404 is final for
    // the optional file), a debug record, no failure.
    EXPECT_EQ(server.count("/o/m/resolve/main/sentence_bert_config.json"), 1u);
    EXPECT_EQ(cap.sink().count_containing(
                  "no sentence_bert_config.json for this model (Failed to download "
                  "sentence_bert_config.json: HTTP 404 Not Found)"),
              1u);
    auto order = server.requests();
    EXPECT_EQ(order.front().path, "/o/m/resolve/main/tokenizer.json");
    EXPECT_EQ(order[1].path, "/o/m/resolve/main/config.json");
    EXPECT_EQ(order.back().path, "/o/m/resolve/main/model.safetensors");
}

TEST_F(ModelFetch, OptionalSettingsRetriedOnlyWhenTheServerFailed) {
    // A server failure is not an answer about the file: the optional file gets
    // its attempts; "not found" and "gone" are final at once.
    struct Case {
        int status;
        std::size_t attempts;
    };
    for (const Case c : {Case{503, 5u}, Case{500, 5u}, Case{404, 1u}, Case{410, 1u}}) {
        const std::string repo = "o/f" + std::to_string(c.status);
        serve_common(repo);
        server.serve("/" + repo + "/resolve/main/model.safetensors", "weights");
        ServedFile failing;
        failing.status = c.status;
        server.serve("/" + repo + "/resolve/main/sentence_bert_config.json", failing);
        auto r = fetch_model_files(fs::path(dir.path()) / repo, info(repo, "model.safetensors"),
                                   false, true);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(server.count("/" + repo + "/resolve/main/sentence_bert_config.json"),
                  c.attempts)
            << c.status;
        EXPECT_FALSE(fs::exists(fs::path(dir.path()) / repo / "sentence_bert_config.json"));
    }
}

TEST_F(ModelFetch, ShardedModelFetchesEachShardOnceInOrder) {
    serve_common("o/s");
    std::string index = "{\"metadata\":{},\"weight_map\":{";
    for (int i = 0; i < 300; ++i) {
        if (i) index += ",";
        index += "\"t" + std::to_string(i) + "\":\"" +
                 (i % 2 ? "model-00002-of-00002.safetensors" : "model-00001-of-00002.safetensors") +
                 "\"";
    }
    index += ",\"n\":7}}  \n";
    server.serve("/o/s/resolve/main/model.safetensors.index.json", index);
    server.serve("/o/s/resolve/main/model-00001-of-00002.safetensors", "one");
    server.serve("/o/s/resolve/main/model-00002-of-00002.safetensors", "two");
    server.serve("/o/s/resolve/main/sentence_bert_config.json", "{}");
    ::testing::internal::CaptureStderr();
    auto r =
        fetch_model_files(dir.path(), info("o/s", "model.safetensors.index.json"), false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, fs::path(dir.path()) / "model.safetensors.index.json");
    EXPECT_EQ(err, "  Processing shard 1/2...\n  Processing shard 2/2...\n");
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "model-00002-of-00002.safetensors"), "two");
    EXPECT_EQ(server.count("/o/s/resolve/main/model-00001-of-00002.safetensors"), 1u);
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "sentence_bert_config.json"), "{}");
    // A second fetch asks for nothing.
    const auto before = server.requests().size();
    ASSERT_TRUE(
        fetch_model_files(dir.path(), info("o/s", "model.safetensors.index.json"), false, true)
            .ok());
    EXPECT_EQ(server.requests().size(), before);
}

struct IndexCase {
    const char* text;
    const char* error;  // nullptr: ok
    std::vector<std::string> shards;
};

TEST(ShardIndex, NamesTable) {
    const IndexCase cases[] = {
        {R"({"weight_map":{}})", nullptr, {}},
        {R"({"weight_map":{"a":"s2","b":"s1","c":"s2","d":5}})", nullptr, {"s1", "s2"}},
        {R"({"weight_map":[]})", "Invalid index.json", {}},
        {R"({"other":{}})", "Invalid index.json", {}},
        {R"([1,2])", "Invalid index.json", {}},
        {R"({"weight_map":{"a":"../evil"}})",
         "Invalid index.json: shard name '../evil' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":"/etc/passwd"}})",
         "Invalid index.json: shard name '/etc/passwd' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":".."}})",
         "Invalid index.json: shard name '..' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":""}})",
         "Invalid index.json: shard name '' is not a plain file name",
         {}},
        {R"({"weight_map":{"a":"sub\\x"}})",
         "Invalid index.json: shard name 'sub\\x' is not a plain file name",
         {}},
        // Control characters are escaped, not printed raw.
        {R"({"weight_map":{"a":"x/\n\u0000\u001b"}})",
         "Invalid index.json: shard name 'x/\\n\\0\\u{1b}' is not a plain file name",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = shard_names_from_index(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(*r, c.shards);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    EXPECT_FALSE(shard_names_from_index("{\"weight_map\":{}} trailing").ok());
    EXPECT_FALSE(shard_names_from_index("").ok());
}

TEST_F(ModelFetch, UnsafeShardNameRequestsNoShard) {
    serve_common("o/u");
    server.serve("/o/u/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"ok.safetensors","b":"../../outside"}})");
    server.serve("/o/u/resolve/main/sentence_bert_config.json", "{}");
    auto r =
        fetch_model_files(dir.path(), info("o/u", "model.safetensors.index.json"), false, true);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), HasSubstr("../../outside"));
    EXPECT_EQ(server.count("/o/u/resolve/main/ok.safetensors"), 0u);
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "model.safetensors.index.json"));
}

TEST_F(ModelFetch, ShardNamesAreOneEscapedPathSegment) {
    serve_common("o/q");
    server.serve("/o/q/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"x?y#z w.safetensors"}})");
    server.serve("/o/q/resolve/main/sentence_bert_config.json", "{}");
    server.serve("/o/q/resolve/main/x%3Fy%23z%20w.safetensors", "shard");
    auto r =
        fetch_model_files(dir.path(), info("o/q", "model.safetensors.index.json"), false, true);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(fetch_read_file(fs::path(dir.path()) / "x?y#z w.safetensors"), "shard");
}

TEST_F(ModelFetch, GgufChoice) {
    serve_common("o/g");
    server.serve("/o/g/resolve/main/sentence_bert_config.json", "{}");
    server.serve("/o/g-GGUF/resolve/main/m.gguf", "gguf");
    server.serve("/o/g/resolve/main/model.safetensors", "st");
    ::testing::internal::CaptureStderr();
    auto r = fetch_model_files(
        dir.path(), info("o/g", "model.safetensors", "o/g-GGUF/resolve/main/m.gguf"), true, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, fs::path(dir.path()) / "model.gguf");
    EXPECT_EQ(fetch_read_file(*r), "gguf");
    EXPECT_EQ(server.count("/o/g/resolve/main/model.safetensors"), 0u);

    TempDir other;
    ::testing::internal::CaptureStderr();
    auto fb = fetch_model_files(other.path(), info("o/g", "model.safetensors"), true, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  GGUF not available, falling back to SafeTensors.\n");
    ASSERT_TRUE(fb.ok());
    EXPECT_EQ(*fb, fs::path(other.path()) / "model.safetensors");
}

}  // namespace
}  // namespace vemrix
