#include "engine/hub/model_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/base/log.h"
#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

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
        EXPECT_EQ(server.count("/" + repo + "/resolve/main/sentence_bert_config.json"), c.attempts)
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

// The bytes of a one-tensor safetensors file whose data section holds
// `data_bytes` bytes while its header places data up to `data_end`.
std::string fetch_safetensors_text(std::uint64_t data_end, std::size_t data_bytes,
                                   const std::string& extra = "") {
    const std::string header = "{" + extra + "\"w\":{\"dtype\":\"U8\",\"shape\":[" +
                               std::to_string(data_end) + "],\"data_offsets\":[0," +
                               std::to_string(data_end) + "]}}";
    const std::vector<uint8_t> data(data_bytes, 7);
    const auto bytes = testing::safetensors_bytes(header, data);
    return std::string(bytes.begin(), bytes.end());
}

TEST(SafetensorsCutShort, Table) {
    struct Case {
        const char* what;
        std::string bytes;
        bool cut_short;
    };
    const std::string whole = fetch_safetensors_text(16, 16);
    std::string bad_length(8, '\0');
    bad_length[0] = 100;  // 100 header bytes, but the file ends first
    bad_length += "{}";
    std::string zero_length(8, '\0');
    const Case cases[] = {
        {"whole", whole, false},
        {"one data byte short", fetch_safetensors_text(16, 15), true},
        {"no data at all", fetch_safetensors_text(16, 0), true},
        {"bytes past the data", fetch_safetensors_text(16, 20), false},
        {"metadata ignored",
         fetch_safetensors_text(16, 16, "\"__metadata__\":{\"format\":\"pt\"},"), false},
        {"offset past any file", fetch_safetensors_text(uint64_t{1} << 62, 4), true},
        {"empty file", "", false},
        {"shorter than the length field", "abc", false},
        {"header longer than the file", bad_length, false},
        {"zero header length", zero_length, false},
        {"header not JSON", whole.substr(0, 8) + std::string(whole.size() - 8, '['), false},
        {"not a safetensors file", "weights of some other kind", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = fs::path(dir.path()) / "m.safetensors";
        std::ofstream(p, std::ios::binary) << c.bytes;
        EXPECT_EQ(safetensors_file_cut_short(p), c.cut_short);
    }
    EXPECT_FALSE(safetensors_file_cut_short(fs::path(dir.path()) / "missing.safetensors"));
}

// A weights file that lost its tail keeps its final name, so the downloader
// alone would skip it: the fetch removes it and downloads it again, and
// leaves whole files (and files it cannot judge) alone.
TEST_F(ModelFetch, WeightsCutShortAreFetchedAgain) {
    serve_common("o/c");
    server.serve("/o/c/resolve/main/sentence_bert_config.json", "{}");
    server.serve("/o/c/resolve/main/model.safetensors.index.json",
                 R"({"weight_map":{"a":"one.safetensors","b":"two.safetensors"}})");
    const std::string one = fetch_safetensors_text(16, 16);
    const std::string two = fetch_safetensors_text(32, 32);
    server.serve("/o/c/resolve/main/one.safetensors", one);
    server.serve("/o/c/resolve/main/two.safetensors", two);
    const ModelInfo sharded = info("o/c", "model.safetensors.index.json");
    ASSERT_TRUE(fetch_model_files(dir.path(), sharded, false, true).ok());
    EXPECT_TRUE(model_files_present(dir.path(), sharded, false));

    const fs::path two_path = fs::path(dir.path()) / "two.safetensors";
    fs::resize_file(two_path, fs::file_size(two_path) - 5);
    EXPECT_FALSE(model_files_present(dir.path(), sharded, false));
    log::ScopedCapture cap;
    const auto before = server.requests().size();
    ASSERT_TRUE(fetch_model_files(dir.path(), sharded, false, true).ok());
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.count("/o/c/resolve/main/two.safetensors"), 2u);
    EXPECT_EQ(fetch_read_file(two_path), two);
    EXPECT_EQ(cap.sink().count_containing("is shorter than its header says; fetching it again"),
              1u);
    EXPECT_TRUE(model_files_present(dir.path(), sharded, false));

    // The single-file form likewise.
    TempDir single;
    server.serve("/o/c/resolve/main/model.safetensors", one);
    const ModelInfo plain = info("o/c", "model.safetensors");
    ASSERT_TRUE(fetch_model_files(single.path(), plain, false, true).ok());
    const fs::path weights = fs::path(single.path()) / "model.safetensors";
    fs::resize_file(weights, fs::file_size(weights) - 3);
    EXPECT_FALSE(model_files_present(single.path(), plain, false));
    ASSERT_TRUE(fetch_model_files(single.path(), plain, false, true).ok());
    EXPECT_EQ(server.count("/o/c/resolve/main/model.safetensors"), 2u);
    EXPECT_EQ(fetch_read_file(weights), one);
}

TEST_F(ModelFetch, PresenceFollowsTheFilesAFetchBrings) {
    const ModelInfo with_gguf = info("o/p", "model.safetensors", "o/p-GGUF/resolve/main/m.gguf");
    const ModelInfo without_gguf = info("o/p", "model.safetensors");
    const fs::path f = dir.path();
    auto write = [&](const char* name) { std::ofstream(f / name) << "x"; };
    EXPECT_FALSE(model_files_present(f, without_gguf, false));
    write("config.json");
    write("model.safetensors");
    EXPECT_FALSE(model_files_present(f, without_gguf, false));  // no tokenizer
    write("tokenizer.json");
    EXPECT_TRUE(model_files_present(f, without_gguf, false));
    // GGUF preferred: model.gguf when the entry lists one, else the safetensors.
    EXPECT_FALSE(model_files_present(f, with_gguf, true));
    EXPECT_TRUE(model_files_present(f, without_gguf, true));
    write("model.gguf");
    EXPECT_TRUE(model_files_present(f, with_gguf, true));
    fs::remove(f / "model.safetensors");
    EXPECT_TRUE(model_files_present(f, with_gguf, true));
    EXPECT_FALSE(model_files_present(f, with_gguf, false));
}

}  // namespace
}  // namespace vemrix
