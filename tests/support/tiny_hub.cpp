/*
 * Puts test checkpoints on a loopback server at the paths their catalogue entries resolve to
 * there. The addresses are built on the server's own base URL, which is then cut off again to
 * leave the path to serve. Encoder files come straight from the test data, while decoders are
 * first written to a working folder and then read back. The hub classes at the end point the
 * library at such a server and shorten its retry pauses for their lifetime; those settings are
 * process-wide, so two hubs alive at once would disturb each other.
 */
#include "support/tiny_hub.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/hub/hub_settings.h"
#include "support/decoder_checkpoints.h"

namespace vemrix::testing {

namespace {

namespace fs = std::filesystem;

std::string tiny_hub_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file throws here with its path; otherwise an empty body would be served and the
    // failure would surface later, in a parser.
    if (!in) throw std::runtime_error("missing test data file " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tiny_hub_path(const std::string& url, const std::string& base) {
    if (url.rfind(base, 0) != 0) throw std::runtime_error("not a hub address: " + url);
    return url.substr(base.size());
}

const fs::path kTinyHubData = VEMRIX_TEST_DATA_DIR;

}  // namespace

void serve_model_dir(HttpTestServer& server, ModelType type, const fs::path& dir,
                     bool empty_sentence_config) {
    const std::string base = server.base_url();
    const ModelInfo info = type.info_on(base);
    server.serve(tiny_hub_path(info.config_url, base), tiny_hub_read(dir / "config.json"));
    server.serve(tiny_hub_path(info.tokenizer_url, base), tiny_hub_read(dir / "tokenizer.json"));
    server.serve(tiny_hub_path(info.weights_url, base), tiny_hub_read(dir / "model.safetensors"));
    const std::string config_path = tiny_hub_path(info.config_url, base);
    // Swaps the last path component and keeps the folder with its slash: "/a/config.json" becomes
    // "/a/sentence_bert_config.json".
    const std::string sbert =
        config_path.substr(0, config_path.size() - std::string("config.json").size()) +
        "sentence_bert_config.json";
    if (empty_sentence_config) {
        server.serve(sbert, std::string("{}"));
    } else {
        ServedFile missing;
        missing.status = 404;
        server.serve(sbert, missing);
    }
}

void serve_tiny_encoders(HttpTestServer& server, bool empty_sentence_config) {
    const fs::path enc = kTinyHubData / "encoders";
    serve_model_dir(server, ModelType::MiniLML6V2, enc / "minilm", empty_sentence_config);
    serve_model_dir(server, ModelType::NomicEmbedText, enc / "nomic", empty_sentence_config);
    serve_model_dir(server, ModelType::MpnetBaseV2, enc / "mpnet", empty_sentence_config);
    serve_model_dir(server, ModelType::DistilBertSST2, enc / "distilbert_classifier", empty_sentence_config);
    serve_model_dir(server, ModelType::TwitterRobertaSentiment, enc / "roberta_classifier", empty_sentence_config);
    serve_model_dir(server, ModelType::MiniLML6V2CrossEncoder, enc / "minilm_cross_encoder", empty_sentence_config);
}

void serve_tiny_decoders(HttpTestServer& server, const fs::path& work_dir,
                         bool empty_sentence_config) {
    const fs::path ref_dir = kTinyHubData / "decoders";
    const fs::path tokenizer = kTinyHubData / "tokenizer" / "stories260k" / "tokenizer.json";

    auto qwen = read_decoder_reference(ref_dir, "qwen2");
    // The config and the embedding's row count have to change together, and before the folder is
    // written, or the two would disagree in the checkpoint.
    qwen.config["vocab_size"] = 512;
    qwen.config["max_position_embeddings"] = 1024;
    for (auto& t : qwen.tensors)
        if (t.name == "model.embed_tokens.weight") t.shape[0] = 512;
    write_decoder_safetensors_dir(work_dir / "qwen", qwen, tokenizer);
    serve_model_dir(server, ModelType::Qwen2_5_0_5B_Instruct, work_dir / "qwen", empty_sentence_config);

    // Read afresh because the copy above was edited.
    auto narrow = read_decoder_reference(ref_dir, "qwen2");
    write_decoder_safetensors_dir(work_dir / "narrow", narrow, tokenizer);
    serve_model_dir(server, ModelType::Qwen2_5_1_5B_Instruct, work_dir / "narrow", empty_sentence_config);

    auto gpt2 = read_decoder_reference(ref_dir, "gpt2");
    write_decoder_safetensors_dir(work_dir / "gpt2", gpt2, tokenizer);
    serve_model_dir(server, ModelType::Gpt2, work_dir / "gpt2", empty_sentence_config);
}

// server_ is declared before hub_, so its port is known when the variable is set.
TinyHub::TinyHub() : hub_("VEMRIX_HUB_URL", server_.base_url().c_str()) {
    set_download_retry_unit(std::chrono::milliseconds(1));
}

// Sets a fixed 2000 ms, not the value found at construction.
TinyHub::~TinyHub() { set_download_retry_unit(std::chrono::milliseconds(2000)); }

std::string TinyHub::path_of(const std::string& url) const {
    return tiny_hub_path(url, server_.base_url());
}

void TinyHub::serve_encoder(ModelType type, const fs::path& dir) { serve_model_dir(server_, type, dir); }

SuiteHub::SuiteHub(const std::string& tag) : files(tag + "_files"), cache(tag + "_cache") {
    set_download_retry_unit(std::chrono::milliseconds(1));
    set_hub_base_url(server.base_url());
}

// Runs before the members are destroyed, so the library stops using the address while the server
// still exists.
SuiteHub::~SuiteHub() {
    set_hub_base_url(std::nullopt);
    set_download_retry_unit(std::chrono::milliseconds(2000));
}

}  // namespace vemrix::testing
