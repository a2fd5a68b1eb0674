#include "support/tiny_hub.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/models/hub_settings.h"

namespace vemrix::testing {

namespace {

std::string tiny_hub_read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data file " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TinyHub::TinyHub() : hub_("VEMRIX_HUB_URL", server_.base_url().c_str()) {
    set_download_retry_unit(std::chrono::milliseconds(1));
}

TinyHub::~TinyHub() { set_download_retry_unit(std::chrono::milliseconds(2000)); }

std::string TinyHub::path_of(const std::string& url) const {
    const std::string base = server_.base_url();
    if (url.rfind(base, 0) != 0) throw std::runtime_error("not a hub address: " + url);
    return url.substr(base.size());
}

void TinyHub::serve_encoder(ModelType type, const std::filesystem::path& dir) {
    const ModelInfo info = type.info();
    server_.serve(path_of(info.config_url), tiny_hub_read(dir / "config.json"));
    server_.serve(path_of(info.tokenizer_url), tiny_hub_read(dir / "tokenizer.json"));
    server_.serve(path_of(info.weights_url), tiny_hub_read(dir / "model.safetensors"));
    const std::string config_path = path_of(info.config_url);
    const std::string sbert =
        config_path.substr(0, config_path.size() - std::string("config.json").size()) +
        "sentence_bert_config.json";
    ServedFile missing;
    missing.status = 404;
    server_.serve(sbert, missing);
}

}  // namespace vemrix::testing
