#include "engine/hub/model_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/files/file_paths.h"
#include "engine/hub/hub_download.h"
#include "engine/hub/hub_http.h"
#include "engine/text/debug_text.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModelFetchLogTarget = "vemrix_transformers::models::registry";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The shard index of the largest published checkpoints is well under a
// megabyte; anything near this is not an index.
constexpr std::uintmax_t kMaxIndexBytes = std::uintmax_t{64} << 20;
// The weights loader's bound on a safetensors header.
constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100'000'000;

Result<std::string> read_text(const fs::path& p) {
    auto text = read_file_bytes(p, kMaxIndexBytes);
    if (!text.ok()) return make_error("cannot read {}: {}", p.string(), text.error().to_string());
    return text;
}

// A shard name as one path segment of its address: bytes other than letters,
// digits and "-._~" are percent-encoded, so a name cannot add a query, a
// fragment or another segment to the request.
std::string url_path_segment(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A weights file that is cut short is removed so that the download that
// follows fetches it whole: a file keeps its final name whatever happens to it
// afterwards, so the downloader would take it as done.
void drop_cut_short_weights(const fs::path& p) {
    if (!safetensors_file_cut_short(p)) return;
    VEMRIX_WARN(kModelFetchLogTarget, "{} is shorter than its header says; fetching it again",
                escape_controls(p.string()));
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

bool safetensors_file_cut_short(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size < 8) return false;
    std::ifstream in(path, std::ios::binary);
    unsigned char length_bytes[8];
    if (!in.read(reinterpret_cast<char*>(length_bytes), sizeof length_bytes)) return false;
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | length_bytes[i];
    if (n == 0 || n > kMaxSafetensorsHeaderBytes || n > size - 8) return false;
    std::string header(static_cast<std::size_t>(n), '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(n))) return false;
    const nlohmann::json j = nlohmann::json::parse(header, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    std::uint64_t data_end = 0;
    for (const auto& [name, entry] : j.items()) {
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto off = entry.find("data_offsets");
        if (off == entry.end() || !off->is_array() || off->size() != 2 ||
            !(*off)[1].is_number_unsigned())
            continue;
        data_end = std::max(data_end, (*off)[1].get<std::uint64_t>());
    }
    return data_end > size - 8 - n;
}

bool safetensors_weights_present(const fs::path& folder) {
    const fs::path single = folder / "model.safetensors";
    if (exists_following_links(single)) return !safetensors_file_cut_short(single);
    const fs::path index = folder / "model.safetensors.index.json";
    if (!exists_following_links(index)) return false;
    auto text = read_text(index);
    if (!text.ok()) return false;
    auto shards = shard_names_from_index(*text);
    if (!shards.ok()) return false;
    for (const std::string& shard : *shards) {
        const fs::path p = folder / shard;
        if (!exists_following_links(p) || safetensors_file_cut_short(p)) return false;
    }
    return true;
}

bool model_files_present(const fs::path& folder, const ModelInfo& info, bool prefer_gguf) {
    if (!exists_following_links(folder / "tokenizer.json") ||
        !exists_following_links(folder / "config.json"))
        return false;
    if (prefer_gguf && info.gguf_url) return exists_following_links(folder / "model.gguf");
    return safetensors_weights_present(folder);
}

Result<std::vector<std::string>> shard_names_from_index(const std::string& index_text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(index_text);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    if (!j.is_object()) return Error("Invalid index.json");
    auto it = j.find("weight_map");
    if (it == j.end() || !it->is_object()) return Error("Invalid index.json");
    std::vector<std::string> names;
    for (const auto& [tensor, value] : it->items()) {
        (void)tensor;
        if (!value.is_string()) continue;
        std::string name = value.get<std::string>();
        if (!is_safe_file_name(name)) {
            return make_error("Invalid index.json: shard name '{}' is not a plain file name",
                              escape_controls(name));
        }
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<fs::path> fetch_model_files(const fs::path& folder, const ModelInfo& info, bool prefer_gguf,
                                   bool quiet) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error("cannot create {}: {}", folder.string(), ec.message());

    VEMRIX_TRY_STATUS(download_file(folder, "tokenizer.json", info.tokenizer_url, quiet));
    VEMRIX_TRY_STATUS(download_file(folder, "config.json", info.config_url, quiet));
    if (ends_with(info.config_url, "config.json")) {
        const std::string url =
            info.config_url.substr(0, info.config_url.size() - 11) + "sentence_bert_config.json";
        // Most repositories have none: a "not found" is taken at its word, so that
        // a build does not wait through the retries each time it completes a folder.
        Status st =
            download_file(folder, "sentence_bert_config.json", url, true, NotFoundAnswer::Final);
        if (!st.ok()) {
            VEMRIX_DEBUG(kModelFetchLogTarget, "no sentence_bert_config.json for this model ({})",
                         st.error().to_string());
        }
    }
    if (prefer_gguf) {
        if (info.gguf_url) {
            VEMRIX_TRY_STATUS(download_file(folder, "model.gguf", *info.gguf_url, quiet));
            return folder / "model.gguf";
        }
        fmt::print(stderr, "  GGUF not available, falling back to SafeTensors.\n");
    }
    const std::string& w = info.weights_url;
    if (w.size() > 10 && ends_with(w, ".index.json")) {
        VEMRIX_TRY_STATUS(download_file(folder, "model.safetensors.index.json", w, quiet));
        const fs::path index = folder / "model.safetensors.index.json";
        VEMRIX_TRY(std::string text, read_text(index));
        VEMRIX_TRY(std::vector<std::string> shards, shard_names_from_index(text));
        const std::string base = w.substr(0, w.rfind('/'));
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (!quiet) fmt::print(stderr, "  Processing shard {}/{}...\n", i + 1, shards.size());
            drop_cut_short_weights(folder / shards[i]);
            VEMRIX_TRY_STATUS(
                download_file(folder, shards[i], base + "/" + url_path_segment(shards[i]), quiet));
        }
        return index;
    }
    drop_cut_short_weights(folder / "model.safetensors");
    VEMRIX_TRY_STATUS(download_file(folder, "model.safetensors", w, quiet));
    return folder / "model.safetensors";
}

}  // namespace vemrix
