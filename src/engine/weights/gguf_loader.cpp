/*
 * Reads tensors and metadata out of one mapped GGUF file. open_gguf checks the magic with a small
 * read, maps the file and passes it to from_mapping, which decodes the header into a tensor table
 * and a metadata table. Later calls work on those tables: get_raw translates a checkpoint name,
 * finds the entry, checks its byte range and returns a tensor that borrows the mapped bytes.
 * Tensor offsets count from data_offset_, so they mean nothing without it.
 */
#include "engine/weights/gguf_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/text/debug_text.h"
#include "engine/weights/metadata_value.h"

namespace vemrix {
namespace {

constexpr const char* kGgufLoaderLogTarget = "vemrix_transformers::weights::gguf_loader";

struct NamePair {
    std::string_view checkpoint;
    std::string_view gguf;
};

// Searched by checkpoint name, the part after the layer index. Two entries lead to
// "ffn_up.weight", so contains says yes to both the plain and the fused name when a layer has that
// tensor.
constexpr NamePair kLayerNames[] = {
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_output.weight"},
    {"input_layernorm.weight", "attn_norm.weight"},
    {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},
    {"mlp.up_proj.weight", "ffn_up.weight"},
    {"mlp.down_proj.weight", "ffn_down.weight"},
    // Qwen2 query/key/value biases.
    {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.bias", "attn_k.bias"},
    {"self_attn.v_proj.bias", "attn_v.bias"},
    // Phi-3 fused projections: query/key/value, and gate/up in one tensor.
    {"self_attn.qkv_proj.weight", "attn_qkv.weight"},
    {"mlp.gate_up_proj.weight", "ffn_up.weight"},
};

}  // namespace

// An id outside this list does not stop a file from loading: the entry is kept and listed, and
// get_raw refuses it when it is asked for.
std::optional<DType> dtype_from_ggml(uint32_t id) {
    switch (id) {
        case 0: return DType::F32;
        case 1: return DType::F16;
        case 8: return DType::Q8_0;
        case 12: return DType::Q4_K;
        case 14: return DType::Q6_K;
        case 30: return DType::BF16;
        default: return std::nullopt;
    }
}

std::string ggml_listing_name(uint32_t id) {
    if (auto d = dtype_from_ggml(id)) return std::string(dtype_name(*d));
    return fmt::format("Unknown({})", id);
}

// "model.layers.3.self_attn.q_proj.weight" becomes "blk.3.attn_q.weight". Names outside the known
// forms come back unchanged, so a caller may also pass a GGUF name directly.
std::string hf_to_gguf_name(std::string_view name) {
    if (name == "lm_head.weight") return "output.weight";
    if (name == "model.norm.weight") return "output_norm.weight";
    if (name == "model.embed_tokens.weight") return "token_embd.weight";
    constexpr std::string_view kPrefix = "model.layers.";
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::string(name);
    // Pieces split at every '.': "model", "layers", index, remainder...
    const std::string_view rest = name.substr(kPrefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::string(name);  // 3 pieces or fewer
    const std::string_view index = rest.substr(0, dot);
    const std::string_view remainder = rest.substr(dot + 1);
    std::string out = "blk.";
    out += index;
    out += '.';
    for (const NamePair& p : kLayerNames) {
        if (remainder == p.checkpoint) {
            out += p.gguf;
            return out;
        }
    }
    // A remainder that is not in the table keeps its own spelling under the new prefix:
    // "model.layers.0.a.b" becomes "blk.0.a.b".
    out += remainder;
    return out;
}

Result<std::unique_ptr<GgufLoader>> GgufLoader::from_mapping(SharedMapping mapping) {
    const std::span<const uint8_t> bytes = mapping->bytes();
    // Must come before the memcpy, which reads four bytes whatever the size of the mapping.
    if (bytes.size() < 4)
        return Error("failed to read GGUF magic number", Error("failed to fill whole buffer"));
    uint32_t magic;
    std::memcpy(&magic, bytes.data(), 4);
    if (magic == kGgufMagicSwapped)
        return Error("failed to decode GGUF header: big-endian GGUF files are not supported");
    if (magic != kGgufMagic) return make_error("invalid GGUF magic number: {:#010x}", magic);

    auto header = read_gguf_header(bytes);
    if (!header.ok()) return Error("failed to decode GGUF header: " + header.error().to_string());

    std::unique_ptr<GgufLoader> l(new GgufLoader());
    l->version_ = header->version;
    uint64_t total = 0;
    for (GgufTensorDescriptor& d : header->tensors) {
        GgufTensorInfo info;
        // The header lists the innermost dimension first; reversed, {4096, 32000} becomes rows
        // first, [32000, 4096].
        info.dims.assign(d.dims.rbegin(), d.dims.rend());
        // The test looks at the original rank, so a one-dimensional tensor of size 1 keeps its
        // dimension, while {4096, 1} shrinks to [4096] and {1, 1} to an empty list.
        if (d.dims.size() >= 2) std::erase_if(info.dims, [](uint64_t v) { return v <= 1; });
        info.offset = d.offset;
        info.size = d.size;
        info.ggml_type = d.ggml_type;
        // Saturating: only reported in the log line.
        total = (total > std::numeric_limits<uint64_t>::max() - d.size) ? std::numeric_limits<uint64_t>::max()
                                                                         : total + d.size;
        // When a name occurs twice, the later descriptor replaces the earlier one, though both
        // sizes count in the logged total.
        l->tensors_.insert_or_assign(std::move(d.name), std::move(info));
    }
    // Moved into the loader before the lookup, so that the iterator below points into the map that
    // stays.
    l->metadata_ = std::move(header->metadata);
    auto arch = l->metadata_.find("general.architecture");
    l->architecture_ = (arch != l->metadata_.end() && arch->second.is_string())
                           ? arch->second.get_ref<const std::string&>()
                           : std::string(kGgufDefaultArchitecture);
    l->data_offset_ = header->data_offset;
    l->mapping_ = std::move(mapping);
    VEMRIX_INFO(kGgufLoaderLogTarget,
                "loaded GGUF model: {} tensors, {:.1f} MB data, architecture: {}",
                l->tensors_.size(), static_cast<double>(total) / 1e6, l->architecture_);
    return l;
}

Result<std::unique_ptr<GgufLoader>> open_gguf(const std::filesystem::path& path) {
    const Result<int> opened = open_regular_file(path);
    if (!opened.ok())
        return Error(fmt::format("failed to open GGUF file: {}", debug_quoted_path(path)), opened.error());
    const int fd = *opened;
    uint8_t magic_bytes[4];
    size_t got = 0;
    int read_errno = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
    // four bytes are in. End of file leaves read_errno at 0, which selects the "whole buffer"
    // message.
    while (got < 4) {
        const ssize_t n = ::read(fd, magic_bytes + got, 4 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved here because the close that follows may overwrite errno.
            read_errno = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < 4) {
        return Error("failed to read GGUF magic number",
                     read_errno != 0 ? os_error(read_errno) : Error("failed to fill whole buffer"));
    }
    uint32_t magic;
    std::memcpy(&magic, magic_bytes, 4);
    // The swapped magic is let through on purpose: from_mapping then reports it as an unsupported
    // big-endian file rather than as an invalid number.
    if (magic != kGgufMagic && magic != kGgufMagicSwapped)
        return make_error("invalid GGUF magic number: {:#010x}", magic);
    VEMRIX_TRY(SharedMapping mapping, get_or_map_file(path));
    return GgufLoader::from_mapping(std::move(mapping));
}

Result<RawTensor> GgufLoader::get_raw(std::string_view name) const {
    std::string lookup = hf_to_gguf_name(name);
    auto it = tensors_.find(lookup);
    // Models with tied embeddings store no output matrix, so the token embedding stands in for it.
    // No other missing tensor has a substitute.
    if (it == tensors_.end() && lookup == "output.weight") {
        VEMRIX_DEBUG(kGgufLoaderLogTarget, "lm_head not found, using tied embeddings");
        lookup = "token_embd.weight";
        it = tensors_.find(lookup);
    }
    if (it == tensors_.end()) return make_error("tensor '{}' (translated to '{}') not found", name, lookup);
    const GgufTensorInfo& info = it->second;
    const std::optional<DType> dtype = dtype_from_ggml(info.ggml_type);
    if (!dtype) return make_error("unsupported GGML type ID {}", info.ggml_type);
    uint64_t start, end;
    // Offset and size come from the file. The checked additions keep a huge value from wrapping
    // round to a small end that would pass the size comparison.
    if (__builtin_add_overflow(data_offset_, info.offset, &start) ||
        __builtin_add_overflow(start, info.size, &end) || end > mapping_->size())
        return make_error("tensor '{}' points outside file bounds", name);
    std::vector<size_t> shape(info.dims.begin(), info.dims.end());
    // The tensor carries the name the caller asked for, not the translated one, and the bytes are
    // a view into the mapping, which is passed along with them.
    return RawTensor::borrowed(std::string(name), std::move(shape), *dtype,
                               mapping_->bytes().subspan(static_cast<size_t>(start), static_cast<size_t>(info.size)),
                               mapping_);
}

// Leaves out the tied-embedding fallback: for "lm_head.weight" this can be false while get_raw
// still returns a tensor.
bool GgufLoader::contains(std::string_view name) const { return tensors_.contains(hf_to_gguf_name(name)); }

std::optional<std::string_view> GgufLoader::get_string(std::string_view key) const {
    auto it = metadata_.find(key);
    if (it == metadata_.end() || !it->second.is_string()) return std::nullopt;
    // The view points into metadata_, so it must not outlive the loader.
    return std::string_view(it->second.get_ref<const std::string&>());
}

std::optional<uint32_t> GgufLoader::get_u32(std::string_view key) const {
    auto it = metadata_.find(key);
    if (it == metadata_.end()) return std::nullopt;
    auto v = metadata_unsigned(it->second);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<float> GgufLoader::get_f32(std::string_view key) const {
    auto it = metadata_.find(key);
    if (it == metadata_.end()) return std::nullopt;
    return metadata_f32(it->second);
}

std::optional<HeadGeometry> GgufLoader::head_info() const {
    const auto heads = get_u32(architecture_ + ".attention.head_count");
    const auto kv_heads = get_u32(architecture_ + ".attention.head_count_kv");
    const auto embedding = get_u32(architecture_ + ".embedding_length");
    // A zero head count is turned away here because the next line divides by it. The division
    // drops any remainder; 4096 over 32 heads gives 128.
    if (!heads || !kv_heads || !embedding || *heads == 0) return std::nullopt;
    return HeadGeometry{*heads, *kv_heads, *embedding / *heads};
}

std::string GgufLoader::tensor_list_text() const {
    // Pointers to the map's entries, sorted by name, since an unordered_map has no stable order of
    // its own. They avoid copying the entries and stay valid because the map is not changed
    // meanwhile.
    std::vector<const std::pair<const std::string, GgufTensorInfo>*> sorted;
    sorted.reserve(tensors_.size());
    for (const auto& e : tensors_) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = fmt::format("=== GGUF tensors ({} total) ===\n", tensors_.size());
    for (const auto* e : sorted) {
        out += fmt::format("  {}: dtype={}, shape=[{}], size={} bytes\n", e->first,
                           ggml_listing_name(e->second.ggml_type), fmt::join(e->second.dims, ", "), e->second.size);
    }
    return out;
}

void GgufLoader::print_tensor_list(std::FILE* out) const {
    const std::string text = tensor_list_text();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace vemrix
