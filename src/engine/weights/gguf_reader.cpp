/*
 * Decodes the front of a GGUF file in one forward pass: version, counts, metadata pairs, then
 * tensor descriptors. read_gguf_header drives a single Cursor over the bytes, and since each
 * successful read advances it, the reads must stay in file order. The version comes first because
 * it sets the width of the lengths and counts that follow, and it is handed down to the helpers.
 * Metadata goes through read_value, which passes scalars and array items to read_scalar, while
 * tensor sizes are worked out from the type table. The first failure ends the decode with an
 * error, so a caller gets a full header or none.
 */
#include "engine/weights/gguf_reader.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vemrix {
namespace {

// The id is stored with each entry because the ids have gaps (3 is followed by 6, 30 by 34), so a
// position in the table is not an id.
struct TypeEntry {
    uint32_t id;
    GgmlTypeInfo info;
};

// The published GGML type table (ids retired upstream are absent).
constexpr TypeEntry kGgmlTypes[] = {
    {0, {"F32", 1, 4}},        {1, {"F16", 1, 2}},       {2, {"Q4_0", 32, 18}},
    {3, {"Q4_1", 32, 20}},     {6, {"Q5_0", 32, 22}},    {7, {"Q5_1", 32, 24}},
    {8, {"Q8_0", 32, 34}},     {9, {"Q8_1", 32, 36}},    {10, {"Q2_K", 256, 84}},
    {11, {"Q3_K", 256, 110}},  {12, {"Q4_K", 256, 144}}, {13, {"Q5_K", 256, 176}},
    {14, {"Q6_K", 256, 210}},  {15, {"Q8_K", 256, 292}}, {16, {"IQ2_XXS", 256, 66}},
    {17, {"IQ2_XS", 256, 74}}, {18, {"IQ3_XXS", 256, 98}}, {19, {"IQ1_S", 256, 50}},
    {20, {"IQ4_NL", 32, 18}},  {21, {"IQ3_S", 256, 110}}, {22, {"IQ2_S", 256, 82}},
    {23, {"IQ4_XS", 256, 136}}, {24, {"I8", 1, 1}},      {25, {"I16", 1, 2}},
    {26, {"I32", 1, 4}},       {27, {"I64", 1, 8}},      {28, {"F64", 1, 8}},
    {29, {"IQ1_M", 256, 56}},  {30, {"BF16", 1, 2}},     {34, {"TQ1_0", 256, 54}},
    {35, {"TQ2_0", 256, 66}},  {39, {"MXFP4", 32, 17}},
};

// Reads little-endian values from a byte span, refusing to run past its end.
class Cursor {
public:
    // `pos` must not exceed the span's size, because remaining() subtracts unsigned values and
    // would wrap. The reading methods keep this true by calling need() before they move pos_.
    Cursor(std::span<const uint8_t> bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

    size_t pos() const { return pos_; }
    uint64_t remaining() const { return bytes_.size() - pos_; }

    // Compares `n` with what is left instead of adding it to pos_, so a huge length cannot wrap.
    // With 10 bytes and pos_ at 8, n = 2^64-1 is refused because only 2 remain, whereas the sum
    // would wrap round to 7.
    Status need(uint64_t n, std::string_view what) const {
        if (n > remaining())
            return make_error("unexpected end of file reading {} at offset {}: {} bytes needed, {} remain", what,
                              pos_, n, remaining());
        return {};
    }

    template <typename T>
    Result<T> read(std::string_view what) {
        VEMRIX_TRY_STATUS(need(sizeof(T), what));
        T v;
        // Copied rather than read through a cast pointer, because pos_ may fall on an address that
        // is not aligned for T.
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    // A u32 (format version 1) or u64 (versions 2 and 3) count or length.
    Result<uint64_t> read_len(uint32_t version, std::string_view what) {
        if (version == 1) {
            VEMRIX_TRY(uint32_t v, read<uint32_t>(what));
            return uint64_t{v};
        }
        return read<uint64_t>(what);
    }

    Result<std::string> read_string(uint32_t version, std::string_view what) {
        VEMRIX_TRY(uint64_t len, read_len(version, what));
        // Tested before need(), so an absurd length is reported as too long and not as a short
        // file. A length of exactly kGgufMaxStringLength still passes.
        if (len > kGgufMaxStringLength)
            return make_error("string length {} exceeds maximum of {} bytes", len, kGgufMaxStringLength);
        VEMRIX_TRY_STATUS(need(len, what));
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return s;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_;
};

// Smallest number of bytes one value of the type occupies (for count checks).
uint64_t min_value_bytes(uint32_t type, uint32_t version) {
    // A string counts as its length field alone, since it may be empty. An array counts as a
    // 4-byte item type plus its length field, which gives 8 or 12. The final fallback of 1 keeps
    // the result usable as a divisor for an unknown id.
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::U8:
        case GgufValueType::I8:
        case GgufValueType::Bool: return 1;
        case GgufValueType::U16:
        case GgufValueType::I16: return 2;
        case GgufValueType::U32:
        case GgufValueType::I32:
        case GgufValueType::F32: return 4;
        case GgufValueType::U64:
        case GgufValueType::I64:
        case GgufValueType::F64: return 8;
        case GgufValueType::String: return version == 1 ? 4 : 8;
        case GgufValueType::Array: return version == 1 ? 8 : 12;
    }
    return 1;
}

// Integers keep the signedness of their stored type in the JSON value, so a positive I32 is a
// signed JSON integer, not an unsigned one. Code that reads the metadata has to accept both forms,
// as the alignment check in read_gguf_header does.
Result<nlohmann::json> read_scalar(Cursor& c, uint32_t type, uint32_t version) {
    using nlohmann::json;
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::U8: { VEMRIX_TRY(uint8_t v, c.read<uint8_t>("a u8 value")); return json(v); }
        case GgufValueType::I8: { VEMRIX_TRY(int8_t v, c.read<int8_t>("an i8 value")); return json(v); }
        case GgufValueType::U16: { VEMRIX_TRY(uint16_t v, c.read<uint16_t>("a u16 value")); return json(v); }
        case GgufValueType::I16: { VEMRIX_TRY(int16_t v, c.read<int16_t>("an i16 value")); return json(v); }
        case GgufValueType::U32: { VEMRIX_TRY(uint32_t v, c.read<uint32_t>("a u32 value")); return json(v); }
        case GgufValueType::I32: { VEMRIX_TRY(int32_t v, c.read<int32_t>("an i32 value")); return json(v); }
        case GgufValueType::U64: { VEMRIX_TRY(uint64_t v, c.read<uint64_t>("a u64 value")); return json(v); }
        case GgufValueType::I64: { VEMRIX_TRY(int64_t v, c.read<int64_t>("an i64 value")); return json(v); }
        case GgufValueType::F32: {
            VEMRIX_TRY(float v, c.read<float>("an f32 value"));
            return json(static_cast<double>(v));
        }
        case GgufValueType::F64: { VEMRIX_TRY(double v, c.read<double>("an f64 value")); return json(v); }
        case GgufValueType::Bool: {
            VEMRIX_TRY(uint8_t v, c.read<uint8_t>("a bool value"));
            return json(v != 0);
        }
        case GgufValueType::String: {
            VEMRIX_TRY(std::string s, c.read_string(version, "a string value"));
            return json(std::move(s));
        }
        // read_value takes arrays apart before it comes here and refuses arrays as items, so
        // nesting stops at one level and no recursion is needed.
        case GgufValueType::Array: break;
    }
    return Error("unsupport metadata value type");
}

Result<nlohmann::json> read_value(Cursor& c, uint32_t type, uint32_t version) {
    if (type != static_cast<uint32_t>(GgufValueType::Array)) return read_scalar(c, type, version);
    VEMRIX_TRY(uint32_t item_type, c.read<uint32_t>("an array item type"));
    if (item_type == static_cast<uint32_t>(GgufValueType::Array))
        return Error("Unsupport item value type: Array");
    // The value type ids run from 0 to 12 without gaps, so one upper bound is enough to reject
    // unknown ones.
    if (item_type > static_cast<uint32_t>(GgufValueType::F64)) return Error("unsupport metadata value type");
    VEMRIX_TRY(uint64_t count, c.read_len(version, "an array length"));
    // Dividing avoids the overflow that count times item size could produce. With 100 bytes left,
    // at most 25 U32 items pass, or 12 strings at version 3 (8 bytes each at least).
    if (count > c.remaining() / min_value_bytes(item_type, version))
        return make_error("array of {} items is more than the remaining {} bytes can hold", count, c.remaining());
    nlohmann::json arr = nlohmann::json::array();
    // The JSON type has no reserve of its own, so the underlying vector is used. This must come
    // after the count check, which bounds the allocation by the file's size.
    arr.get_ref<nlohmann::json::array_t&>().reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        VEMRIX_TRY(nlohmann::json v, read_scalar(c, item_type, version));
        arr.push_back(std::move(v));
    }
    return arr;
}

std::string shape_text(const std::vector<uint64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// v & (v - 1) clears the lowest set bit, so 32 gives 0 and 48 gives 32. Zero is ruled out
// separately because it would pass the bit test and later be used as a divisor.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// The pointer refers to the static table, so it stays valid for the life of the program and must
// not be freed.
const GgmlTypeInfo* ggml_type_info(uint32_t id) {
    for (const TypeEntry& e : kGgmlTypes)
        if (e.id == id) return &e.info;
    return nullptr;
}

Result<GgufHeader> read_gguf_header(std::span<const uint8_t> file) {
    GgufHeader h;
    // Starts after the magic, which is not examined here. A file shorter than 4 bytes puts the
    // cursor at its end, so the version read fails cleanly instead of starting out of range.
    Cursor c(file, file.size() < 4 ? file.size() : 4);
    VEMRIX_TRY(uint32_t version, c.read<uint32_t>("the format version"));
    if (version < 1 || version > 3) {
        // A big-endian file with version 3 reads as 0x03000000 here: its low 16 bits are zero and
        // the swapped value is 3. That gets its own message, while other values are plain invalid
        // versions.
        const uint32_t swapped = __builtin_bswap32(version);
        if ((version & 0xFFFF) == 0 && swapped >= 1 && swapped <= 3)
            return Error("big-endian GGUF files are not supported");
        return make_error("invalid version {}, only support version: 1 | 2 | 3", version);
    }
    h.version = version;
    VEMRIX_TRY(uint64_t tensor_count, c.read_len(version, "the tensor count"));
    VEMRIX_TRY(uint64_t kv_count, c.read_len(version, "the metadata count"));

    // Smallest metadata pair: key length, empty key, type id, one byte of value.
    const uint64_t min_kv = (version == 1 ? 4 : 8) + 4 + 1;
    // At version 3 the smallest pair takes 8 + 4 + 1 = 13 bytes, so 130 remaining bytes admit 10
    // pairs at most. Longer pairs can still run out of file, which the cursor's own checks catch.
    if (kv_count > c.remaining() / min_kv)
        return make_error("metadata count {} is more than the remaining {} bytes can hold", kv_count,
                          c.remaining());
    for (uint64_t i = 0; i < kv_count; ++i) {
        VEMRIX_TRY(std::string key, c.read_string(version, "a metadata key"));
        VEMRIX_TRY(uint32_t type, c.read<uint32_t>("a metadata value type"));
        if (type > static_cast<uint32_t>(GgufValueType::F64)) return Error("unsupport metadata value type");
        VEMRIX_TRY(nlohmann::json value, read_value(c, type, version));
        // When a key occurs twice, the later value replaces the earlier one.
        h.metadata.insert_or_assign(std::move(key), std::move(value));
    }

    // Smallest tensor descriptor: name length, empty name, dimension count, type, offset.
    const uint64_t min_tensor = (version == 1 ? 4 : 8) + 4 + 4 + 8;
    // The minimum is 20 bytes at version 1 and 24 at versions 2 and 3, for a tensor without
    // dimensions. The reserve below relies on this bound.
    if (tensor_count > c.remaining() / min_tensor)
        return make_error("tensor count {} is more than the remaining {} bytes can hold", tensor_count,
                          c.remaining());
    h.tensors.reserve(static_cast<size_t>(tensor_count));
    uint64_t total_params = 0;
    for (uint64_t i = 0; i < tensor_count; ++i) {
        GgufTensorDescriptor t;
        VEMRIX_TRY(t.name, c.read_string(version, "a tensor name"));
        VEMRIX_TRY(uint32_t n_dims, c.read<uint32_t>("a tensor dimension count"));
        if (n_dims > kGgufMaxDims)
            return make_error("tensor '{}' has {} dimensions, exceeds maximum of {}", t.name, n_dims, kGgufMaxDims);
        t.dims.reserve(n_dims);
        for (uint32_t d = 0; d < n_dims; ++d) {
            VEMRIX_TRY(uint64_t dim, c.read_len(version, "a tensor dimension"));
            t.dims.push_back(dim);
        }
        VEMRIX_TRY(t.ggml_type, c.read<uint32_t>("a tensor type"));
        VEMRIX_TRY(t.offset, c.read<uint64_t>("a tensor offset"));
        const GgmlTypeInfo* info = ggml_type_info(t.ggml_type);
        if (info == nullptr) return Error("invalid GGML type");
        // Starting from 1 makes a tensor without dimensions count as a single value; a dimension
        // of 0 makes the count 0.
        uint64_t params = 1;
        for (uint64_t d : t.dims) {
            if (__builtin_mul_overflow(params, d, &params))
                return make_error("tensor '{}' parameter count overflows u64: shape={}", t.name, shape_text(t.dims));
        }
        // Blocks run along the innermost dimension, so it must hold whole blocks. A Q4_K row of
        // 512 passes, while one of 300 leaves 44 values over and is refused.
        const uint64_t row = t.dims.empty() ? 1 : t.dims[0];
        if (row % info->block_values != 0)
            return make_error("tensor '{}' row length {} is not a multiple of the {} values of a {} block", t.name,
                              row, info->block_values, info->name);
        // The division is exact because the row was just shown to be a multiple of the block. For
        // Q4_0 with dims [4096, 32]: 131072 values / 32 = 4096 blocks, times 18 bytes = 73728.
        if (__builtin_mul_overflow(params / info->block_values, uint64_t{info->block_bytes}, &t.size))
            return make_error("tensor '{}' byte size overflows u64: shape={}", t.name, shape_text(t.dims));
        // The running total serves only this overflow check and is not kept in the header.
        if (__builtin_add_overflow(total_params, params, &total_params))
            return Error("total parameter count overflows u64");
        h.tensors.push_back(std::move(t));
    }
    h.header_end = c.pos();

    if (auto it = h.metadata.find("general.alignment"); it != h.metadata.end()) {
        const nlohmann::json& a = it->second;
        // The sign is tested before the value is read as unsigned, since -2^63 would convert to
        // 2^63 and pass as a power of two. The message dumps the value with replacement characters
        // because a string here may hold invalid UTF-8, on which a plain dump throws.
        if (!a.is_number_integer() || (!a.is_number_unsigned() && a.get<int64_t>() < 0) ||
            !is_power_of_two(a.get<uint64_t>()))
            return make_error("general.alignment must be a power of two, found {}",
                              a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        h.alignment = a.get<uint64_t>();
    }
    // Rounds up by the missing part only: header_end 1000 with alignment 32 leaves 8, so 24 is
    // added and the data starts at 1024.
    const uint64_t rem = h.header_end % h.alignment;
    if (rem == 0) {
        h.data_offset = h.header_end;
    } else if (__builtin_add_overflow(h.header_end, h.alignment - rem, &h.data_offset)) {
        return Error("data offset overflow");
    }
    return h;
}

}  // namespace vemrix
