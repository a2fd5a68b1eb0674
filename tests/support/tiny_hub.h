// A loopback model hub serving the tiny checkpoints of tests/data at the
// addresses of catalogue entries, so that task builders can resolve a key,
// download and load end to end. The hub address reaches the library through
// VEMRIX_HUB_URL; proxies are switched off and download retries are made fast
// for the fixture's life.
#pragma once

#include <filesystem>
#include <string>

#include "engine/hub/registry.h"
#include "support/http_test_server.h"
#include "support/weight_writers.h"

namespace vemrix::testing {

// Serves config.json, tokenizer.json and model.safetensors of a model folder
// at the addresses the catalogue entry has on `server`. The optional
// sentence_bert_config.json is answered with 404, or with `{}` (a file that
// sets nothing, so loading goes as without it) when `empty_sentence_config`:
// the downloader tries a missing file several times with growing pauses.
void serve_model_dir(HttpTestServer& server, ModelType type, const std::filesystem::path& dir,
                     bool empty_sentence_config = false);

// Every tiny encoder checkpoint of tests/data/encoders at its catalogue
// entries: minilm-l6-v2, nomic-embed-text, mpnet-base-v2, distilbert-sentiment,
// roberta-sentiment and minilm-l6-v2-cross-encoder.
void serve_tiny_encoders(HttpTestServer& server, bool empty_sentence_config = false);

// Writes the tiny random-weight decoders (geometry of tests/data/decoders,
// tokenizer of tests/data/tokenizer/stories260k) under `work_dir` and serves
// them:
//   qwen2.5-0.5b-instruct  a Qwen2 with the tokenizer's 512 ids and 1024 positions;
//   qwen2.5-1.5b           the same reference geometry as is (64 ids, fewer than
//                          the tokenizer gives: every prompt fails to embed);
//   gpt2                   a GPT-2 of the reference geometry.
void serve_tiny_decoders(HttpTestServer& server, const std::filesystem::path& work_dir,
                         bool empty_sentence_config = false);

// A loopback hub shared by the tests of one suite (made in SetUpTestSuite,
// deleted in TearDownTestSuite): the library's hub address points at it and
// download retries are fast while it lives. `files` is scratch room for what
// it serves, `cache` a fresh model cache (scratch folders TAG_files, TAG_cache).
class SuiteHub {
  public:
    explicit SuiteHub(const std::string& tag);
    ~SuiteHub();
    SuiteHub(const SuiteHub&) = delete;
    SuiteHub& operator=(const SuiteHub&) = delete;

    HttpTestServer server;
    ScratchDir files;
    ScratchDir cache;
};

class TinyHub {
  public:
    TinyHub();
    ~TinyHub();

    // serve_model_dir on this hub (dir: one of tests/data/encoders).
    void serve_encoder(ModelType type, const std::filesystem::path& dir);
    // The path part of a hub address of the entry ("/owner/name/resolve/main/config.json").
    std::string path_of(const std::string& url) const;

    HttpTestServer& server() { return server_; }
    // A fresh cache root.
    const std::string& cache_root() const { return cache_.path(); }

  private:
    ScopedEnv p1_{"http_proxy", nullptr}, p2_{"HTTP_PROXY", nullptr}, p3_{"https_proxy", nullptr},
        p4_{"HTTPS_PROXY", nullptr}, p5_{"all_proxy", nullptr}, p6_{"ALL_PROXY", nullptr};
    HttpTestServer server_;
    ScopedEnv hub_;
    TempDir cache_;
};

}  // namespace vemrix::testing
