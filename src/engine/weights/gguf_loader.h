// GgufLoader: the WeightLoader over one GGUF file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/result.h"
#include "engine/weights/gguf_reader.h"
#include "engine/weights/mmap_cache.h"
#include "engine/weights/weight_loader.h"

namespace vemrix {

struct GgufTensorInfo {
    std::vector<uint64_t> dims;  // outermost first; sizes 0 and 1 dropped from 2+ dimensions
    uint64_t offset = 0;         // relative to the data section
    uint64_t size = 0;           // bytes
    uint32_t ggml_type = 0;
};

// Attention-head facts of a GGUF model.
struct HeadGeometry {
    uint32_t num_heads = 0;
    uint32_t num_kv_heads = 0;
    uint32_t head_dim = 0;
    bool operator==(const HeadGeometry&) const = default;
};

// The architecture of a GGUF file without "general.architecture": every
// reader (loader, configuration text, configuration loaders) takes it as a
// Llama file.
inline constexpr const char* kGgufDefaultArchitecture = "llama";

class GgufLoader final : public WeightLoader {
public:
    // Builds the loader over a mapped file (the whole file, magic included).
    static Result<std::unique_ptr<GgufLoader>> from_mapping(SharedMapping mapping);

    Result<RawTensor> get_raw(std::string_view name) const override;
    bool contains(std::string_view name) const override;
    std::optional<std::string_view> get_string(std::string_view key) const override;
    std::optional<uint32_t> get_u32(std::string_view key) const override;
    std::optional<float> get_f32(std::string_view key) const override;
    bool is_gguf() const override { return true; }

    // (head count, key/value head count, embedding length / head count) from
    // "{arch}.attention.head_count", "{arch}.attention.head_count_kv" and
    // "{arch}.embedding_length"; none when one is missing or the head count is 0.
    std::optional<HeadGeometry> head_info() const;

    // The tensor listing, sorted by name ("=== GGUF tensors (N total) ===" ...).
    std::string tensor_list_text() const;
    void print_tensor_list(std::FILE* out = stdout) const;

    // "general.architecture", or kGgufDefaultArchitecture when the file has none.
    const std::string& architecture() const { return architecture_; }
    const GgufMetadata& metadata() const { return metadata_; }
    const std::unordered_map<std::string, GgufTensorInfo>& tensors() const { return tensors_; }
    uint64_t data_offset() const { return data_offset_; }
    uint32_t version() const { return version_; }

private:
    GgufLoader() = default;

    std::string architecture_;
    SharedMapping mapping_;
    std::unordered_map<std::string, GgufTensorInfo> tensors_;
    GgufMetadata metadata_;
    uint64_t data_offset_ = 0;
    uint32_t version_ = 0;
};

// Opens a GGUF file: checks its magic, maps it through the cache and decodes
// the header. The data section starts at the end of the header rounded up to
// "general.alignment" (default 32).
Result<std::unique_ptr<GgufLoader>> open_gguf(const std::filesystem::path& path);

// Translates a checkpoint tensor name into the GGUF tensor name.
std::string hf_to_gguf_name(std::string_view name);

// The GGML type name for the listing: "F32", "F16", "Q8_0", "Q4_K", "Q6_K",
// "BF16", else "Unknown(id)".
std::string ggml_listing_name(uint32_t id);

// The DType of an accepted GGML type id (0, 1, 8, 12, 14, 30).
std::optional<DType> dtype_from_ggml(uint32_t id);

}  // namespace vemrix
