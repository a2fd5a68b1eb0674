// Decoder of the GGUF header (format versions 1 to 3, little-endian).
//
// The whole file is given as bytes; every count, length and offset is checked
// against the bytes that remain before it is used, and nothing is allocated
// for a count the remaining bytes cannot hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/result.h"

namespace vemrix {

inline constexpr uint32_t kGgufMagic = 0x46554747;         // the bytes "GGUF" read little-endian
inline constexpr uint32_t kGgufMagicSwapped = 0x47475546;  // the same bytes reversed
inline constexpr uint64_t kGgufMaxStringLength = 1ull << 30;
inline constexpr uint32_t kGgufMaxDims = 4;
inline constexpr uint64_t kGgufDefaultAlignment = 32;

// GGUF metadata value type ids.
enum class GgufValueType : uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// One entry of the published GGML type table.
struct GgmlTypeInfo {
    std::string_view name;
    uint32_t block_values;  // values per block (1 for plain types)
    uint32_t block_bytes;   // bytes per block
};

// The table entry of a GGML type id, or nullptr for an unknown id.
const GgmlTypeInfo* ggml_type_info(uint32_t id);

// Metadata as JSON-like values (integers, floats, bools, strings, arrays),
// ordered by key bytes. Strings hold the file's bytes unchanged.
using GgufMetadata = std::map<std::string, nlohmann::json, std::less<>>;

struct GgufTensorDescriptor {
    std::string name;
    std::vector<uint64_t> dims;  // as stored: innermost first
    uint32_t ggml_type = 0;
    uint64_t offset = 0;  // relative to the data section
    uint64_t size = 0;    // bytes, from the dims and the type table
};

struct GgufHeader {
    uint32_t version = 0;
    GgufMetadata metadata;
    std::vector<GgufTensorDescriptor> tensors;  // file order
    uint64_t header_end = 0;  // first byte after the tensor descriptors
    uint64_t alignment = kGgufDefaultAlignment;
    uint64_t data_offset = 0;  // header_end rounded up to the alignment
};

// Decodes the header that follows the 4-byte magic of `file` (the whole
// file). Its messages are the texts that follow "failed to decode GGUF header: ".
Result<GgufHeader> read_gguf_header(std::span<const uint8_t> file);

}  // namespace vemrix
