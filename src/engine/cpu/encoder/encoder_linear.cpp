/*
 * Computes dense products and whole feed-forward blocks into buffers owned by the caller, picking
 * a routine for each call. pack_encoder_linear describes a layer's weights in place, and an empty
 * description means the ordinary path is to be used. encoder_linear_into tries the packed product
 * first, then the two dense f32 routines, then the layer's own matmul_into.
 * encoder_feed_forward_into chains two such products through the intermediate buffer into the
 * output buffer, applying the activation inside the packed product where it can.
 */
#include "engine/cpu/encoder/encoder_linear.h"

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/matmul/matmul.h"

namespace vemrix {

namespace {

// From this many rows the blocked dense routine; below it the tiled kernel.
constexpr size_t kEncoderLibraryRows = 512;

// Views the start of the buffer as [rows, n] whatever its own shape is: a [10, 32] buffer asked
// for 3 x 16 yields its first 48 values. Row i starts at element i * n, which is why the buffer
// must be contiguous.
ArrayF32 linear_leading_block(const ArrayF32& buffer, size_t rows, size_t n, const char* what) {
    if (!buffer.is_standard_layout()) invariant_stopf("{} buffer must be contiguous", what);
    if (buffer.size() < rows * n)
        invariant_stopf("{} buffer holds {} values, {} x {} needed", what, buffer.size(), rows, n);
    return buffer.strided_view(0, {rows, n}, {static_cast<ptrdiff_t>(n), 1});
}

// Turns an empty packing into null, so callers have one condition to test.
const PackedWeightsF32* usable_packing(const PackedWeightsF32* p) {
    return p != nullptr && !p->empty() ? p : nullptr;
}

}  // namespace

PackedWeightsF32 pack_encoder_linear(const LinearLayer& layer) {
    if (layer.kind() != LinearWeights::Kind::F32 ||
        layer.f32_strategy != F32MatmulStrategy::Native ||
        (layer.bias && !layer.bias->is_standard_layout()))
        return {};
    // If this call had to copy, w would be a temporary and a pointer into it would dangle after
    // the return; the pointer comparison below rules that case out.
    const ArrayF32 w = (**layer.weights.f32()).as_standard_layout();
    if (w.ndim() != 2 || w.dim(0) == 0 || w.dim(1) == 0) return {};
    // The packed product receives the bias as a bare pointer without a length, so its size has to
    // be settled here.
    if (layer.bias && layer.bias->size() != w.dim(0)) return {};
    // The layer's weights themselves (standard layout: no copy was made),
    // read in place: nothing is packed at load.
    if (w.data() != (**layer.weights.f32()).data()) return {};
    // Weights are stored as [out, in], so the packing's rows are output features and its cols
    // input features; the last argument is the distance between rows.
    return PackedWeightsF32::in_place(w.data(), w.dim(0), w.dim(1), w.dim(1));
}

void encoder_packed_into(const LinearLayer& layer, const PackedWeightsF32& packed,
                         const ArrayF32& x, const ArrayF32& out,
                         std::optional<Activation> activation) {
    if (x.ndim() != 2 || out.ndim() != 2 || x.dim(1) != packed.cols() || out.dim(0) != x.dim(0) ||
        out.dim(1) != packed.rows())
        invariant_stopf("packed product of [{}, {}] weights does not fit its operands",
                        packed.rows(), packed.cols());
    // The stride of a dimension of extent 1 is never used to step, so it is not tested. Row
    // strides may be wider than a row, but a negative one would turn into a huge value in the
    // size_t casts below.
    if ((x.dim(1) > 1 && x.stride(1) != 1) || (out.dim(1) > 1 && out.stride(1) != 1) ||
        x.stride(0) < 0 || out.stride(0) < 0)
        invariant_stop("packed product operands must have contiguous rows");
    const PackedGemmEpilogue ep{layer.bias ? layer.bias->data() : nullptr, activation};
    packed_gemm_f32(x.data(), x.dim(0), static_cast<size_t>(x.stride(0)), packed, ep, out.data(),
                    static_cast<size_t>(out.stride(0)));
}

// A feed-forward of another kind leaves all three members empty.
PackedFeedForward PackedFeedForward::of(const FeedForward& ff) {
    PackedFeedForward p;
    if (const auto* s = ff.standard()) {
        p.up = pack_encoder_linear(s->fc1);
        p.down = pack_encoder_linear(s->fc2);
    } else if (const auto* g = ff.swiglu()) {
        p.up = pack_encoder_linear(g->up);
        p.gate = pack_encoder_linear(g->gate);
        p.down = pack_encoder_linear(g->down);
    }
    return p;
}

void encoder_linear_into(const LinearLayer& layer, const ArrayF32& x, const ArrayF32& out,
                         const PackedWeightsF32* packed) {
    if (const PackedWeightsF32* p = usable_packing(packed); p && x.ndim() == 2 && out.ndim() == 2) {
        encoder_packed_into(layer, *p, x, out);
        return;
    }
    // A single row is left to matmul_into, as are strided operands and other weight kinds.
    if (layer.kind() == LinearWeights::Kind::F32 &&
        layer.f32_strategy == F32MatmulStrategy::Native && x.ndim() == 2 && x.dim(0) > 1 &&
        x.is_standard_layout() && out.is_standard_layout() &&
        (!layer.bias || layer.bias->is_standard_layout())) {
        const ArrayF32& w = **layer.weights.f32();
        // Shapes that do not fit are not reported here; they fall through to matmul_into.
        if (w.is_standard_layout() && out.ndim() == 2 && out.dim(0) == x.dim(0) &&
            out.dim(1) == w.dim(0) && w.dim(1) == x.dim(1)) {
            OptBias b;
            if (layer.bias) b = std::span<const float>(layer.bias->data(), layer.bias->size());
            if (x.dim(0) >= kEncoderLibraryRows)
                matmul_f32_library_into(x, w, b, out);
            else
                matmul_f32_tiled_into(x, w, b, out);
            return;
        }
    }
    layer.matmul_into(x, out);
}

void encoder_feed_forward_into(const FeedForward& ff, const ArrayF32& x,
                               const FeedForwardBuffers& buffers, const PackedFeedForward* packed) {
    const size_t rows = x.dim(0);
    if (const auto* s = ff.standard()) {
        const ArrayF32 mid =
            linear_leading_block(buffers.intermediate, rows, s->fc1.out_features(), "intermediate");
        // Both branches leave activated values in mid: the packed product applies the activation
        // itself, the other needs a second pass over the buffer.
        if (const PackedWeightsF32* up = usable_packing(packed ? &packed->up : nullptr)) {
            encoder_packed_into(s->fc1, *up, x, mid, s->activation);
        } else {
            encoder_linear_into(s->fc1, x, mid);
            apply_activation_view2(mid, s->activation);
        }
        // This product reads mid while writing the output, so the two buffers must be separate
        // storage.
        encoder_linear_into(
            s->fc2, mid,
            linear_leading_block(buffers.output, rows, s->fc2.out_features(), "ffn output"),
            packed ? &packed->down : nullptr);
        return;
    }
    if (const auto* g = ff.swiglu()) {
        const size_t n = g->gate.out_features();
        const ArrayF32 mid = linear_leading_block(buffers.intermediate, rows, n, "intermediate");
        // The intermediate buffer is taken by the gate product, so the up product gets an array of
        // its own, made contiguous for the flat loop below.
        const ArrayF32 up = g->up.matmul(x).as_standard_layout();
        // The multiplication indexes both arrays by one flat position up to rows * n, so their
        // shapes must agree exactly.
        if (up.dim(0) != rows || up.dim(1) != n)
            invariant_stop("SwiGLU gate and up products cannot be multiplied");
        if (const PackedWeightsF32* gate = usable_packing(packed ? &packed->gate : nullptr)) {
            encoder_packed_into(g->gate, *gate, x, mid, g->activation);
        } else {
            encoder_linear_into(g->gate, x, mid);
            apply_activation_view2(mid, g->activation);
        }
        float* m = mid.data();
        const float* u = up.data();
        // Computes act(gate(x)) * up(x) in place; the activation touches the gate side alone. A
        // gate value of 0.5 and an up value of 4 leave 2 in mid. Each index belongs to one range,
        // so the tasks write to separate elements.
        pool::parallel_ranges(0, rows * n, 16384, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) m[i] = m[i] * u[i];
        });
        encoder_linear_into(
            g->down, mid,
            linear_leading_block(buffers.output, rows, g->down.out_features(), "ffn output"),
            packed ? &packed->down : nullptr);
        return;
    }
    // Other kinds run their own form, and packed plays no part.
    ff.forward_noalloc(x, buffers);
}

}  // namespace vemrix
