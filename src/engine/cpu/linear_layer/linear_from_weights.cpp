/*
 * Builds a linear layer from named tensors: it settles the weight and bias names, reads the
 * weight, converts it to the wanted storage, then reads the bias and checks its length. The tensor
 * is moved from step to step, so facts needed later, such as its dtype and the address of its
 * mapped bytes, are taken before the conversion consumes it. Failures of reading or conversion
 * return as errors through the VEMRIX_TRY macros, while a request without weights stops the
 * program.
 */
#include "engine/cpu/linear_layer/linear_from_weights.h"

#include "engine/base/half.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/storage_data.h"
#include "engine/tensor/widen.h"

namespace vemrix {

namespace {

Error unsupported(DType stored, DType wanted) {
    return make_error("Unsupported... {} to {}", stored, wanted);
}

// Covers the dense kinds only; block matrices carry their own row and column counts.
template <typename T>
Status require_2d_weight(const Array<T>& a) {
    if (a.ndim() != 2) return shape_error_incompatible_shape();
    return ok_status();
}

// A missing name is a success with no bias, not an error. Both accepted kinds come back as f32;
// the F32 one is put in standard layout because the layer's kernels take the bias as a contiguous
// span.
Result<std::optional<ArrayF32>> load_bias(const ModelWeights& weights, const std::string& name) {
    if (!weights.loader().contains(name)) return std::optional<ArrayF32>();
    VEMRIX_TRY(TypedTensor t, weights.get_raw(name));
    if (auto* a = std::get_if<Array<float>>(&t.storage())) {
        if (a->ndim() != 1) return shape_error_incompatible_shape();
        return std::optional<ArrayF32>(a->as_standard_layout());
    }
    if (auto* a = std::get_if<Array<bf16>>(&t.storage())) {
        ArrayF32 w = widen_to_f32(*a);
        if (w.ndim() != 1) return shape_error_incompatible_shape();
        // Runs after widening, which has to read those pages. Only borrowed storage lies in the
        // file mapping.
        if (a->is_borrowed()) drop_mapped_pages(t.storage_bytes());
        return std::optional<ArrayF32>(std::move(w));
    }
    return make_error("Bias tensor '{}' has an unsupported dtype", name);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// The weight storage of step "stored x wanted"; the bias is attached later.
Result<LinearWeights> convert(TypedTensor t, DType wanted) {
    // Selection goes by the stored kind first, then by the wanted one. For dense tensors an
    // unsupported pair is reported before the shape is looked at.
    const DType stored = t.dtype();
    auto& st = t.storage();
    if (auto* a = std::get_if<Array<float>>(&st)) {
        switch (wanted) {
            case DType::F32:
            // Asking for F16 does not narrow: the layer holds F32 weights and takes the F32 paths
            // in its products.
            case DType::F16: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                return LinearWeights(std::make_shared<const ArrayF32>(a->as_standard_layout()));
            }
            case DType::BF16: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                return LinearWeights(std::make_shared<const Array<bf16>>(narrow_to_bf16(*a)));
            }
            case DType::Q8_0: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                VEMRIX_TRY(auto m, quantize_q8_0_row_groups(*a));
                return LinearWeights(
                    std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(m)));
            }
            default:
                return unsupported(stored, wanted);
        }
    }
    if (auto* a = std::get_if<Array<bf16>>(&st)) {
        switch (wanted) {
            case DType::F32: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                return LinearWeights(std::make_shared<const ArrayF32>(widen_to_f32(*a)));
            }
            case DType::BF16: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                return LinearWeights(std::make_shared<const Array<bf16>>(a->as_standard_layout()));
            }
            case DType::Q8_0: {
                VEMRIX_TRY_STATUS(require_2d_weight(*a));
                // The quantizer is fed f32, so a full widened copy of the matrix exists until this
                // statement ends.
                VEMRIX_TRY(auto m, quantize_q8_0_row_groups(widen_to_f32(*a)));
                return LinearWeights(
                    std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(m)));
            }
            default:
                return unsupported(stored, wanted);
        }
    }
    if (auto* a = std::get_if<Array<f16>>(&st)) {
        if (wanted != DType::F32 && wanted != DType::F16) return unsupported(stored, wanted);
        VEMRIX_TRY_STATUS(require_2d_weight(*a));
        if (wanted == DType::F16)
            return LinearWeights(std::make_shared<const Array<f16>>(a->as_standard_layout()));
        return LinearWeights(std::make_shared<const ArrayF32>(widen_to_f32(*a)));
    }
    // Block matrices: kept in their own kind or dequantized to F32.
    if (wanted == DType::F32) {
        // This consumes t, and st refers into it, so neither may be used afterwards.
        VEMRIX_TRY(ArrayF32 w, std::move(t).to_array2());
        return LinearWeights(std::make_shared<const ArrayF32>(std::move(w)));
    }
    // From here on wanted equals stored, so the branches below only move the matrix into shared
    // storage.
    if (wanted != stored) return unsupported(stored, wanted);
    if (auto* m = std::get_if<QuantizedMatrix<BlockQ8_0>>(&st)) {
        // Blocks read in place from the file stay in its row order: packing
        // them would build a copy of the whole matrix at every load, while a
        // product streaming a model's weights from memory reads row order as
        // fast. Blocks this library made (rows put back in checkpoint order)
        // are interleaved where they lie, at no cost in memory.
        if (!m->blocks.is_borrowed()) q8_0_pack_row_groups(*m);
        return LinearWeights(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(*m)));
    }
    if (auto* m = std::get_if<QuantizedMatrix<BlockQ4_K>>(&st))
        return LinearWeights(std::make_shared<const QuantizedMatrix<BlockQ4_K>>(std::move(*m)));
    if (auto* m = std::get_if<QuantizedMatrix<BlockQ6_K>>(&st))
        return LinearWeights(std::make_shared<const QuantizedMatrix<BlockQ6_K>>(std::move(*m)));
    // Reached when a tensor is wanted in its own stored kind but no branch above handles that
    // kind.
    return unsupported(stored, wanted);
}

}  // namespace

// Compares the number of values only; the one-dimensional shape is checked when the bias is loaded
// or added.
Status check_bias_fits(const LinearLayer& layer, std::string_view bias_name) {
    if (layer.bias && layer.bias->size() != layer.out_features())
        return make_error("bias '{}' has {} values, the layer has {} outputs", bias_name,
                          layer.bias->size(), layer.out_features());
    return ok_status();
}

Result<LinearLayer> linear_from_weights(LinearLoadRequest request) {
    if (request.weights == nullptr) invariant_stop("LinearLoadRequest without weights");
    const ModelWeights& weights = *request.weights;
    std::string wname = request.name;
    // A request for "layers.0.fc" reads "layers.0.fc.weight" and by default looks for
    // "layers.0.fc.bias".
    if (!wname.ends_with(".weight")) wname = fmt::format("{}.weight", wname);

    const std::string bname =
        request.bias_name ? *request.bias_name : replace_all(wname, ".weight", ".bias");
    // A bias is added output by output and so depends on the row order; file order is therefore
    // requested only when the file holds no tensor named bname.
    const bool file_order = request.file_order_head_rows && !weights.loader().contains(bname);
    // Gives both ways of reading one result type; an absent head size means the rows are in
    // checkpoint order.
    auto read = [&]() -> Result<ModelWeights::FileOrderTensor> {
        if (file_order) return weights.get_raw_file_order(wname);
        VEMRIX_TRY(TypedTensor stored, weights.get_raw(wname));
        return ModelWeights::FileOrderTensor{std::move(stored), std::nullopt};
    };
    VEMRIX_TRY(ModelWeights::FileOrderTensor stored, read());
    TypedTensor t = std::move(stored.tensor);
    // Written even when absent, so a value left from an earlier request cannot be taken for this
    // layer's.
    if (request.file_order_head_rows) *request.file_order_head_rows = stored.head_rows;
    const DType wanted = request.dtype.value_or(t.dtype());
    // Taken before the move below. After conversion, a weight whose data still starts at this
    // address is being used in place and its pages must stay; any other start means they were
    // copied. Storage not borrowed gives an empty span, and nothing is dropped.
    const std::span<const uint8_t> source =
        t.is_borrowed() ? t.storage_bytes() : std::span<const uint8_t>();
    VEMRIX_TRY(LinearWeights w, convert(std::move(t), wanted));
    // A weight converted (widened, quantized, packed) lives in storage of its
    // own now: the mapped pages it was read from need not stay resident.
    if (!source.empty() && storage_data(w.storage()) != source.data()) drop_mapped_pages(source);

    VEMRIX_TRY(std::optional<ArrayF32> bias, load_bias(weights, bname));
    // The conversion never transposes, so with the PreTransposed strategy an F32 weight must
    // already be stored [in, out].
    LinearLayer layer(std::move(w), std::move(bias), request.f32_strategy);
    VEMRIX_TRY_STATUS(check_bias_fits(layer, bname));
    return layer;
}

}  // namespace vemrix
