#include "engine/hub/model_fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/files/file_paths.h"
#include "engine/hub/cached_file_check.h"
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

constexpr const char* kSentenceConfigName = "sentence_bert_config.json";

Result<std::string> read_text(const fs::path& p) {
    auto text = read_file_bytes(p, kMaxIndexBytes);
    if (!text.ok()) return make_error("cannot read {}: {}", p.string(), text.error().to_string());
    return text;
}

// The shard names of the index file at `index`; a failure names the file.
Result<std::vector<std::string>> read_shard_names(const fs::path& index) {
    VEMRIX_TRY(std::string text, read_text(index));
    auto shards = shard_names_from_index(text);
    if (!shards.ok())
        return Error(fmt::format("cannot parse {}", debug_quoted_path(index)), shards.error());
    return shards;
}

// The address of the entry's optional sentence_bert_config.json: beside its
// config.json, when that address ends so.
std::optional<std::string> sentence_config_url(const ModelInfo& info) {
    if (!ends_with(info.config_url, "config.json")) return std::nullopt;
    return info.config_url.substr(0, info.config_url.size() - 11) + kSentenceConfigName;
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

// A file that cannot be read is removed so that the download that follows
// fetches it whole: a file keeps its final name whatever happens to it
// afterwards, so the downloader would take it as done.
void drop_damaged(const fs::path& p, CachedFileFormat format) {
    if (!exists_following_links(p)) return;
    const std::optional<std::string> damage = cached_file_damage(p, format);
    if (!damage) return;
    VEMRIX_WARN(kModelFetchLogTarget, "fetching {} again: {}",
                escape_controls(p.filename().string()), *damage);
    std::error_code ec;
    fs::remove(p, ec);
}

// Writes the one-line marker file `p` (never waiting on a FIFO under its name).
Status write_marker(const fs::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return fs_error("cannot create", p, errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    if (::close(fd) != 0 || !written) return fs_error("cannot write", p, written ? errno : err);
    return ok_status();
}

enum class NotOnHubMarker { None, Fresh, Stale };

// What the marker `marker` says of the file at `url`: nothing unless its
// first line is that address (a marker of another hub address, or of an
// older form, says nothing); fresh for a day from its last change, stale
// after that.
NotOnHubMarker not_on_hub_marker(const fs::path& marker, const std::string& url) {
    auto text = read_file_bytes(marker, 64 * 1024);
    if (!text.ok() || text->rfind(url + "\n", 0) != 0) return NotOnHubMarker::None;
    std::error_code ec;
    const auto written = fs::last_write_time(marker, ec);
    if (ec) return NotOnHubMarker::Stale;
    const auto age = fs::file_time_type::clock::now() - written;
    // A change stamped in the future (a clock set back) counts as old.
    if (age < -std::chrono::minutes(5) || age >= kNotOnHubLifetime) return NotOnHubMarker::Stale;
    return NotOnHubMarker::Fresh;
}

// The optional file: fetched unless it is there and readable or the hub said
// it has none. That answer leaves a marker naming the address asked, so a
// complete cache makes no request for it again while the marker is fresh
// and the hub address the same; any other failure is left for the next
// fetch. A stale marker is renewed before the hub is asked again, so that
// the file is asked for once a day at most, whatever the answer.
void fetch_optional_file(const fs::path& folder, const char* name, const std::string& url) {
    const fs::path p = folder / name;
    const fs::path marker = folder / (std::string(name) + kNotOnHubSuffix);
    drop_damaged(p, CachedFileFormat::Json);
    if (exists_following_links(p)) return;
    const NotOnHubMarker said = not_on_hub_marker(marker, url);
    if (said == NotOnHubMarker::Fresh) return;
    if (said == NotOnHubMarker::Stale) {
        std::error_code ec;
        fs::last_write_time(marker, fs::file_time_type::clock::now(), ec);
    }
    bool not_on_hub = false;
    Status st = download_optional_file(folder, name, url, not_on_hub);
    if (st.ok()) {
        std::error_code ec;
        fs::remove(marker, ec);
        return;
    }
    VEMRIX_DEBUG(kModelFetchLogTarget, "no {} for this model ({})", name, st.error().to_string());
    if (!not_on_hub) return;
    Status written = write_marker(marker, url + "\n" + st.error().to_string() + "\n");
    if (!written.ok())
        VEMRIX_DEBUG(kModelFetchLogTarget, "cannot record that the hub has no {}: {}", name,
                     written.error().to_string());
}

// Whether `p` is there and, with `readable`, can be read as `format`.
bool cached_file_usable(const fs::path& p, CachedFileFormat format, bool readable) {
    return exists_following_links(p) && (!readable || !cached_file_damage(p, format));
}

// safetensors_weights_present; without `readable` only whether the files are
// there (an index that cannot be read then counts as there, shards unasked).
bool safetensors_files_usable(const fs::path& folder, bool readable) {
    const fs::path single = folder / "model.safetensors";
    if (exists_following_links(single))
        return cached_file_usable(single, CachedFileFormat::Safetensors, readable);
    const fs::path index = folder / "model.safetensors.index.json";
    if (!cached_file_usable(index, CachedFileFormat::Json, readable)) return false;
    auto shards = read_shard_names(index);
    if (!shards.ok()) return !readable;
    for (const std::string& shard : *shards) {
        if (!cached_file_usable(folder / shard, CachedFileFormat::Safetensors, readable))
            return false;
    }
    return true;
}

bool model_files_usable(const fs::path& folder, const ModelInfo& info, bool prefer_gguf,
                        bool readable) {
    if (!cached_file_usable(folder / "tokenizer.json", CachedFileFormat::Json, readable) ||
        !cached_file_usable(folder / "config.json", CachedFileFormat::Json, readable))
        return false;
    const fs::path sentence_config = folder / kSentenceConfigName;
    if (readable && exists_following_links(sentence_config) &&
        cached_file_damage(sentence_config, CachedFileFormat::Json))
        return false;
    if (prefer_gguf && info.gguf_url)
        return cached_file_usable(folder / "model.gguf", CachedFileFormat::Gguf, readable);
    return safetensors_files_usable(folder, readable);
}

}  // namespace

bool safetensors_weights_present(const fs::path& folder) {
    return safetensors_files_usable(folder, true);
}

bool model_files_present(const fs::path& folder, const ModelInfo& info, bool prefer_gguf) {
    return model_files_usable(folder, info, prefer_gguf, true);
}

bool model_files_exist(const fs::path& folder, const ModelInfo& info, bool prefer_gguf) {
    return model_files_usable(folder, info, prefer_gguf, false);
}

bool optional_model_files_settled(const fs::path& folder, const ModelInfo& info) {
    if (!sentence_config_url(info)) return true;
    const fs::path p = folder / kSentenceConfigName;
    if (exists_following_links(p)) return !cached_file_damage(p, CachedFileFormat::Json);
    return not_on_hub_marker(folder / (std::string(kSentenceConfigName) + kNotOnHubSuffix),
                             *sentence_config_url(info)) == NotOnHubMarker::Fresh;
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

    drop_damaged(folder / "tokenizer.json", CachedFileFormat::Json);
    VEMRIX_TRY_STATUS(download_file(folder, "tokenizer.json", info.tokenizer_url, quiet));
    drop_damaged(folder / "config.json", CachedFileFormat::Json);
    VEMRIX_TRY_STATUS(download_file(folder, "config.json", info.config_url, quiet));
    if (auto url = sentence_config_url(info))
        fetch_optional_file(folder, kSentenceConfigName, *url);
    if (prefer_gguf) {
        if (info.gguf_url) {
            drop_damaged(folder / "model.gguf", CachedFileFormat::Gguf);
            VEMRIX_TRY_STATUS(download_file(folder, "model.gguf", *info.gguf_url, quiet));
            return folder / "model.gguf";
        }
        fmt::print(stderr, "  GGUF not available, falling back to SafeTensors.\n");
    }
    const std::string& w = info.weights_url;
    if (w.size() > 10 && ends_with(w, ".index.json")) {
        const fs::path index = folder / "model.safetensors.index.json";
        drop_damaged(index, CachedFileFormat::Json);
        VEMRIX_TRY_STATUS(download_file(folder, "model.safetensors.index.json", w, quiet));
        VEMRIX_TRY(std::vector<std::string> shards, read_shard_names(index));
        const std::string base = w.substr(0, w.rfind('/'));
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (!quiet) fmt::print(stderr, "  Processing shard {}/{}...\n", i + 1, shards.size());
            drop_damaged(folder / shards[i], CachedFileFormat::Safetensors);
            VEMRIX_TRY_STATUS(
                download_file(folder, shards[i], base + "/" + url_path_segment(shards[i]), quiet));
        }
        return index;
    }
    drop_damaged(folder / "model.safetensors", CachedFileFormat::Safetensors);
    VEMRIX_TRY_STATUS(download_file(folder, "model.safetensors", w, quiet));
    return folder / "model.safetensors";
}

}  // namespace vemrix
