/*
 * Opens safetensors weights from one file or from a directory of shards and serves their tensors
 * by name. Both routes end in the same structure: a vector of shards, each a mapping with its
 * parsed header, and a table from tensor name to position in that vector. A lookup goes from the
 * table to the shard and its header, then returns a tensor that borrows the mapped bytes. Headers
 * are parsed at load time, whereas support for a tensor's dtype is decided when it is requested.
 */
#include "engine/weights/safetensors_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/text/debug_text.h"
#include "engine/weights/weight_index.h"

namespace vemrix {
namespace {

constexpr const char* kSafetensorsLoaderLogTarget =
    "vemrix_transformers::weights::safetensors_loader";

// The whole file as bytes; errors "failed to read index file: {:?}" with the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // Takes the error number as an argument, so the caller can save errno before other calls
    // change it.
    auto fail = [&](int err) {
        return Error(fmt::format("failed to read index file: {}", debug_quoted_path(path)), os_error(err));
    };
    const Result<int> opened = open_regular_file(path);
    if (!opened.ok())
        return Error(fmt::format("failed to read index file: {}", debug_quoted_path(path)),
                     opened.error());
    const int fd = *opened;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        // Zero means end of file. Shorter reads than the buffer are normal and only append what
        // arrived.
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Loads each shard named by the index; one that fails to open or parse fails the whole load.
Result<std::unique_ptr<SafetensorsLoader>> load_sharded(const std::filesystem::path& dir,
                                                        const std::filesystem::path& index_path) {
    VEMRIX_TRY(std::string text, read_whole_file(index_path));
    VEMRIX_TRY(WeightIndex index, parse_weight_index(text, debug_quoted_path(index_path)));
    VEMRIX_INFO(kSafetensorsLoaderLogTarget, "loading sharded model: {} shards, {} tensors",
                index.shard_files.size(), index.entry_count);
    std::vector<SafetensorsShard> shards;
    shards.reserve(index.shard_files.size());
    for (size_t i = 0; i < index.shard_files.size(); ++i) {
        VEMRIX_TRY(SafetensorsShard shard, load_safetensors_shard(dir / index.shard_files[i]));
        // Shards are kept in the order of index.shard_files, because the shard numbers in
        // index.tensors are used as positions in this vector.
        shards.push_back(std::move(shard));
        VEMRIX_DEBUG(kSafetensorsLoaderLogTarget, "loaded shard {}/{}: {}", i + 1,
                     index.shard_files.size(), index.shard_files[i]);
    }
    std::unordered_map<std::string, size_t> names;
    names.reserve(index.tensors.size());
    // The names come from the index and are not compared with the shard headers here. One that its
    // shard lacks shows up as an error from get_raw. If a name repeats, the last entry wins.
    for (auto& [tensor, shard] : index.tensors) names.insert_or_assign(std::move(tensor), shard);
    return std::make_unique<SafetensorsLoader>(std::move(shards), std::move(names));
}

}  // namespace

// The header parser knows more codes than these. A file holding an I64 tensor therefore still
// loads, and only get_raw on that tensor fails.
std::optional<DType> dtype_from_safetensors(std::string_view code) {
    if (code == "F32") return DType::F32;
    if (code == "F16") return DType::F16;
    if (code == "BF16") return DType::BF16;
    if (code == "U32") return DType::U32;
    return std::nullopt;
}

// The header's views point into the mapping, so the two are stored together. Moving the handle
// into the shard must leave the mapped bytes where they are.
Result<SafetensorsShard> SafetensorsShard::from_mapping(SharedMapping mapping, const std::filesystem::path& path) {
    auto header = SafetensorsHeader::parse(mapping->bytes());
    if (!header.ok())
        return Error(fmt::format("failed to parse safetensors: {}", debug_quoted_path(path)), std::move(header).error());
    return SafetensorsShard{std::move(mapping), std::move(header).value()};
}

Result<SafetensorsShard> load_safetensors_shard(const std::filesystem::path& path) {
    VEMRIX_TRY(SharedMapping mapping, get_or_map_file(path));
    return SafetensorsShard::from_mapping(std::move(mapping), path);
}

Result<std::unique_ptr<SafetensorsLoader>> load_single_safetensors(const std::filesystem::path& path) {
    VEMRIX_TRY(SafetensorsShard shard, load_safetensors_shard(path));
    std::unordered_map<std::string, size_t> names;
    // With a single file, each name maps to shard 0. names() returns copies, so moving them out
    // leaves the header intact, but it has to run before the shard itself is moved below.
    for (std::string& n : shard.header.names()) names.emplace(std::move(n), 0);
    VEMRIX_INFO(kSafetensorsLoaderLogTarget, "loaded single safetensors file: {} tensors from {}",
                names.size(), debug_quoted_file_name(path));
    std::vector<SafetensorsShard> shards;
    shards.push_back(std::move(shard));
    return std::make_unique<SafetensorsLoader>(std::move(shards), std::move(names));
}

Result<std::unique_ptr<SafetensorsLoader>> load_safetensors(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overloads report failure as false instead of throwing, so a path that cannot
    // be examined ends in the error below.
    if (std::filesystem::is_regular_file(path, ec)) return load_single_safetensors(path);
    if (!std::filesystem::is_directory(path, ec))
        return make_error("path {} is neither a file nor a directory", debug_quoted_path(path));
    const std::filesystem::path index_path = path / "model.safetensors.index.json";
    const std::filesystem::file_status index_status = std::filesystem::status(index_path, ec);
    // An index takes precedence over a "model.safetensors" beside it. If its status cannot be
    // read, the directory is treated as having none.
    if (!ec && std::filesystem::exists(index_status)) return load_sharded(path, index_path);
    return load_single_safetensors(path / "model.safetensors");
}

// Fails in three distinct ways: the name is not in the table, the shard's header lacks it, or its
// dtype has no DType here.
Result<RawTensor> SafetensorsLoader::get_raw(std::string_view name) const {
    // The map has no lookup by string_view, hence the temporary string.
    auto it = name_to_shard_.find(std::string(name));
    if (it == name_to_shard_.end()) return make_error("tensor '{}' not found in model", name);
    const SafetensorsShard& shard = shards_[it->second];
    auto view = shard.header.tensor(name);
    if (!view.ok()) return Error(fmt::format("failed to read tensor '{}'", name), std::move(view).error());
    const std::optional<DType> dtype = dtype_from_safetensors(view->dtype);
    if (!dtype) return make_error("Unsupported or unknown safetensors DType: {}", view->dtype);
    std::vector<size_t> shape(view->shape.begin(), view->shape.end());
    // The data is not copied. The shard's mapping is passed along as the owner, so the tensor can
    // outlive the loader.
    return RawTensor::borrowed(std::string(name), std::move(shape), *dtype, view->data, shard.mapping);
}

// Consults only the name table, so true does not promise that get_raw succeeds: the dtype may
// still be unsupported.
bool SafetensorsLoader::contains(std::string_view name) const { return name_to_shard_.contains(std::string(name)); }

}  // namespace vemrix
