// GpuTensor::from_weights: one named weight in a form the GPU kernels read.
//
// Rules, first match wins:
// 0. A request for F16 is served as F32: no GPU kernel reads F16, F32 holds
//    every F16 value exactly and an F32 or BF16 weight keeps its own values.
// 1. A name ending in [start:end] takes rows start..end-1 of a plain 2-D
//    weight: BF16 rows stay BF16 (unless another type is asked for); F32
//    rows, and BF16 rows asked for in another type, go up as F32. F16
//    arrays and block lists cannot be cut ("cannot take a row range of ...").
// 2. Stored Q4_K, Q6_K or Q8_0 with no request or a request for a block
//    type: the stored blocks (Q6_K padded to 212 bytes per block). A request
//    for compact weights never expands or requantizes a block type a kernel
//    reads.
// 3. Stored F32, BF16 or U32 with no request, or the asked-for type equal to
//    the stored one: the stored values unchanged (for GGUF files in
//    checkpoint row order: query/key rows a converter interleaved per head
//    are put back, as the CPU side reads them).
// 4. Q8_0 asked for a dense weight: quantized on the CPU (rows of whole
//    32-value blocks).
// 5. Otherwise converted on the CPU to the asked-for type, or, with no
//    request, to F32 (stored F16: exactly). Block types other than Q8_0 are
//    not made on the CPU ("unsupported target dtype {} for CPU->GPU
//    conversion").
// Every upload is in a form some kernel reads, or fails here with an error,
// never at the first forward pass.
#include <cstring>

#include "engine/base/half.h"
#include "engine/base/log.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/widen.h"
#include "engine/weights/layer_names.h"

namespace vemrix {

namespace {

bool is_dense(DType t) { return !dtype_is_block(t); }

template <typename T>
Result<GpuTensor> upload_values(const std::shared_ptr<WgpuContext>& ctx, std::span<const T> v,
                                std::vector<size_t> shape, DType dtype, const char* label) {
    RawTensor raw = RawTensor::borrowed(
        label, std::move(shape), dtype,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)),
        nullptr);
    return GpuTensor::from_raw_bytes(ctx, raw, label);
}

// A dense typed tensor's values, as stored, in row-major order.
Result<GpuTensor> upload_dense(const std::shared_ptr<WgpuContext>& ctx, const TypedTensor& t,
                               const char* label) {
    return std::visit(
        [&](const auto& v) -> Result<GpuTensor> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Array<float>> || std::is_same_v<V, Array<bf16>> ||
                          std::is_same_v<V, Array<f16>>) {
                const V a = v.as_standard_layout();
                using T = typename V::value_type;
                return upload_values(ctx, std::span<const T>(a.data(), a.size()), t.shape(),
                                     t.dtype(), label);
            } else {
                return make_error("tensor '{}' is not a dense array", label);
            }
        },
        t.storage());
}

Result<ArrayF32> widen_2d(const TypedTensor& t) {
    if (const auto* a = std::get_if<Array<float>>(&t.storage())) return a->as_standard_layout();
    if (const auto* a = std::get_if<Array<bf16>>(&t.storage())) return widen_to_f32(*a);
    if (const auto* a = std::get_if<Array<f16>>(&t.storage())) return widen_to_f32(*a);
    return Error("not a dense array");
}

Result<GpuTensor> upload_row_range(const std::shared_ptr<WgpuContext>& ctx,
                                   const ModelWeights& weights, const RowRange& range,
                                   std::optional<DType> requested, const char* label) {
    VEMRIX_TRY(TypedTensor t, weights.get_raw(range.base));
    const DType stored = t.dtype();
    const std::vector<size_t> shape = t.shape();
    const size_t rows = shape.empty() ? 0 : shape[0];
    if (range.end > rows)
        return make_error("row range {}..{} does not fit '{}' with {} rows", range.start, range.end,
                          range.base, rows);
    if (dtype_is_block(stored) || stored == DType::F16)
        return make_error("cannot take a row range of '{}': {} is not a plain 2D array", range.base,
                          stored);
    if (shape.size() != 2) return shape_error_incompatible_shape();
    const size_t cols = shape[1];
    const size_t start = static_cast<size_t>(range.start),
                 n = static_cast<size_t>(range.end) - start;
    if (stored == DType::BF16 && (!requested || *requested == DType::BF16)) {
        const auto a = std::get<Array<bf16>>(t.storage()).as_standard_layout();
        if (!a.is_standard_layout()) return Error("slice not contiguous");
        return upload_values(ctx, std::span<const bf16>(a.data() + start * cols, n * cols),
                             {n, cols}, DType::BF16, label);
    }
    VEMRIX_TRY(ArrayF32 a, widen_2d(t));
    std::vector<float> values(a.data() + start * cols, a.data() + (start + n) * cols);
    return GpuTensor::from_array_2d_f32(ctx, ArrayF32::from_vector(Shape{n, cols}, values));
}

Result<GpuTensor> convert_on_cpu(const std::shared_ptr<WgpuContext>& ctx,
                                 const ModelWeights& weights, std::string_view name, DType target,
                                 const char* label) {
    VEMRIX_DEBUG(kTensorLogTarget, "converting tensor '{}' to {} for GPU upload", label, target);
    VEMRIX_TRY(TypedTensor t, weights.get_raw(name));
    const std::vector<size_t> shape = t.shape();
    const size_t rank = dtype_is_block(t.dtype()) ? 2 : shape.size();
    Result<ArrayF32> values = Error("");
    switch (rank) {
        case 1:
            values = std::move(t).to_array1();
            break;
        case 2:
            values = std::move(t).to_array2();
            break;
        case 3:
            values = std::move(t).to_array3();
            break;
        default:
            return make_error("unsupported tensor rank {} for GPU conversion", rank);
    }
    if (!values.ok()) return values.error();
    const ArrayF32 a = values->as_standard_layout();
    const std::span<const float> f(a.data(), a.size());
    switch (target) {
        case DType::F32:
            return upload_values(ctx, f, shape, DType::F32, label);
        case DType::F16: {
            std::vector<uint16_t> bits(f.size());
            for (size_t i = 0; i < f.size(); ++i) bits[i] = f32_to_f16_bits(f[i]);
            return upload_values(ctx, std::span<const uint16_t>(bits), shape, DType::F16, label);
        }
        case DType::BF16: {
            std::vector<uint16_t> bits(f.size());
            for (size_t i = 0; i < f.size(); ++i) bits[i] = f32_to_bf16_bits(f[i]);
            return upload_values(ctx, std::span<const uint16_t>(bits), shape, DType::BF16, label);
        }
        default:
            return make_error("unsupported target dtype {} for CPU->GPU conversion", target);
    }
}

Result<GpuTensor> quantize_q8_0_on_cpu(const std::shared_ptr<WgpuContext>& ctx,
                                       const ModelWeights& weights, std::string_view name,
                                       const char* label) {
    VEMRIX_DEBUG(kTensorLogTarget, "quantizing tensor '{}' to Q8_0 for GPU upload", label);
    VEMRIX_TRY(TypedTensor t, weights.get_raw(name));
    if (t.shape().size() != 2)
        return make_error("unsupported tensor rank {} for GPU conversion", t.shape().size());
    const std::vector<size_t> shape = t.shape();
    if (shape[1] % QK8_0 != 0)
        return make_error("'{}' has {} columns, Q8_0 needs whole blocks of {}", label, shape[1],
                          QK8_0);
    VEMRIX_TRY(ArrayF32 values, std::move(t).to_array2());
    VEMRIX_TRY(BlockVec<BlockQ8_0> blocks, quantize_matrix_q8_0(values));
    return upload_values(ctx, std::span<const BlockQ8_0>(blocks.data(), blocks.size()), shape,
                         DType::Q8_0, label);
}

// Drops the pages of the file a weight was uploaded from (for a row range,
// the rows of the base tensor) from the resident set; bytes the loader does
// not hold in a file mapping are left alone.
void drop_uploaded_pages(const ModelWeights& weights, std::string_view name) {
    const auto range = parse_row_range_suffix(name);
    auto raw = weights.loader().get_raw(range ? std::string_view(range->base) : name);
    if (!raw.ok()) return;
    std::span<const uint8_t> bytes = raw->bytes;
    if (range) {
        const size_t rows = raw->shape.empty() ? 0 : raw->shape[0];
        if (rows == 0 || bytes.size() % rows != 0 || range->end > rows) return;
        const size_t row_bytes = bytes.size() / rows;
        bytes = bytes.subspan(static_cast<size_t>(range->start) * row_bytes,
                              static_cast<size_t>(range->end - range->start) * row_bytes);
    }
    drop_mapped_pages(bytes);
}

Result<GpuTensor> upload_named_weight(const std::shared_ptr<WgpuContext>& context,
                                      const ModelWeights& weights, std::string_view name,
                                      std::optional<DType> requested, const char* label);

}  // namespace

Result<GpuTensor> GpuTensor::from_weights(const std::shared_ptr<WgpuContext>& context,
                                          const ModelWeights& weights, std::string_view name,
                                          std::optional<DType> requested, const char* label) {
    VEMRIX_TRY(GpuTensor t, upload_named_weight(context, weights, name, requested, label));
    // The device holds the tensor now: the pages of the file it was read from
    // leave the resident set, so the weights are not held twice (a later read
    // on the CPU brings them back from the page cache).
    drop_uploaded_pages(weights, name);
    return t;
}

namespace {

Result<GpuTensor> upload_named_weight(const std::shared_ptr<WgpuContext>& context,
                                      const ModelWeights& weights, std::string_view name,
                                      std::optional<DType> requested, const char* label) {
    if (requested == DType::F16) {
        VEMRIX_DEBUG(kTensorLogTarget,
                     "'{}': F16 asked for, served as F32 (no GPU kernel reads F16)", label);
        requested = DType::F32;
    }
    if (auto range = parse_row_range_suffix(name))
        return upload_row_range(context, weights, *range, requested, label);

    auto stored_raw = weights.loader().get_raw(name);
    const std::optional<DType> stored =
        stored_raw.ok() ? std::optional<DType>(stored_raw->dtype) : std::nullopt;
    const bool block_request = requested && dtype_is_block(*requested);

    if (stored && (*stored == DType::Q4_K || *stored == DType::Q6_K || *stored == DType::Q8_0) &&
        (!requested || block_request)) {
        VEMRIX_TRY(TypedTensor t, weights.get_raw(name));
        if (const auto* m = std::get_if<QuantizedMatrix<BlockQ4_K>>(&t.storage()))
            return upload_values(context,
                                 std::span<const BlockQ4_K>(m->blocks.data(), m->blocks.size()),
                                 {m->rows, m->cols}, DType::Q4_K, label);
        if (const auto* m = std::get_if<QuantizedMatrix<BlockQ6_K>>(&t.storage())) {
            const std::vector<uint8_t> padded =
                pad_q6k_blocks(std::span<const BlockQ6_K>(m->blocks.data(), m->blocks.size()));
            return upload_values(context, std::span<const uint8_t>(padded), {m->rows, m->cols},
                                 DType::Q6_K, label);
        }
        if (const auto* m = std::get_if<QuantizedMatrix<BlockQ8_0>>(&t.storage())) {
            const QuantizedMatrix<BlockQ8_0> ordered =
                m->packed_rows != 0 ? q8_0_row_order(*m) : QuantizedMatrix<BlockQ8_0>{};
            const auto& rows = m->packed_rows != 0 ? ordered : *m;
            return upload_values(context,
                                 std::span<const BlockQ8_0>(rows.blocks.data(), rows.blocks.size()),
                                 {rows.rows, rows.cols}, DType::Q8_0, label);
        }
    }
    if (!stored_raw.ok()) {
        // An unreadable stored type converts to F32 when nothing is asked
        // for; the fetch then reports the loader's error.
        if (!requested) return stored_raw.error();
        return convert_on_cpu(context, weights, name, *requested, label);
    }
    const DType s = *stored;
    const bool keep = requested ? *requested == s : (is_dense(s) && s != DType::F16);
    if (keep && weights.is_gguf() && s != DType::U32) {
        // GGUF files may hold query/key rows interleaved per head; the weights
        // handle gives them back in checkpoint order, which the kernels expect.
        VEMRIX_TRY(TypedTensor t, weights.get_raw(name));
        return upload_dense(context, t, label);
    }
    if (keep) return GpuTensor::from_raw_bytes(context, *stored_raw, label);
    if (requested == DType::Q8_0 && is_dense(s) && s != DType::U32)
        return quantize_q8_0_on_cpu(context, weights, name, label);
    const DType target = requested ? *requested : DType::F32;
    return convert_on_cpu(context, weights, name, target, label);
}

}  // namespace

}  // namespace vemrix
