/*
 * Converts raw tensors to typed ones and decides which query/key matrices get their rows put back
 * into checkpoint order. The decision rests on the tensor's name, rank, type and row count and on
 * the head geometry, if there is one; it comes out as a head size, which is handed to the dense or
 * the block converter. The architecture rule is a separate question that the conversion itself
 * does not ask.
 */
#include "engine/weights/gguf_conversion.h"

#include "engine/base/log.h"
#include "engine/weights/raw_conversion.h"

namespace vemrix {
namespace {

constexpr const char* kGgufConversionLogTarget = "vemrix_transformers::weights::gguf_conversion";
constexpr size_t kDefaultQ8HeadDim = 64;

}  // namespace

bool is_qk_projection(std::string_view name) {
    // A substring test, so it accepts both checkpoint and GGUF spellings and also bias names; the
    // two-dimension check in qk_reorder_head_dim leaves one-dimensional biases out.
    for (std::string_view marker : {"q_proj", "k_proj", "attn_q", "attn_k"})
        if (name.find(marker) != std::string_view::npos) return true;
    return false;
}

bool gguf_architecture_interleaves_qk(std::string_view architecture) {
    // An unnamed architecture keeps the reordering rule: nothing says otherwise.
    return architecture.empty() || architecture == "llama" || architecture == "mistral";
}

std::optional<size_t> qk_reorder_head_dim(const RawTensor& raw, const std::optional<HeadGeometry>& geometry) {
    if (!is_qk_projection(raw.name) || raw.shape.size() != 2) return std::nullopt;
    // Known geometry decides for every dtype and row count; the guess below is for Q8_0 alone.
    if (geometry) return geometry->head_dim;
    const size_t rows = raw.shape[0];
    if (raw.dtype != DType::Q8_0 || rows < 33 || rows > 8192) return std::nullopt;
    return kDefaultQ8HeadDim;
}

Result<TypedTensor> reorder_quantized_qk_blocks(RawTensor raw, const std::optional<HeadGeometry>& geometry) {
    const bool dense = raw.dtype == DType::F32 || raw.dtype == DType::F16 || raw.dtype == DType::BF16;
    const bool blocks = raw.dtype == DType::Q8_0 || raw.dtype == DType::Q4_K || raw.dtype == DType::Q6_K;
    // Refused before the head size is worked out, so the choice at the end is between exactly two
    // families: what is not dense is a block type.
    if (!dense && !blocks) return make_error("unsupported dtype {} for tensor '{}'", raw.dtype, raw.name);
    const std::optional<size_t> head_dim = qk_reorder_head_dim(raw, geometry);
    if (is_qk_projection(raw.name) && raw.shape.size() == 2) {
        if (geometry) {
            VEMRIX_DEBUG(kGgufConversionLogTarget, "reordering {} {} for '{}' [{}, {}] with head_dim={}",
                         raw.dtype, dense ? "rows" : "blocks", raw.name, raw.shape[0], raw.shape[1],
                         geometry->head_dim);
        } else if (raw.dtype == DType::Q8_0) {
            // Said before the row count decides (a matrix of other sizes then
            // keeps the file order).
            VEMRIX_DEBUG(kGgufConversionLogTarget, "reordering Q8_0 blocks for '{}' [{}, {}]", raw.name,
                         raw.shape[0], raw.shape[1]);
        }
    }
    return dense ? dense_from_raw(raw, head_dim) : blocks_from_raw(raw, head_dim);
}

}  // namespace vemrix
