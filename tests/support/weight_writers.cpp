/*
 * Builds model weight files for tests, byte by byte and in memory, along with the scratch folders
 * and file helpers they need. Float values pass through an encoder that yields raw bytes, plain or
 * block-quantized; a writer collects these with names and shapes, and nothing is laid out until
 * its bytes are asked for. The safetensors writer describes tensors in a JSON header with offsets,
 * the GGUF writer in a binary one with aligned offsets. Shapes are not checked against data
 * lengths, so a test can also build inconsistent files.
 */
#include "support/weight_writers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/half.h"

namespace vemrix::testing {
namespace fs = std::filesystem;

// ---- scratch space ----------------------------------------------------------

ScratchDir::ScratchDir(std::string_view tag) {
    // Shared by all tags in the process, so two folders made by one process differ even with equal
    // tags; the pid and the random number keep parallel processes apart.
    static std::atomic<uint64_t> counter{0};
    for (;;) {
        path_ = fs::temp_directory_path() /
                fmt::format("{}-{}-{}-{}", tag, ::getpid(), counter.fetch_add(1), std::random_device{}());
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists. The loop
        // then tries the next name, so a folder left by someone else is never adopted and later
        // deleted. Any other error ends the loop with an exception.
        if (fs::create_directory(path_, ec)) break;
        if (ec && ec != std::errc::file_exists) throw std::runtime_error("cannot create " + path_.string());
    }
}

ScratchDir::~ScratchDir() {
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open: writing to a stream that did not open leaves it in the failed
    // state. Parent folders are not created.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, std::string_view text) {
    write_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generator is local, so equal arguments give equal values whatever ran before.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

// ---- encoding helpers ---------------------------------------------------------

namespace {

// Appends v in the host's byte order. memcpy is used because the end of the buffer need not be
// aligned for T.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) { put(out, v); }

}  // namespace

std::vector<uint8_t> f32_bytes(std::span<const float> values) {
    std::vector<uint8_t> out(values.size() * 4);
    // The data pointer of an empty span may be null, which memcpy does not allow even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<uint8_t> f16_bytes(std::span<const float> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 2);
    for (float v : values) put_u16(out, f32_to_f16_bits(v));
    return out;
}

std::vector<uint8_t> bf16_bytes(std::span<const float> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 2);
    for (float v : values) put_u16(out, f32_to_bf16_bits(v));
    return out;
}

std::vector<uint8_t> u32_bytes(std::span<const uint32_t> values) {
    std::vector<uint8_t> out(values.size() * 4);
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Each block of 32 values becomes 34 bytes: an f16 scale, then 32 signed bytes. The scale maps the
// largest magnitude to 127. With a largest magnitude of 2.54, d is 0.02, so 1.0 is stored as 50
// and -2.54 as -127.
std::vector<uint8_t> quantize_q8_0(std::span<const float> values) {
    if (values.size() % 32 != 0) throw std::invalid_argument("Q8_0 needs whole blocks of 32 values");
    std::vector<uint8_t> out;
    out.reserve(values.size() / 32 * 34);
    for (size_t b = 0; b < values.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(values[b + i]));
        const float d = amax / 127.0f;
        // A block of zeros has d = 0; taking id as 0 then gives zero quants instead of a division
        // by zero.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        put_u16(out, f32_to_f16_bits(d));
        for (size_t i = 0; i < 32; ++i) {
            const float q = std::round(values[b + i] * id);
            // The step through int8_t keeps the two's complement bits; converting a negative float
            // directly to an unsigned type is undefined.
            out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -128.0f, 127.0f))));
        }
    }
    return out;
}

std::vector<uint8_t> quantize_q4_k(std::span<const float> values) {
    if (values.size() % 256 != 0) throw std::invalid_argument("Q4_K needs whole blocks of 256 values");
    std::vector<uint8_t> out;
    out.reserve(values.size() / 256 * 144);
    for (size_t b = 0; b < values.size(); b += 256) {
        const float* x = values.data() + b;
        float scale[8], minv[8];
        float max_scale = 0.0f, max_min = 0.0f;
        for (int s = 0; s < 8; ++s) {
            // Keeping 0 in the range also means -lo is never below zero, as the unsigned 6-bit
            // minimum requires. A sub-block of positive values simply gets offset 0.
            float lo = 0.0f, hi = 0.0f;  // the range always holds 0
            for (int i = 0; i < 32; ++i) {
                lo = std::min(lo, x[s * 32 + i]);
                hi = std::max(hi, x[s * 32 + i]);
            }
            scale[s] = (hi - lo) / 15.0f;
            minv[s] = -lo;
            max_scale = std::max(max_scale, scale[s]);
            max_min = std::max(max_min, minv[s]);
        }
        // 63 is the largest 6-bit code, so the sub-block with the largest scale gets about 63 and
        // the others a proportion of it. Minimums are scaled in the same way, independently.
        const float d = max_scale / 63.0f, dmin = max_min / 63.0f;
        // Use the f16-rounded super-scales when choosing the 6-bit ones.
        const float dq = f16_bits_to_f32(f32_to_f16_bits(d)), dminq = f16_bits_to_f32(f32_to_f16_bits(dmin));
        uint8_t sc[8], mn[8];
        for (int s = 0; s < 8; ++s) {
            // dq is 0 for a block of zeros, and also when d is too small for f16; the codes then
            // become 0 instead of the result of a division by zero.
            sc[s] = static_cast<uint8_t>(dq > 0 ? std::clamp(std::round(scale[s] / dq), 0.0f, 63.0f) : 0.0f);
            mn[s] = static_cast<uint8_t>(dminq > 0 ? std::clamp(std::round(minv[s] / dminq), 0.0f, 63.0f) : 0.0f);
        }
        // Must start zeroed, since the first eight bytes are put together with OR from two
        // sub-blocks each.
        uint8_t scales[12] = {};
        for (int j = 0; j < 8; ++j) {
            if (j < 4) {
                scales[j] = static_cast<uint8_t>(scales[j] | (sc[j] & 63));
                scales[j + 4] = static_cast<uint8_t>(scales[j + 4] | (mn[j] & 63));
            } else {
                // Sub-blocks 4 to 7 are split: the low 4 bits of scale and minimum share one of
                // bytes 8 to 11, and the top 2 bits go into bits 6 and 7 of the bytes of
                // sub-blocks 0 to 3. For sc[4] = 45, scales[8] gets the low nibble 13, and
                // scales[0] gets 2 << 6 = 128.
                scales[j + 4] = static_cast<uint8_t>((sc[j] & 0xF) | ((mn[j] & 0xF) << 4));
                scales[j - 4] = static_cast<uint8_t>(scales[j - 4] | ((sc[j] >> 4) << 6));
                scales[j] = static_cast<uint8_t>(scales[j] | ((mn[j] >> 4) << 6));
            }
        }
        uint8_t q[256];
        for (int s = 0; s < 8; ++s) {
            // The quants are chosen against the step and offset a reader will rebuild, not the
            // exact ones, so the rounding of the scales is partly made up for here.
            const float step = dq * sc[s], offset = dminq * mn[s];
            for (int i = 0; i < 32; ++i) {
                const float v = step > 0 ? std::round((x[s * 32 + i] + offset) / step) : 0.0f;
                // The clamp is needed because a rounded step or offset can push an end value just
                // outside 0 to 15.
                q[s * 32 + i] = static_cast<uint8_t>(std::clamp(v, 0.0f, 15.0f));
            }
        }
        put_u16(out, f32_to_f16_bits(d));
        put_u16(out, f32_to_f16_bits(dmin));
        out.insert(out.end(), scales, scales + 12);
        // Each 64-value group: low nibbles hold its first 32 values, high nibbles the next 32.
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 32; ++l)
                out.push_back(static_cast<uint8_t>(q[g * 64 + l] | (q[g * 64 + 32 + l] << 4)));
    }
    return out;
}

// Each block of 256 values becomes 210 bytes: 128 of low nibbles, 64 of high bit pairs, 16 signed
// scales and an f16 super-scale. There are 16 sub-blocks of 16 and no offset, as the quants are
// symmetric about 0. In a sub-block with largest magnitude 6.2 the step is about 6.2 / 31 = 0.2,
// so 1.0 gives quant 5, stored as 37.
std::vector<uint8_t> quantize_q6_k(std::span<const float> values) {
    if (values.size() % 256 != 0) throw std::invalid_argument("Q6_K needs whole blocks of 256 values");
    std::vector<uint8_t> out;
    out.reserve(values.size() / 256 * 210);
    for (size_t b = 0; b < values.size(); b += 256) {
        const float* x = values.data() + b;
        float sub[16];
        float max_sub = 0.0f;
        for (int s = 0; s < 16; ++s) {
            float amax = 0.0f;
            for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(x[s * 16 + i]));
            sub[s] = amax / 31.0f;
            max_sub = std::max(max_sub, sub[s]);
        }
        const float d = max_sub / 127.0f;
        // As in quantize_q4_k, the sub-block scales are chosen against the super-scale as f16 will
        // hold it.
        const float dq = f16_bits_to_f32(f32_to_f16_bits(d));
        int8_t scales[16];
        for (int s = 0; s < 16; ++s)
            scales[s] = static_cast<int8_t>(dq > 0 ? std::clamp(std::round(sub[s] / dq), -128.0f, 127.0f) : 0.0f);
        uint8_t L[256];
        for (int s = 0; s < 16; ++s) {
            const float step = dq * scales[s];
            for (int i = 0; i < 16; ++i) {
                const float v = step != 0 ? std::round(x[s * 16 + i] / step) : 0.0f;
                // Adding 32 moves the signed range -32 to 31 to 0 to 63, so that the code can be
                // split into unsigned bit fields.
                L[s * 16 + i] = static_cast<uint8_t>(std::clamp(v, -32.0f, 31.0f) + 32.0f);
            }
        }
        uint8_t ql[128] = {}, qh[64] = {};
        for (int n = 0; n < 2; ++n) {
            for (int l = 0; l < 32; ++l) {
                // Four values 32 apart share one byte of qh, and pairs 64 apart share one byte of
                // ql. A code of 37 (binary 100101) in the q3 place puts 5 in the high nibble of
                // its ql byte and 2 in bits 4 and 5 of its qh byte.
                const uint8_t q1 = L[128 * n + l], q2 = L[128 * n + l + 32], q3 = L[128 * n + l + 64],
                              q4 = L[128 * n + l + 96];
                ql[64 * n + l] = static_cast<uint8_t>((q1 & 0xF) | ((q3 & 0xF) << 4));
                ql[64 * n + l + 32] = static_cast<uint8_t>((q2 & 0xF) | ((q4 & 0xF) << 4));
                qh[32 * n + l] = static_cast<uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
            }
        }
        out.insert(out.end(), ql, ql + 128);
        out.insert(out.end(), qh, qh + 64);
        for (int8_t s : scales) out.push_back(static_cast<uint8_t>(s));
        // The super-scale ends the block here, whereas Q8_0 and Q4_K blocks begin with theirs.
        put_u16(out, f32_to_f16_bits(d));
    }
    return out;
}

// ---- safetensors --------------------------------------------------------------

SafetensorsWriter& SafetensorsWriter::add_raw(std::string name, std::string dtype, std::vector<uint64_t> shape,
                                              std::vector<uint8_t> data) {
    // Entries keep their order of adding, which is also the order of their data in the file.
    // Dtype, shape and data length are taken as given.
    entries_.push_back({std::move(name), std::move(dtype), std::move(shape), std::move(data)});
    return *this;
}

SafetensorsWriter& SafetensorsWriter::add_f32(std::string name, std::vector<uint64_t> shape,
                                              std::span<const float> values) {
    return add_raw(std::move(name), "F32", std::move(shape), f32_bytes(values));
}
SafetensorsWriter& SafetensorsWriter::add_f16(std::string name, std::vector<uint64_t> shape,
                                              std::span<const float> values) {
    return add_raw(std::move(name), "F16", std::move(shape), f16_bytes(values));
}
SafetensorsWriter& SafetensorsWriter::add_bf16(std::string name, std::vector<uint64_t> shape,
                                               std::span<const float> values) {
    return add_raw(std::move(name), "BF16", std::move(shape), bf16_bytes(values));
}
SafetensorsWriter& SafetensorsWriter::add_u32(std::string name, std::vector<uint64_t> shape,
                                              std::span<const uint32_t> values) {
    return add_raw(std::move(name), "U32", std::move(shape), u32_bytes(values));
}
SafetensorsWriter& SafetensorsWriter::metadata(std::string key, std::string value) {
    metadata_[std::move(key)] = std::move(value);
    return *this;
}

std::vector<std::string> SafetensorsWriter::names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
}

// Offsets count from the start of the data section and the end is exclusive: tensors of 8 and 4
// bytes get [0, 8] and [8, 12]. They follow from the order of entries_, so bytes() has to join the
// data in that same order. A name added twice keeps only its last description, though both data
// blocks take up room.
std::string SafetensorsWriter::header_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!metadata_.empty()) j["__metadata__"] = metadata_;
    uint64_t at = 0;
    for (const Entry& e : entries_) {
        j[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {at, at + e.data.size()}}};
        at += e.data.size();
    }
    return j.dump();
}

// Writes the header's length as 8 bytes, then the header and the data. The header is not parsed,
// so a test may pass any text.
std::vector<uint8_t> safetensors_bytes(std::string_view header_json, std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    put<uint64_t>(out, header_json.size());
    out.insert(out.end(), header_json.begin(), header_json.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> SafetensorsWriter::bytes() const {
    std::vector<uint8_t> data;
    for (const Entry& e : entries_) data.insert(data.end(), e.data.begin(), e.data.end());
    // The header is padded with spaces so that the data starts 8-aligned, as
    // the format's own writer does.
    std::string header = header_json();
    // The 8-byte length field does not disturb the alignment, so only the header's size counts. A
    // size of 61 gets 3 spaces; for a multiple of 8 the outer remainder turns 8 into 0. The spaces
    // are part of the stored length.
    header.append((8 - header.size() % 8) % 8, ' ');
    return safetensors_bytes(header, data);
}

void SafetensorsWriter::write(const fs::path& path) const { write_file(path, bytes()); }

// total_size is a constant 0, not a sum over the shards.
std::string weight_index_json(const std::vector<std::pair<std::string, std::string>>& tensor_to_file) {
    nlohmann::ordered_json wm = nlohmann::ordered_json::object();
    for (const auto& [t, f] : tensor_to_file) wm[t] = f;
    nlohmann::ordered_json j = {{"metadata", {{"total_size", 0}}}, {"weight_map", wm}};
    return j.dump(2);
}

// The folder must exist already. Each shard is a complete safetensors file with offsets of its
// own; the index only says which file holds a tensor.
void write_sharded_safetensors(const fs::path& dir,
                               const std::vector<std::pair<std::string, SafetensorsWriter>>& shards) {
    std::vector<std::pair<std::string, std::string>> map;
    for (const auto& [file, writer] : shards) {
        writer.write(dir / file);
        for (const std::string& n : writer.names()) map.emplace_back(n, file);
    }
    write_text(dir / "model.safetensors.index.json", weight_index_json(map));
}

// ---- GGUF -------------------------------------------------------------------------

namespace {

// Collects GGUF header bytes and hides the two things that vary between files: the byte order of
// numbers and the width of lengths. Text goes out unchanged apart from its length.
class Out {
public:
    Out(bool big_endian, uint32_t version) : be_(big_endian), v1_(version == 1) {}
    template <typename T>
    void num(T v) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        // Reverses the host's order, which gives big-endian output on a little-endian host.
        if (be_) std::reverse(b, b + sizeof(T));
        bytes.insert(bytes.end(), b, b + sizeof(T));
    }
    // Counts, string lengths and dimensions take 4 bytes in version 1 and 8 bytes otherwise, so
    // these have to go through here and not through num.
    void len(uint64_t n) {
        if (v1_) {
            num<uint32_t>(static_cast<uint32_t>(n));
        } else {
            num<uint64_t>(n);
        }
    }
    void str(const std::string& s) {
        len(s.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // The type tag picks which alternative is read from the variant, and std::get throws if the
    // value holds another one. Integers are held as 64 bits and narrowed to the tagged width.
    void value(const GgufValue& v, bool with_type) {
        if (with_type) num<uint32_t>(static_cast<uint32_t>(v.type));
        switch (v.type) {
            case GgufType::U8: num<uint8_t>(static_cast<uint8_t>(std::get<uint64_t>(v.v))); break;
            case GgufType::I8: num<int8_t>(static_cast<int8_t>(std::get<int64_t>(v.v))); break;
            case GgufType::U16: num<uint16_t>(static_cast<uint16_t>(std::get<uint64_t>(v.v))); break;
            case GgufType::I16: num<int16_t>(static_cast<int16_t>(std::get<int64_t>(v.v))); break;
            case GgufType::U32: num<uint32_t>(static_cast<uint32_t>(std::get<uint64_t>(v.v))); break;
            case GgufType::I32: num<int32_t>(static_cast<int32_t>(std::get<int64_t>(v.v))); break;
            case GgufType::U64: num<uint64_t>(std::get<uint64_t>(v.v)); break;
            case GgufType::I64: num<int64_t>(std::get<int64_t>(v.v)); break;
            case GgufType::F32: num<float>(static_cast<float>(std::get<double>(v.v))); break;
            case GgufType::F64: num<double>(std::get<double>(v.v)); break;
            case GgufType::Bool: num<uint8_t>(std::get<bool>(v.v) ? 1 : 0); break;
            case GgufType::String: str(std::get<std::string>(v.v)); break;
            case GgufType::Array: {
                const auto& items = std::get<std::vector<GgufValue>>(v.v);
                num<uint32_t>(static_cast<uint32_t>(v.item_type));
                len(items.size());
                // Items carry no tag, since the array names the item type once. Each is still
                // written by its own type, so the items must match item_type for the array to be
                // readable.
                for (const GgufValue& item : items) value(item, false);
                break;
            }
        }
    }
    std::vector<uint8_t> bytes;

private:
    bool be_;
    bool v1_;
};

// Rounds v up to a multiple of a, which must not be 0: for a = 32, 45 gives 64 and 64 stays 64.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Shapes are given with rows first while GGUF lists the fastest-varying dimension first, so {rows,
// cols} is written as {cols, rows}. The data itself is not moved.
std::vector<uint64_t> reversed(std::vector<uint64_t> shape) {
    std::reverse(shape.begin(), shape.end());
    return shape;
}

}  // namespace

// An existing key keeps its place and gets the new value, so keys stay unique and in the order
// first set.
GgufWriter& GgufWriter::set(std::string key, GgufValue value) {
    for (auto& kv : metadata_) {
        if (kv.first == key) {
            kv.second = std::move(value);
            return *this;
        }
    }
    metadata_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Sets both the spacing used for the layout and the key that announces it. Calling set() with
// "general.alignment" alone would change only the announcement.
GgufWriter& GgufWriter::alignment(uint32_t value) {
    alignment_ = value;
    return set("general.alignment", GgufValue::u32(value));
}

GgufWriter& GgufWriter::llama_geometry(std::string arch, uint32_t hidden, uint32_t heads, uint32_t kv_heads) {
    set("general.architecture", GgufValue::string(arch));
    set(arch + ".embedding_length", GgufValue::u32(hidden));
    set(arch + ".attention.head_count", GgufValue::u32(heads));
    return set(arch + ".attention.head_count_kv", GgufValue::u32(kv_heads));
}

// Takes dims in file order, fastest-varying first, unlike add_f32 and its siblings, which reverse
// a shape for the caller.
GgufWriter& GgufWriter::add_tensor(std::string name, uint32_t ggml_type, std::vector<uint64_t> dims,
                                   std::vector<uint8_t> data) {
    tensors_.push_back({std::move(name), ggml_type, std::move(dims), std::move(data), std::nullopt});
    return *this;
}

GgufWriter& GgufWriter::add_f32(std::string name, std::vector<uint64_t> shape, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::F32, reversed(std::move(shape)), f32_bytes(values));
}
GgufWriter& GgufWriter::add_f16(std::string name, std::vector<uint64_t> shape, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::F16, reversed(std::move(shape)), f16_bytes(values));
}
GgufWriter& GgufWriter::add_bf16(std::string name, std::vector<uint64_t> shape, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::BF16, reversed(std::move(shape)), bf16_bytes(values));
}
// The quantizer throws unless the number of values is a multiple of its block size, 32 here and
// 256 for the two K formats below.
GgufWriter& GgufWriter::add_q8_0(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::Q8_0, {cols, rows}, quantize_q8_0(values));
}
GgufWriter& GgufWriter::add_q4_k(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::Q4_K, {cols, rows}, quantize_q4_k(values));
}
GgufWriter& GgufWriter::add_q6_k(std::string name, uint64_t rows, uint64_t cols, std::span<const float> values) {
    return add_tensor(std::move(name), ggml::Q6_K, {cols, rows}, quantize_q6_k(values));
}

// Changes only the offset written in the header; the data stays where the layout puts it. A name
// that matches no tensor has no effect.
GgufWriter& GgufWriter::override_offset(const std::string& name, uint64_t offset) {
    for (Tensor& t : tensors_)
        if (t.name == name) t.offset_override = offset;
    return *this;
}

// Applies to the numbers in the header; tensor data is written as it was added.
GgufWriter& GgufWriter::big_endian(bool on) {
    big_endian_ = on;
    return *this;
}

// Gives the real place of the data, relative to data_offset(), even when the header's offset is
// overridden. This walk, the one in header() and the one in bytes() must round and advance alike.
uint64_t GgufWriter::tensor_offset(const std::string& name) const {
    uint64_t at = 0;
    for (const Tensor& t : tensors_) {
        at = align_up(at, alignment_);
        if (t.name == name) return at;
        at += t.data.size();
    }
    throw std::invalid_argument("no tensor " + name);
}

std::vector<uint8_t> GgufWriter::header() const {
    Out o(big_endian_, version_);
    // The magic is set as plain bytes, so the byte order setting does not touch it.
    o.bytes = {'G', 'G', 'U', 'F'};
    o.num<uint32_t>(version_);
    o.len(tensors_.size());
    o.len(metadata_.size());
    for (const auto& [key, value] : metadata_) {
        o.str(key);
        o.value(value, true);
    }
    uint64_t at = 0;
    for (const Tensor& t : tensors_) {
        at = align_up(at, alignment_);
        o.str(t.name);
        o.num<uint32_t>(static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims) o.len(d);
        o.num<uint32_t>(t.type);
        // Offsets are 64 bits wide in version 1 too, hence num and not len.
        o.num<uint64_t>(t.offset_override.value_or(at));
        at += t.data.size();
    }
    // A member is not moved implicitly on return, so without std::move the whole header would be
    // copied.
    return std::move(o.bytes);
}

// Builds the full header just to learn its size, so the result changes whenever metadata or
// tensors are added.
uint64_t GgufWriter::data_offset() const { return align_up(header().size(), alignment_); }

std::vector<uint8_t> GgufWriter::bytes() const {
    std::vector<uint8_t> out = header();
    const uint64_t base = align_up(out.size(), alignment_);
    uint64_t at = 0;
    for (const Tensor& t : tensors_) {
        at = align_up(at, alignment_);
        // Fills the gap before each tensor with zeros. With a 100-byte header and alignment 32,
        // base is 128; a first tensor of 10 bytes ends at 138 and the next starts at 160. Nothing
        // is padded after the last tensor, and a file without tensors ends with its header.
        out.resize(base + at, 0);
        out.insert(out.end(), t.data.begin(), t.data.end());
        at += t.data.size();
    }
    return out;
}

void GgufWriter::write(const fs::path& path) const { write_file(path, bytes()); }

}  // namespace vemrix::testing
