// A complete model cache needs no network: once each task's model has been
// fetched (the optional sentence_bert_config.json answered "not found", as
// for most repositories), every task loads again with the hub down, quickly
// and without trying the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/generator/generator.h"
#include "engine/hub/hub_settings.h"
#include "support/tiny_hub.h"
#include "vemrix.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

std::string warm_last_error() {
    const char* e = vemrix_last_error_message();
    return e ? e : "<none>";
}

struct WarmLoad {
    const char* task;
    std::function<int(const char* cache)> load;  // the status code
};

TEST(WarmCache, EveryTaskLoadsWithTheHubClosed) {
    tw::SuiteHub hub("warm_cache");
    // The optional file is "not found" for every repository here.
    tw::serve_tiny_encoders(hub.server);
    tw::serve_tiny_decoders(hub.server, hub.files.path());

    const WarmLoad loads[] = {
        {"embedder",
         [](const char* cache) {
             VemrixEmbedderConfig c = vemrix_embedder_config_default();
             c.cache_dir = cache;
             c.model_name = "nomic-embed-text";
             c.quiet = 1;
             VemrixEmbedder* h = nullptr;
             const int code = vemrix_embedder_new(&c, &h);
             vemrix_embedder_free(h);
             return code;
         }},
        {"reranker",
         [](const char* cache) {
             VemrixRerankerConfig c = vemrix_reranker_config_default();
             c.cache_dir = cache;
             c.quiet = 1;
             VemrixReranker* h = nullptr;
             const int code = vemrix_reranker_new(&c, &h);
             vemrix_reranker_free(h);
             return code;
         }},
        {"classifier",
         [](const char* cache) {
             VemrixClassifierConfig c = vemrix_classifier_config_default();
             c.cache_dir = cache;
             c.model_name = "roberta-sentiment";
             c.quiet = 1;
             VemrixClassifier* h = nullptr;
             const int code = vemrix_classifier_new(&c, &h);
             vemrix_classifier_free(h);
             return code;
         }},
        {"chat",
         [](const char* cache) {
             VemrixChatConfig c = vemrix_chat_config_default();
             c.cache_dir = cache;
             c.model_name = "qwen2.5-0.5b-instruct";
             c.quiet = 1;
             VemrixChat* h = nullptr;
             const int code = vemrix_chat_new(&c, &h);
             vemrix_chat_free(h);
             return code;
         }},
        {"generator",
         [](const char* cache) {
             auto g = GeneratorBuilder("gpt2").cache_dir(cache).quiet(true).build();
             return g.ok() ? 0 : -1;
         }},
        {"indexer",
         [](const char* cache) {
             VemrixIndexerConfig c = vemrix_indexer_config_default();
             c.cache_dir = cache;
             c.model_name = "mpnet-base-v2";
             c.quiet = 1;
             VemrixIndexer* h = nullptr;
             const int code = vemrix_indexer_new(&c, &h);
             vemrix_indexer_free(h);
             return code;
         }},
        {"searcher with a reranker",
         [](const char* cache) {
             VemrixSearcherConfig c = vemrix_searcher_config_default();
             c.cache_dir = cache;
             c.reranker_model = "minilm-l6-v2-cross-encoder";
             c.quiet = 1;
             VemrixSearcher* h = nullptr;
             const int code = vemrix_searcher_new(&c, &h);
             vemrix_searcher_free(h);
             return code;
         }},
    };
    const std::string cache = hub.cache.path().string();
    for (const WarmLoad& l : loads) {
        ::testing::internal::CaptureStderr();  // the indexer's and searcher's download lines
        const int code = l.load(cache.c_str());
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(code, 0) << l.task << ": " << warm_last_error();
    }
    const size_t cold_requests = hub.server.requests().size();

    // Any request now fails, and the first retry alone would wait 2 seconds:
    // the hub keeps its address (a "not found" marker answers for the
    // address that gave it) but answers nothing any more.
    tw::ServedFile down;
    down.status = 503;
    for (const auto& request : hub.server.requests()) hub.server.serve(request.path, down);
    set_download_retry_unit(std::chrono::milliseconds(2000));
    for (const WarmLoad& l : loads) {
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        const int code = l.load(cache.c_str());
        const std::string printed = ::testing::internal::GetCapturedStderr();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(code, 0) << l.task << ": " << warm_last_error();
        EXPECT_LT(took, std::chrono::seconds(1)) << l.task;
        EXPECT_EQ(printed, "") << l.task;
    }
    EXPECT_EQ(hub.server.requests().size(), cold_requests);
}

}  // namespace
}  // namespace vemrix
