/*
 * Exercises the step that makes a model's folder complete before loading, against a loopback HTTP
 * server that stands in for the hub. The fixture points the global hub address at that server and
 * shortens the retry delay, and each test gets its own temporary cache directory. The function
 * returns a result inside a result, so the tests check the outer one before they read the folder
 * or the TaskError from the inner one. Request counts on the server then show what was fetched,
 * which a look at the folder alone could not prove.
 */
#include "api/download/ensure_model_downloaded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/hub/hub_settings.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::ServedFile;
using testing::TempDir;

// A one-tensor safetensors file, as text to serve.
std::string ensure_test_weights(float v) {
    // Four copies of v fill the 2 by 2 tensor. A different v gives different bytes, which keeps
    // the two shards of the sharded test distinct.
    const std::vector<float> values(4, v);
    const std::vector<uint8_t> bytes =
        testing::SafetensorsWriter().add_f32("w", {2, 2}, values).bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The server and the directory are members, so every test starts with an empty request log and an
// empty cache.
class EnsureDownloaded : public ::testing::Test {
  protected:
    // The hub address must be set before any download starts. A retry unit of one millisecond
    // keeps tests with failing requests from waiting for seconds.
    void SetUp() override {
        set_download_retry_unit(std::chrono::milliseconds(1));
        set_hub_base_url(server.base_url());
        const std::string base = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";
        server.serve(base + "tokenizer.json", "{\"tok\":1}");
        server.serve(base + "config.json", "{\"cfg\":1}");
        server.serve(base + "sentence_bert_config.json", "{}");
        server.serve(base + "model.safetensors", ensure_test_weights(1.0f));
    }
    void TearDown() override {
        // Both settings live outside the fixture and would leak into later tests of the same
        // process, where the server's address is no longer valid.
        set_download_retry_unit(std::chrono::milliseconds(2000));
        set_hub_base_url(std::nullopt);
    }
    // The slash between owner and repository becomes an underscore, so each model takes a single
    // folder level in the cache.
    fs::path folder() const {
        return fs::path(dir.path()) / "sentence-transformers_all-MiniLM-L6-v2";
    }

    // A proxy taken from the environment could divert the requests away from the loopback server.
    // Declared first, these are in force before the server starts and are undone after it is gone.
    ScopedEnv p1{"http_proxy", nullptr}, p2{"HTTP_PROXY", nullptr}, p5{"all_proxy", nullptr},
        p6{"ALL_PROXY", nullptr};
    HttpTestServer server;
    TempDir dir;
};

TEST_F(EnsureDownloaded, DownloadsMissingFilesWithTheLine) {
    ::testing::internal::CaptureStderr();
    auto r = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                     DownloadPolicy::IfMissing, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Downloading model 'minilm-l6-v2'...\n");
    // The outer result is tested before it is dereferenced; the inner one holds the folder or the
    // task's error.
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok()) << r->error().to_string();
    EXPECT_EQ(r->value(), folder());
    EXPECT_TRUE(ModelType(ModelType::MiniLML6V2).is_downloaded(dir.path()));
    // Complete folder: nothing printed or requested, whatever the policy.
    const auto before = server.requests().size();
    ::testing::internal::CaptureStderr();
    auto again = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                         DownloadPolicy::Never, false);
    // The call is not quiet, so the empty output shows that the message belongs to an actual
    // download and not to the check.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again.ok() && again->ok());
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(EnsureDownloaded, PartialFolderFetchesOnlyWhatIsMissing) {
    fs::create_directories(folder());
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the folder is examined.
    std::ofstream(folder() / "config.json") << "{\"local\":1}";
    auto r = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                     DownloadPolicy::IfMissing, true);
    ASSERT_TRUE(r.ok() && r->ok());
    // The local file differs from the served one, yet its presence is enough: its content is not
    // compared with the hub's.
    EXPECT_EQ(server.count("/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json"), 0u);
    EXPECT_EQ(
        server.count("/sentence-transformers/all-MiniLM-L6-v2/resolve/main/model.safetensors"), 1u);
}

TEST_F(EnsureDownloaded, NeverPolicyWithoutFilesFailsAndCreatesNothing) {
    auto r = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                     DownloadPolicy::Never, false);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), TaskError::Kind::ModelNotDownloaded);
    EXPECT_EQ(r->error().to_string(),
              "Model 'minilm-l6-v2' not downloaded and download policy is set to Never");
    // Nothing was attempted, so there is no underlying failure to attach.
    EXPECT_EQ(r->error().cause(), nullptr);
    // The refusal comes before any directory is made, so a failed build leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnsureDownloaded, FetchFailureIsDownloadFailedWithItsCause) {
    ServedFile gone;
    gone.status = 404;
    // Replaces the answer that SetUp registered for this path; the other files are still served
    // normally.
    server.serve("/sentence-transformers/all-MiniLM-L6-v2/resolve/main/model.safetensors", gone);
    auto r = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                     DownloadPolicy::IfMissing, true);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), TaskError::Kind::DownloadFailed);
    EXPECT_EQ(r->error().to_string(),
              "Failed to download model 'minilm-l6-v2': Failed to download model.safetensors: HTTP "
              "404 Not Found");
    // The cause is kept as an error of its own and is also spelled out in the display text, after
    // the model's name.
    ASSERT_NE(r->error().cause(), nullptr);
    EXPECT_EQ(r->error().cause()->message(),
              "Failed to download model.safetensors: HTTP 404 Not Found");
    // Files fetched before the failure stay in place, so a later call need not fetch them again.
    EXPECT_TRUE(fs::exists(folder() / "config.json"));
}

// Four callers race for one empty folder. All must succeed while each checked file is requested
// once, so the callers that lose the race have to wait and then use the winner's files.
TEST_F(EnsureDownloaded, ConcurrentEnsuresOfOneModel) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto r = ensure_model_downloaded(fs::path(dir.path()), ModelType::MiniLML6V2,
                                             DownloadPolicy::IfMissing, true);
            // Threads only touch the atomic counter; the expectations run on the main thread after
            // all have been joined.
            if (r.ok() && r->ok()) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
    EXPECT_EQ(
        server.count("/sentence-transformers/all-MiniLM-L6-v2/resolve/main/model.safetensors"), 1u);
    EXPECT_EQ(server.count("/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json"), 1u);
}

// A sharded entry whose download stopped between shards: the index alone
// does not make the folder complete, so the next call fetches the missing
// shard (and only what is missing), and Never refuses the folder.
TEST_F(EnsureDownloaded, ShardedFolderMissingAShardIsNotComplete) {
    const ModelType sharded = ModelType::Llama3_2_3B_Instruct;
    const std::string base = "/meta-llama/Llama-3.2-3B-Instruct/resolve/main/";
    server.serve(base + "tokenizer.json", "{\"tok\":1}");
    server.serve(base + "config.json", "{\"cfg\":1}");
    server.serve(base + "sentence_bert_config.json", "{}");
    // The weight map places tensor "a" in the first shard and "b" in the second, and these values
    // are what tells the downloader which shard files exist.
    server.serve(base + "model.safetensors.index.json",
                 R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
                 R"("b":"model-00002-of-00002.safetensors"}})");
    server.serve(base + "model-00001-of-00002.safetensors", ensure_test_weights(1.0f));
    server.serve(base + "model-00002-of-00002.safetensors", ensure_test_weights(2.0f));
    auto first =
        ensure_model_downloaded(fs::path(dir.path()), sharded, DownloadPolicy::IfMissing, true);
    ASSERT_TRUE(first.ok() && first->ok());
    const fs::path folder = first->value();
    // remove returns true only if the file was there, so this also proves that the first call
    // fetched the second shard.
    ASSERT_TRUE(fs::remove(folder / "model-00002-of-00002.safetensors"));
    EXPECT_FALSE(sharded.is_downloaded(dir.path()));

    auto before = server.requests().size();
    auto never =
        ensure_model_downloaded(fs::path(dir.path()), sharded, DownloadPolicy::Never, true);
    ASSERT_TRUE(never.ok());
    ASSERT_FALSE(never->ok());
    EXPECT_EQ(never->error().kind(), TaskError::Kind::ModelNotDownloaded);
    EXPECT_EQ(server.requests().size(), before);

    auto repaired =
        ensure_model_downloaded(fs::path(dir.path()), sharded, DownloadPolicy::IfMissing, true);
    ASSERT_TRUE(repaired.ok() && repaired->ok());
    // The single extra request is the lost shard: the index and the other files are taken from
    // disk.
    EXPECT_EQ(server.requests().size(), before + 1);
    // Two requests in total, one from the first download and one from the repair, against one for
    // the shard that stayed.
    EXPECT_EQ(server.count(base + "model-00002-of-00002.safetensors"), 2u);
    EXPECT_EQ(server.count(base + "model-00001-of-00002.safetensors"), 1u);
    EXPECT_TRUE(sharded.is_downloaded(dir.path()));
}

TEST(TaskErrorText, DisplayShowsItsSourceWithItsCauses) {
    Error inner("root cause");
    // Adding context puts "outer" in front of "root cause", and the task error then prints the
    // whole chain after its own text.
    TaskError e = TaskError::DownloadFailed("gpt2", inner.context("outer"));
    EXPECT_EQ(e.to_string(), "Failed to download model 'gpt2': outer: root cause");
}

}  // namespace
}  // namespace vemrix
