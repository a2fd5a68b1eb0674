// SafetensorsLoader: the WeightLoader over one safetensors file or the shards
// of a "model.safetensors.index.json".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/weights/mmap_cache.h"
#include "engine/weights/safetensors_header.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

// One opened file: its mapping and the parsed header viewing into it.
struct SafetensorsShard {
    SharedMapping mapping;
    SafetensorsHeader header;

    // Parses the header of a mapping; `path` only names the file in the error
    // "failed to parse safetensors: {:?}".
    static Result<SafetensorsShard> from_mapping(SharedMapping mapping, const std::filesystem::path& path);
};

class SafetensorsLoader final : public WeightLoader {
public:
    SafetensorsLoader(std::vector<SafetensorsShard> shards, std::unordered_map<std::string, size_t> name_to_shard)
        : shards_(std::move(shards)), name_to_shard_(std::move(name_to_shard)) {}

    Result<RawTensor> get_raw(std::string_view name) const override;
    bool contains(std::string_view name) const override;

    const std::vector<SafetensorsShard>& shards() const { return shards_; }
    size_t tensor_count() const { return name_to_shard_.size(); }

private:
    std::vector<SafetensorsShard> shards_;
    std::unordered_map<std::string, size_t> name_to_shard_;
};

// A safetensors file, or a directory holding "model.safetensors.index.json"
// (sharded) or else "model.safetensors".
Result<std::unique_ptr<SafetensorsLoader>> load_safetensors(const std::filesystem::path& path);
Result<std::unique_ptr<SafetensorsLoader>> load_single_safetensors(const std::filesystem::path& path);
Result<SafetensorsShard> load_safetensors_shard(const std::filesystem::path& path);

// The DType of a safetensors dtype code (F32, F16, BF16, U32).
std::optional<DType> dtype_from_safetensors(std::string_view code);

}  // namespace vemrix
