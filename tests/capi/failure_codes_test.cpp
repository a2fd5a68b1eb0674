// One failure of every family of exported calls, with the status code and
// the last-error text a C caller receives: the families' tables of codes and
// texts, seen through the boundary as a host sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/encoder_reference.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"
#include "vemrix.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// Runs a table of failing C calls, one row per kind of failure, and compares the status code and
// the last-error text of each with the expected pair. The hub that serves one encoder is built
// once for the suite and shared, while the scratch directory belongs to a single test. A working
// indexer and searcher are made before the table, because some rows call on a live handle and
// others copy their configs and spoil one setting. Each row clears the error, makes its call and
// reads the text before the next row starts.
class CapiFailureCodes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hub = new testing::TinyHub();
        hub->serve_encoder(ModelType::MiniLML6V2, testing::encoder_data_dir("minilm"));
    }
    static void TearDownTestSuite() {
        delete hub;
        hub = nullptr;
    }
    static testing::TinyHub* hub;
    testing::ScratchDir dir{"capi_failure_codes"};
};

testing::TinyHub* CapiFailureCodes::hub = nullptr;

TEST_F(CapiFailureCodes, EachFamilyReportsItsCodeAndText) {
    // The configs hold bare pointers into this string and the path strings below, so these must
    // stay alive and unchanged until the last row has run.
    const std::string cache = hub->cache_root();
    // Neither this folder nor the index folder below is created. The expected texts are built from
    // the same strings, so they match wherever the scratch directory lies.
    const std::string missing_model = (dir.path() / "no-model").string();
    const std::string missing_index = (dir.path() / "no-index").string();
    const std::string docs = (dir.path() / "docs").string();
    // A real folder with one document gives the row that adds to a missing index a valid input,
    // leaving the index as the only thing to fail on.
    fs::create_directories(docs);
    testing::write_text(dir.path() / "docs/fox.md", "# Foxes\n\nThe quick brown fox.");

    // A working indexer and searcher over the served model, for the calls on a handle.
    VemrixIndexerConfig ic = vemrix_indexer_config_default();
    ic.cache_dir = cache.c_str();
    ic.quiet = 1;
    VemrixIndexer* indexer = nullptr;
    // ASSERT rather than EXPECT: going on would hand a null handle to the rows that use the
    // indexer.
    ASSERT_EQ(vemrix_indexer_new(&ic, &indexer), VEMRIX_OK);
    VemrixSearcherConfig sc = vemrix_searcher_config_default();
    sc.cache_dir = cache.c_str();
    sc.quiet = 1;
    VemrixSearcher* searcher = nullptr;
    ASSERT_EQ(vemrix_searcher_new(&sc, &searcher), VEMRIX_OK);

    // The call is stored and runs only in the loop, so building the table triggers no failure. The
    // text is an owned string because several rows join a scratch path into it.
    struct Case {
        const char* what;
        std::function<VemrixErrorCode()> call;
        VemrixErrorCode code;
        std::string text;
    };
    const Case cases[] = {
        {"embedder: unknown key",
         [&] {
             VemrixEmbedderConfig c = vemrix_embedder_config_default();
             c.cache_dir = cache.c_str();
             c.model_name = "no-such-model";
             c.quiet = 1;
             VemrixEmbedder* h = nullptr;
             return vemrix_embedder_new(&c, &h);
         },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Unknown model 'no-such-model'"},
        {"classifier: model folder missing",
         [&] {
             VemrixClassifierConfig c = vemrix_classifier_config_default();
             c.cache_dir = cache.c_str();
             // A missing folder given by path is a load failure, while an unknown key in
             // model_name is reported as model not found.
             c.model_path = missing_model.c_str();
             c.quiet = 1;
             VemrixClassifier* h = nullptr;
             return vemrix_classifier_new(&c, &h);
         },
         VEMRIX_ERROR_LOAD_FAILED, "Model path not found: " + missing_model},
        {"reranker: unknown key",
         [&] {
             VemrixRerankerConfig c = vemrix_reranker_config_default();
             c.cache_dir = cache.c_str();
             c.model_name = "no-such-model";
             c.quiet = 1;
             VemrixReranker* h = nullptr;
             return vemrix_reranker_new(&c, &h);
         },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Unknown model 'no-such-model'"},
        {"chat: no model named",
         [&] {
             // model_name keeps its default here, and that alone must be refused.
             VemrixChatConfig c = vemrix_chat_config_default();
             c.cache_dir = cache.c_str();
             VemrixChat* h = nullptr;
             return vemrix_chat_new(&c, &h);
         },
         VEMRIX_ERROR_INVALID_CONFIG, "model_name is required"},
        {"chat: unknown key",
         [&] {
             VemrixChatConfig c = vemrix_chat_config_default();
             c.cache_dir = cache.c_str();
             // For chat the expected text is the bare key, without the "Unknown model" wording of
             // the embedder and reranker rows.
             c.model_name = "no-such-model";
             c.quiet = 1;
             VemrixChat* h = nullptr;
             return vemrix_chat_new(&c, &h);
         },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "no-such-model"},
        {"indexer: unknown key",
         [&] {
             // The copy keeps the cache directory and quiet flag of the working config. The same
             // unknown key now gives the load-failed code, with the embedder's text behind a
             // prefix.
             VemrixIndexerConfig c = ic;
             c.model_name = "no-such-model";
             VemrixIndexer* h = nullptr;
             return vemrix_indexer_new(&c, &h);
         },
         VEMRIX_ERROR_LOAD_FAILED, "Failed to load embedder: Unknown model 'no-such-model'"},
        {"indexer: chunk overlap as large as the chunk",
         [&] {
             VemrixIndexerConfig c = ic;
             c.chunk_size = 64;
             // Equality is the boundary case: 64 is not less than 64, so the config is refused.
             c.chunk_overlap = 64;
             VemrixIndexer* h = nullptr;
             return vemrix_indexer_new(&c, &h);
         },
         VEMRIX_ERROR_INVALID_CONFIG, "Invalid SplitterConfig: chunk_overlap must be less than chunk_size"},
        {"indexer: a run without paths",
         [&] {
             // C++ has no zero-length arrays, so a single null entry stands in and the count
             // passed is 0.
             const char* none[] = {nullptr};
             VemrixIndexStats stats{};
             return vemrix_indexer_create(indexer, missing_index.c_str(), none, 0, 0, &stats);
         },
         VEMRIX_ERROR_INVALID_CONFIG, "No input paths specified"},
        {"indexer: adding to a missing index",
         [&] {
             const char* paths[] = {docs.c_str()};
             size_t added = 0;
             return vemrix_indexer_add(indexer, missing_index.c_str(), paths, 1, &added);
         },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Index not found at " + missing_index},
        {"searcher: unknown key",
         [&] {
             VemrixSearcherConfig c = sc;
             c.model_name = "no-such-model";
             VemrixSearcher* h = nullptr;
             return vemrix_searcher_new(&c, &h);
         },
         VEMRIX_ERROR_LOAD_FAILED, "Failed to load embedder: Unknown model 'no-such-model'"},
        {"searcher: missing index",
         [&] {
             VemrixSearchResults r{};
             // The handle is sound and only the index is absent. The error comes from opening
             // config.json, so the text names that file and carries the system's reason.
             return vemrix_searcher_search(searcher, missing_index.c_str(), "fox", &r);
         },
         VEMRIX_ERROR_INFERENCE_FAILED, "Search failed: failed to open " + missing_index + "/config.json: No such file or directory"},
        {"index information: missing index",
         [&] {
             VemrixIndexInfo info{};
             // Information and deletion give the same text for a missing index but different
             // codes, so a caller cannot map one text to one code.
             return vemrix_index_info(missing_index.c_str(), &info);
         },
         VEMRIX_ERROR_MODEL_NOT_FOUND, "Index not found at " + missing_index},
        {"index deletion: missing index",
         [&] { return vemrix_index_delete(missing_index.c_str()); }, VEMRIX_ERROR_INFERENCE_FAILED, "Index not found at " + missing_index},
        {"keyword search: missing index",
         [&] {
             VemrixSearchResults r{};
             return vemrix_search_keywords(missing_index.c_str(), "fox", 5, &r);
         },
         VEMRIX_ERROR_INFERENCE_FAILED, "Search failed: failed to open " + missing_index + "/config.json: No such file or directory"},
    };
    for (const Case& c : cases) {
        // All rows fail on the same lines below, so the trace is what tells which row it was.
        SCOPED_TRACE(c.what);
        // Without this, a call that set no text could pass on one left by an earlier row, as the
        // embedder and reranker rows expect the same words.
        vemrix_clear_error();
        ::testing::internal::CaptureStderr();
        // Standard error is captured around the call and discarded. GoogleTest allows one such
        // capture at a time, so it has to end before the next row begins.
        const VemrixErrorCode code = c.call();
        ::testing::internal::GetCapturedStderr();
        const char* text = vemrix_last_error_message();
        EXPECT_EQ(code, c.code);
        // The comparison below reads the characters through this pointer, so a null must stop the
        // test first.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, c.text);
    }
    vemrix_searcher_free(searcher);
    vemrix_indexer_free(indexer);
}

}  // namespace
}  // namespace vemrix
