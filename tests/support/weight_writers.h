// Writers of small weight files for tests and fuzz seeds: safetensors (single
// files, shards with their index) and GGUF (versions 1 to 3, metadata of every
// value type, arrays, alignment, dense and block-quantized tensors).
//
// Shapes given to the add_* helpers are outermost first, as the loaders hand
// them out; GGUF dimensions given to GgufWriter::add_tensor are as the file
// stores them (innermost first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vemrix::testing {

// ---- scratch space ----------------------------------------------------------

// A fresh directory under the system temp directory, removed with its contents.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view tag = "vemrix");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void write_text(const std::filesystem::path& path, std::string_view text);
std::vector<uint8_t> read_file(const std::filesystem::path& path);

// Deterministic pseudo-random values in [lo, hi).
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// ---- encoding helpers ---------------------------------------------------------

std::vector<uint8_t> f32_bytes(std::span<const float> values);
std::vector<uint8_t> f16_bytes(std::span<const float> values);   // rounded to nearest even
std::vector<uint8_t> bf16_bytes(std::span<const float> values);  // rounded to nearest even
std::vector<uint8_t> u32_bytes(std::span<const uint32_t> values);

// Reference quantizers, row by row (`values.size()` a multiple of the block
// length): the byte images of Q8_0 (32 values, 34 bytes), Q4_K (256 values,
// 144 bytes) and Q6_K (256 values, 210 bytes) blocks.
std::vector<uint8_t> quantize_q8_0(std::span<const float> values);
std::vector<uint8_t> quantize_q4_k(std::span<const float> values);
std::vector<uint8_t> quantize_q6_k(std::span<const float> values);

// ---- safetensors --------------------------------------------------------------

class SafetensorsWriter {
public:
    // A tensor with any dtype code ("F32", "I64", ...) and its raw bytes.
    SafetensorsWriter& add_raw(std::string name, std::string dtype, std::vector<uint64_t> shape,
                               std::vector<uint8_t> data);
    SafetensorsWriter& add_f32(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    SafetensorsWriter& add_f16(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    SafetensorsWriter& add_bf16(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    SafetensorsWriter& add_u32(std::string name, std::vector<uint64_t> shape, std::span<const uint32_t> values);
    // An entry of "__metadata__".
    SafetensorsWriter& metadata(std::string key, std::string value);

    // Tensor names in the order added.
    std::vector<std::string> names() const;
    // The header JSON (tensors laid out one after the other, in the order added).
    std::string header_json() const;
    // The whole file: length, header (padded with spaces to a multiple of 8
    // bytes), data.
    std::vector<uint8_t> bytes() const;
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name, dtype;
        std::vector<uint64_t> shape;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::string> metadata_;
};

// A safetensors file from explicit header text and data (for malformed files).
std::vector<uint8_t> safetensors_bytes(std::string_view header_json, std::span<const uint8_t> data);

// "model.safetensors.index.json" text mapping each tensor to its file.
std::string weight_index_json(const std::vector<std::pair<std::string, std::string>>& tensor_to_file);

// Writes each (file name, writer) into `dir` and an index listing every tensor.
void write_sharded_safetensors(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, SafetensorsWriter>>& shards);

// ---- GGUF -------------------------------------------------------------------------

enum class GgufType : uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// GGML tensor type ids.
namespace ggml {
inline constexpr uint32_t F32 = 0, F16 = 1, Q4_0 = 2, Q8_0 = 8, Q4_K = 12, Q6_K = 14, BF16 = 30;
}

// One metadata value of any GGUF type.
struct GgufValue {
    GgufType type = GgufType::U32;
    std::variant<uint64_t, int64_t, double, bool, std::string, std::vector<GgufValue>> v;
    GgufType item_type = GgufType::U8;  // arrays only

    static GgufValue u8(uint8_t x) { return {GgufType::U8, uint64_t{x}}; }
    static GgufValue i8(int8_t x) { return {GgufType::I8, int64_t{x}}; }
    static GgufValue u16(uint16_t x) { return {GgufType::U16, uint64_t{x}}; }
    static GgufValue i16(int16_t x) { return {GgufType::I16, int64_t{x}}; }
    static GgufValue u32(uint32_t x) { return {GgufType::U32, uint64_t{x}}; }
    static GgufValue i32(int32_t x) { return {GgufType::I32, int64_t{x}}; }
    static GgufValue u64(uint64_t x) { return {GgufType::U64, x}; }
    static GgufValue i64(int64_t x) { return {GgufType::I64, x}; }
    static GgufValue f32(float x) { return {GgufType::F32, double{x}}; }
    static GgufValue f64(double x) { return {GgufType::F64, x}; }
    static GgufValue boolean(bool x) { return {GgufType::Bool, x}; }
    static GgufValue string(std::string x) { return {GgufType::String, std::move(x)}; }
    static GgufValue array(GgufType item_type, std::vector<GgufValue> items) {
        GgufValue a{GgufType::Array, std::move(items)};
        a.item_type = item_type;
        return a;
    }
};

class GgufWriter {
public:
    explicit GgufWriter(uint32_t version = 3) : version_(version) {}

    // Metadata, written in the order set (setting a key again replaces its value in place).
    GgufWriter& set(std::string key, GgufValue value);
    // Lays the data section out with this alignment and records it as "general.alignment" (u32).
    GgufWriter& alignment(uint32_t value);
    // The standard llama.* geometry keys, "general.architecture" included.
    GgufWriter& llama_geometry(std::string arch, uint32_t hidden, uint32_t heads, uint32_t kv_heads);

    // A tensor with dimensions as stored (innermost first) and its bytes.
    GgufWriter& add_tensor(std::string name, uint32_t ggml_type, std::vector<uint64_t> dims, std::vector<uint8_t> data);
    // Dense tensors with shapes outermost first.
    GgufWriter& add_f32(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    GgufWriter& add_f16(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    GgufWriter& add_bf16(std::string name, std::vector<uint64_t> shape, std::span<const float> values);
    // [rows, cols] matrices quantized by the reference quantizers.
    GgufWriter& add_q8_0(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values);
    GgufWriter& add_q4_k(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values);
    GgufWriter& add_q6_k(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values);

    // Stores `offset` in the descriptor of `name` instead of the laid-out one.
    GgufWriter& override_offset(const std::string& name, uint64_t offset);
    // Writes the header in big-endian byte order ("GGUF" magic kept as bytes).
    GgufWriter& big_endian(bool on = true);

    // The whole file; data_offset() is then where its data section starts.
    std::vector<uint8_t> bytes() const;
    void write(const std::filesystem::path& path) const;
    // Offset of the data section and of each tensor within it, as bytes() lays them out.
    uint64_t data_offset() const;
    uint64_t tensor_offset(const std::string& name) const;

private:
    struct Tensor {
        std::string name;
        uint32_t type;
        std::vector<uint64_t> dims;
        std::vector<uint8_t> data;
        std::optional<uint64_t> offset_override;
    };
    std::vector<uint8_t> header() const;

    uint32_t version_;
    uint64_t alignment_ = 32;
    bool big_endian_ = false;
    std::vector<std::pair<std::string, GgufValue>> metadata_;
    std::vector<Tensor> tensors_;
};

}  // namespace vemrix::testing
