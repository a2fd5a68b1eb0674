/*
 * Parses a safetensors header into a sorted map of tensor views and a map of metadata strings. The
 * parser works from the outside in: the length field, the JSON text, then each entry's dtype,
 * shape and byte range, and the first failure rejects the whole file. Later steps rely on earlier
 * ones, as the bounds proved first make the later subtractions and subspans valid. The views point
 * into the caller's bytes, which must therefore outlive the header and any view copied from it.
 */
#include "engine/weights/safetensors_header.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/text/debug_text.h"

namespace vemrix {
namespace {

struct DTypeSize {
    std::string_view code;
    size_t size;
};

// Sizes are in bytes per element. A code absent from this table makes parse reject the file, even
// if nobody asks for that tensor.
constexpr DTypeSize kDTypes[] = {
    {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
    {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8},
};

// Header lengths above this are refused before any JSON is parsed.
constexpr uint64_t kMaxHeaderLength = 100'000'000;

// The JSON library keeps signed and unsigned integers apart, so both are accepted when not
// negative. A float such as 4.0 is refused, and so is an integer too large for 64 bits, which the
// library parses as a float.
std::optional<uint64_t> as_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<size_t> safetensors_dtype_size(std::string_view code) {
    for (const DTypeSize& d : kDTypes)
        if (d.code == code) return d.size;
    return std::nullopt;
}

Result<SafetensorsHeader> SafetensorsHeader::parse(std::span<const uint8_t> file) {
    // Also keeps the subtraction of 8 below from wrapping around.
    if (file.size() < 8) return make_error("file of {} bytes is too short for the 8-byte header length", file.size());
    uint64_t n;
    // memcpy puts no alignment demand on the file's bytes; the value is taken in the host's byte
    // order.
    std::memcpy(&n, file.data(), 8);
    const uint64_t after = file.size() - 8;
    if (n > kMaxHeaderLength)
        return make_error("header length {} exceeds the maximum of {} bytes", n, kMaxHeaderLength);
    // In a 100-byte file, 92 bytes follow the length field: a header of 92 is accepted with an
    // empty data section, one of 93 is refused.
    if (n > after) return make_error("header length {} exceeds the {} bytes after the length field", n, after);
    const char* text = reinterpret_cast<const char*>(file.data() + 8);
    // The length is tested first so that text[0] is not read from an empty header. Leading white
    // space is refused too.
    if (n == 0 || text[0] != '{') return Error("header does not start with a JSON object");
    // With exceptions off, a syntax error yields a discarded value, which the next line turns into
    // an Error.
    nlohmann::json j = nlohmann::json::parse(text, text + n, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Error("header is not valid JSON");
    if (!j.is_object()) return Error("header is not a JSON object");

    // Tensor offsets count from here, not from the start of the file: with n = 200, offset 16 is
    // file byte 224.
    const std::span<const uint8_t> data = file.subspan(8 + static_cast<size_t>(n));
    SafetensorsHeader h;
    for (auto& [name, entry] : j.items()) {
        // This key is reserved, so it goes to metadata_ and does not appear among the tensors.
        if (name == "__metadata__") {
            if (!entry.is_object()) return Error("\"__metadata__\" is not an object");
            for (auto& [k, v] : entry.items()) {
                if (!v.is_string()) return make_error("\"__metadata__\" value of {} is not a string", debug_quoted(k));
                h.metadata_.emplace(k, v.get<std::string>());
            }
            continue;
        }
        const std::string quoted = debug_quoted(name);
        if (!entry.is_object()) return make_error("tensor {} is not described by an object", quoted);
        auto dt = entry.find("dtype");
        if (dt == entry.end() || !dt->is_string()) return make_error("tensor {} has no string \"dtype\"", quoted);
        const std::string code = dt->get<std::string>();
        const std::optional<size_t> elem = safetensors_dtype_size(code);
        if (!elem) return make_error("tensor {} has unknown dtype {}", quoted, debug_quoted(code));

        auto sh = entry.find("shape");
        if (sh == entry.end() || !sh->is_array()) return make_error("tensor {} has no \"shape\" array", quoted);
        SafetensorsTensorView view;
        view.dtype = code;
        view.shape.reserve(sh->size());
        for (const auto& d : *sh) {
            auto v = as_u64(d);
            if (!v) return make_error("tensor {} has a shape entry that is not a non-negative integer", quoted);
            view.shape.push_back(*v);
        }
        // Starts from the element size and multiplies in each dimension: F32 with shape [2, 3]
        // goes 4, 8, 24. An empty shape stays at one element.
        uint64_t bytes = *elem;
        for (uint64_t d : view.shape) {
            if (__builtin_mul_overflow(bytes, d, &bytes))
                return make_error("tensor {} shape [{}] overflows the byte count", quoted, fmt::join(view.shape, ", "));
        }

        auto off = entry.find("data_offsets");
        std::optional<uint64_t> begin, end;
        // Any other form leaves both values unset, and the check below reports it.
        if (off != entry.end() && off->is_array() && off->size() == 2) {
            begin = as_u64((*off)[0]);
            end = as_u64((*off)[1]);
        }
        if (!begin || !end)
            return make_error("tensor {} has no \"data_offsets\" pair of non-negative integers", quoted);
        // begin <= end is needed for the unsigned subtractions below, and end within the data
        // section then bounds begin as well.
        if (*begin > *end || *end > data.size())
            return make_error("tensor {} data offsets [{}, {}] lie outside the {} bytes of the data section", quoted,
                              *begin, *end, data.size());
        if (*end - *begin != bytes)
            return make_error("tensor {} holds {} bytes but its shape [{}] of {} needs {}", quoted, *end - *begin,
                              fmt::join(view.shape, ", "), code, bytes);
        view.data = data.subspan(static_cast<size_t>(*begin), static_cast<size_t>(*end - *begin));
        h.tensors_.insert_or_assign(name, std::move(view));
    }
    return h;
}

std::vector<std::string> SafetensorsHeader::names() const {
    std::vector<std::string> out;
    out.reserve(tensors_.size());
    // The std::map iterates in key order, which gives the sorted result.
    for (const auto& e : tensors_) out.push_back(e.first);
    return out;
}

Result<SafetensorsTensorView> SafetensorsHeader::tensor(std::string_view name) const {
    // The map's transparent comparator allows the lookup without building a std::string.
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return make_error("tensor {} is not in the file header", debug_quoted(name));
    return it->second;
}

}  // namespace vemrix
