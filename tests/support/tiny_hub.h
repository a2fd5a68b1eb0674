// A loopback model hub serving the tiny encoder checkpoints of
// tests/data/encoders at the addresses of catalogue entries, so that task
// builders can resolve a key, download and load end to end. The hub address
// reaches the library through VEMRIX_HUB_URL; proxies are switched off and
// download retries are made fast for the fixture's life.
#pragma once

#include <filesystem>
#include <string>

#include "engine/models/registry.h"
#include "support/http_test_server.h"

namespace vemrix::testing {

class TinyHub {
  public:
    TinyHub();
    ~TinyHub();

    // Serves config.json, tokenizer.json and model.safetensors of a model
    // folder (one of tests/data/encoders) at the entry's hub addresses; the
    // optional sentence_bert_config.json is answered with 404.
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
