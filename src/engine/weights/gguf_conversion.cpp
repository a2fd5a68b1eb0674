#include "engine/weights/gguf_conversion.h"

#include "engine/base/log.h"
#include "engine/weights/raw_conversion.h"

namespace vemrix {
namespace {

constexpr const char* kGgufConversionLogTarget = "vemrix_transformers::weights::gguf_conversion";
constexpr size_t kDefaultQ8HeadDim = 64;

}  // namespace

bool is_qk_projection(std::string_view name) {
    for (std::string_view marker : {"q_proj", "k_proj", "attn_q", "attn_k"})
        if (name.find(marker) != std::string_view::npos) return true;
    return false;
}

bool gguf_architecture_interleaves_qk(std::string_view architecture) {
    // An unnamed architecture keeps the reordering rule: nothing says otherwise.
    return architecture.empty() || architecture == "llama" || architecture == "mistral";
}

Result<TypedTensor> reorder_quantized_qk_blocks(RawTensor raw, const std::optional<HeadGeometry>& geometry) {
    const bool dense = raw.dtype == DType::F32 || raw.dtype == DType::F16 || raw.dtype == DType::BF16;
    const bool blocks = raw.dtype == DType::Q8_0 || raw.dtype == DType::Q4_K || raw.dtype == DType::Q6_K;
    if (!dense && !blocks) return make_error("unsupported dtype {} for tensor '{}'", raw.dtype, raw.name);
    auto convert = [&](std::optional<size_t> head_dim) {
        return dense ? dense_from_raw(raw, head_dim) : blocks_from_raw(raw, head_dim);
    };
    const bool matrix = raw.shape.size() == 2;
    if (!is_qk_projection(raw.name) || !matrix) return convert(std::nullopt);

    const size_t rows = raw.shape[0], cols = raw.shape[1];
    if (geometry) {
        const size_t h = geometry->head_dim;
        if (dense) {
            VEMRIX_DEBUG(kGgufConversionLogTarget,
                         "reordering {} rows for '{}' [{}, {}] with head_dim={}", raw.dtype,
                         raw.name, rows, cols, h);
        } else {
            VEMRIX_DEBUG(kGgufConversionLogTarget,
                         "reordering {} blocks for '{}' [{}, {}] with head_dim={}", raw.dtype,
                         raw.name, rows, cols, h);
        }
        return convert(h);
    }
    if (raw.dtype != DType::Q8_0) return convert(std::nullopt);
    VEMRIX_DEBUG(kGgufConversionLogTarget, "reordering Q8_0 blocks for '{}' [{}, {}]", raw.name,
                 rows, cols);
    if (rows < 33 || rows > 8192) return convert(std::nullopt);
    return convert(kDefaultQ8HeadDim);
}

}  // namespace vemrix
