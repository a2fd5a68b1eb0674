/*
 * Multiplies input rows by a layer's weights and adds its bias, choosing the kernel from the
 * weight's storage kind and, for F32, from the layer's strategy. The central rule is that the bias
 * goes in exactly once: some kernels take it as an argument and their results are returned
 * directly, while the others leave it to linear_add_bias_rows. Writing into a caller's array has
 * direct routes for some F32 and F16 cases and otherwise copies the ordinary product. Quantizing
 * leaves the layer as it is and returns a new one without bias.
 */
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/tensor/q8_0_row_groups.h"

#include "engine/base/error.h"
#include "engine/base/gemm.h"
#include "engine/base/log.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/cpu/matmul/matmul.h"

namespace vemrix {

namespace {

constexpr const char* kLinearLayerLogTarget = "vemrix_transformers::linear_layer::linear_layer";

// row += bias for every output row (the broadcasting addition).
void linear_add_bias_rows(ArrayF32& y, const std::optional<ArrayF32>& bias) {
    // Indexes y as r * n + j, so y must be row-major without gaps, as a freshly made product is.
    if (!bias) return;
    const size_t m = y.dim(0), n = y.dim(1);
    // The loop reads n values from the bias, so a shorter one would be read past its end.
    if (bias->ndim() != 1 || bias->dim(0) != n)
        invariant_stop("ShapeError/IncompatibleShape: incompatible shapes");
    // A strided bias is made contiguous first, because bp[j] steps one float at a time; b must
    // stay alive as long as bp is used.
    const ArrayF32 b = bias->as_standard_layout();
    const float* bp = b.data();
    float* yp = y.data();
    for (size_t r = 0; r < m; ++r)
        for (size_t j = 0; j < n; ++j) yp[r * n + j] = yp[r * n + j] + bp[j];
}

// x [m, k] · W [k, n] through the dense routine (W held [in, out]).
ArrayF32 pretransposed_product(const ArrayF32& a, const ArrayF32& w) {
    const size_t m = a.dim(0), k = a.dim(1), n = w.dim(1);
    // Here the first axis of w is the input width, the reverse of the layout with one row per
    // output.
    if (w.dim(0) != k) assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", k, w.dim(0));
    ArrayF32 out = ArrayF32::zeros({m, n});
    // An empty product needs no call to the dense routine; the zero-sized array is already the
    // answer.
    if (m == 0 || n == 0) return out;
    const ArrayF32 as = a.as_standard_layout();
    const ArrayF32 ws = w.as_standard_layout();
    gemm_f32(MatRef{as.data(), m, k, static_cast<ptrdiff_t>(k), 1},
             MatRef{ws.data(), k, n, static_cast<ptrdiff_t>(n), 1}, out.data(),
             static_cast<ptrdiff_t>(n), GemmThreads::Pool);
    return out;
}

// The quantized products derive out_features from the block count; an input
// of another width would give wrong numbers silently, so it is refused here.
template <typename B>
void check_block_input(const ArrayF32& input, const QuantizedMatrix<B>& m) {
    if (input.dim(1) != m.cols)
        assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", input.dim(1), m.cols);
    // Surplus blocks are accepted, missing ones are not: 4 rows of 2 blocks need 8, so 7 stops and
    // 9 passes.
    if (m.blocks.size() < m.rows * m.blocks_per_row())
        invariant_stopf("quantized weights hold {} blocks, {} rows of {} needed", m.blocks.size(),
                        m.rows, m.blocks_per_row());
}

// Cuts the span to exactly rows times blocks per row, since a product that derives its output
// count from the span would turn surplus blocks into extra outputs. Call check_block_input first,
// because the length is computed and not taken from the storage.
template <typename B>
std::span<const B> row_blocks(const QuantizedMatrix<B>& m) {
    return std::span<const B>(m.blocks.data(), m.rows * m.blocks_per_row());
}

// Gives the kernels a view of the bias, so the layer must outlive the call. A missing bias passes
// through as nullopt; a strided one stops here instead of being copied.
OptBias bias_span(const std::optional<ArrayF32>& bias) {
    if (!bias) return std::nullopt;
    if (!bias->is_standard_layout()) invariant_stop("bias must be contiguous");
    return std::span<const float>(bias->data(), bias->size());
}

}  // namespace

// Stores its arguments as given, without checking the bias length or packing Q8_0 blocks; callers
// do that beforehand.
LinearLayer::LinearLayer(LinearWeights w, std::optional<ArrayF32> b, F32MatmulStrategy strategy)
    : weights(std::move(w)), bias(std::move(b)), f32_strategy(strategy) {}

LinearLayer LinearLayer::new_f32(ArrayF32 weight, std::optional<ArrayF32> bias) {
    return LinearLayer(std::make_shared<const ArrayF32>(std::move(weight)), std::move(bias));
}
LinearLayer LinearLayer::new_bf16(Array<bf16> weight, std::optional<ArrayF32> bias) {
    return LinearLayer(std::make_shared<const Array<bf16>>(std::move(weight)), std::move(bias));
}
LinearLayer LinearLayer::new_f16(Array<f16> weight, std::optional<ArrayF32> bias) {
    return LinearLayer(std::make_shared<const Array<f16>>(std::move(weight)), std::move(bias));
}
// Packing reorders the blocks in place, so it has to come before the matrix is moved into const
// shared storage.
LinearLayer LinearLayer::new_q8_0(QuantizedMatrix<BlockQ8_0> m, std::optional<ArrayF32> bias) {
    q8_0_pack_row_groups(m);
    return LinearLayer(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(m)), std::move(bias));
}
LinearLayer LinearLayer::new_q4_k(QuantizedMatrix<BlockQ4_K> m, std::optional<ArrayF32> bias) {
    return LinearLayer(std::make_shared<const QuantizedMatrix<BlockQ4_K>>(std::move(m)), std::move(bias));
}
LinearLayer LinearLayer::new_q6_k(QuantizedMatrix<BlockQ6_K> m, std::optional<ArrayF32> bias) {
    return LinearLayer(std::make_shared<const QuantizedMatrix<BlockQ6_K>>(std::move(m)), std::move(bias));
}

// The strategy is needed along with the weights because a PreTransposed matrix has its input and
// output axes swapped.
std::pair<size_t, size_t> LinearLayer::shape() const {
    return linear_weights_shape(weights, f32_strategy);
}

// Cases that return have already dealt with the bias; cases that break leave it to the shared
// addition at the end. Turning a return into a break after a kernel that took the bias would add
// it twice.
ArrayF32 LinearLayer::matmul(const ArrayF32& input) const {
    if (input.ndim() != 2) invariant_stopf("LinearLayer input must be 2-D, got {} dimensions", input.ndim());
    const size_t rows = input.dim(0);
    ArrayF32 y;
    switch (kind()) {
        case LinearWeights::Kind::F32: {
            const ArrayF32& w = **weights.f32();
            switch (f32_strategy) {
                case F32MatmulStrategy::PreTransposed:
                    y = pretransposed_product(input, w);
                    linear_add_bias_rows(y, bias);
                    return y;
                case F32MatmulStrategy::Library:
                    y = matmul_f32_library(input, w);
                    linear_add_bias_rows(y, bias);
                    return y;
                case F32MatmulStrategy::Native:
                    // A single row uses the plain product followed by the addition; two or more
                    // rows hand the bias to the kernel.
                    if (rows == 1) {
                        y = matmul_f32_native(input, w);
                        linear_add_bias_rows(y, bias);
                        return y;
                    }
                    return matmul_f32_native_bias(input, w, bias_span(bias));
            }
            // Every listed strategy returns above, so only a value outside the enum gets here.
            invariant_stop("unknown F32MatmulStrategy");
        }
        case LinearWeights::Kind::BF16:
            y = matmul_bf16_native(input, **weights.bf16_weights());
            break;
        case LinearWeights::Kind::F16: {
            const Array<f16>& w = **weights.f16_weights();
            // One input row: the plain product then the bias, as an F32
            // layer; more rows: the bias inside the tiled kernel, as an F32
            // layer's tiled product does it.
            if (rows == 1) {
                y = matmul_f16_native(input, w);
                break;
            }
            return matmul_f16_native(input, w, bias_span(bias));
        }
        case LinearWeights::Kind::Q8_0: {
            const auto& m = **weights.q8_0();
            check_block_input(input, m);
            row_blocks(m);  // checks the block count
            // Takes the matrix itself, unlike the Q4_K and Q6_K products, because Q8_0 blocks may
            // lie either in row order or interleaved in row groups.
            y = matmul_q8_0(input, m);
            break;
        }
        case LinearWeights::Kind::Q4_K: {
            const auto& m = **weights.q4_k();
            check_block_input(input, m);
            y = matmul_q4_k(input, row_blocks(m));
            break;
        }
        case LinearWeights::Kind::Q6_K: {
            const auto& m = **weights.q6_k();
            check_block_input(input, m);
            y = matmul_q6_k(input, row_blocks(m));
            break;
        }
    }
    // Serves the BF16, single-row F16 and block kinds, none of which passed the bias to its
    // kernel.
    linear_add_bias_rows(y, bias);
    return y;
}

// The result goes through the output array's own storage, though the reference is const. The
// direct routes below take the bias as an argument, so nothing is added after them.
void LinearLayer::matmul_into(const ArrayF32& input, const ArrayF32& output) const {
    if (input.ndim() != 2) invariant_stopf("LinearLayer input must be 2-D, got {} dimensions", input.ndim());
    if (kind() == LinearWeights::Kind::F32 && f32_strategy == F32MatmulStrategy::Native) {
        const ArrayF32& w = **weights.f32();
        const OptBias b = bias_span(bias);
        const size_t rows = input.dim(0);
        // One row goes to the tiled kernel, 2 to 511 rows to the native one and 512 or more to the
        // library routine. Unlike matmul, the single row gets its bias inside the kernel.
        if (rows == 1)
            matmul_f32_tiled_into(input, w, b, output);
        else if (rows < 512)
            matmul_f32_native_into(input, w, b, output);
        else
            matmul_f32_library_into(input, w, b, output);
        return;
    }
    if (kind() == LinearWeights::Kind::F16 && input.dim(0) < 512) {
        // As an F32 layer of the widened weights below 512 rows; from 512
        // rows the tiled product of matmul (the F32 layer runs the dense
        // library routine there, which would need the whole widened matrix).
        matmul_f16_native_into(input, **weights.f16_weights(), bias_span(bias), output);
        return;
    }
    // Every other combination builds a full temporary result, bias included, and copies it, so
    // this route costs a second array of the output's size.
    const ArrayF32 y = matmul(input);
    output.assign(y);
}

// Accepts only dense weights and the Q8_0 target; a layer already in blocks is refused with an
// error, not requantized.
Result<LinearLayer> LinearLayer::quantize(DType target) const {
    if (bias)
        VEMRIX_WARN(kLinearLayerLogTarget,
                    "Quantizing a layer that has a bias. Bias will be discarded.");
    const DType source = weights.dtype();
    if (target != DType::Q8_0 ||
        (source != DType::F32 && source != DType::BF16 && source != DType::F16))
        return make_error("Unsupported quantization from {} to {}", source, target);
    ArrayF32 w;
    if (source == DType::F32) {
        w = **weights.f32();
    } else if (source == DType::F16) {
        const Array<f16>& h = **weights.f16_weights();
        // The array starts uninitialised and o moves on once per visited element, so the fill
        // relies on for_each going in row-major order: in a 2 by 3 weight, element (1, 0) is
        // visited fourth and lands in o[3].
        w = ArrayF32::uninit(h.shape());
        float* o = w.data();
        h.for_each([&](f16& v) { *o++ = to_f32(v); });
    } else {
        const Array<bf16>& b = **weights.bf16_weights();
        w = ArrayF32::uninit(b.shape());
        float* o = w.data();
        b.for_each([&](bf16& v) { *o++ = bf16_bits_to_f32(v.bits); });
    }
    // Both the transpose and the quantizer below work on a matrix of rows and columns.
    if (w.ndim() != 2) invariant_stop("LinearLayer weights must be 2-D");
    // A pre-transposed weight is [in, out]: quantize its transpose so the
    // result holds one block row per output feature like every Q8_0 layer.
    if (source == DType::F32 && f32_strategy == F32MatmulStrategy::PreTransposed) w = w.t();
    VEMRIX_TRY(auto q, quantize_q8_0_row_groups(w));
    // The strategy is carried over, but the products consult it only for F32 weights, so it does
    // not affect how the quantized layer multiplies.
    return LinearLayer(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(q)), std::nullopt,
                       f32_strategy);
}

// Stops for other storage kinds instead of widening them, so check the kind before calling. The
// array comes back in its stored orientation, which is [in, out] under PreTransposed.
ArrayF32 LinearLayer::f32_weights() const {
    const auto* p = weights.f32();
    if (!p) invariant_stop("Only f32 LinearLayer supported in optimized path");
    return **p;
}

}  // namespace vemrix
