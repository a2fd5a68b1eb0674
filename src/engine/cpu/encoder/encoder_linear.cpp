#include "engine/cpu/encoder/encoder_linear.h"

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/matmul/matmul.h"

namespace vemrix {

namespace {

// From this many rows the blocked dense routine; below it the tiled kernel.
constexpr size_t kEncoderLibraryRows = 512;

ArrayF32 linear_leading_block(const ArrayF32& buffer, size_t rows, size_t n, const char* what) {
    if (!buffer.is_standard_layout()) invariant_stopf("{} buffer must be contiguous", what);
    if (buffer.size() < rows * n)
        invariant_stopf("{} buffer holds {} values, {} x {} needed", what, buffer.size(), rows, n);
    return buffer.strided_view(0, {rows, n}, {static_cast<ptrdiff_t>(n), 1});
}

}  // namespace

void encoder_linear_into(const LinearLayer& layer, const ArrayF32& x, const ArrayF32& out) {
    if (layer.kind() == LinearWeights::Kind::F32 &&
        layer.f32_strategy == F32MatmulStrategy::Native && x.ndim() == 2 && x.dim(0) > 1 &&
        x.is_standard_layout() && out.is_standard_layout() &&
        (!layer.bias || layer.bias->is_standard_layout())) {
        const ArrayF32& w = **layer.weights.f32();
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
                               const FeedForwardBuffers& buffers) {
    const size_t rows = x.dim(0);
    if (const auto* s = ff.standard()) {
        const ArrayF32 mid =
            linear_leading_block(buffers.intermediate, rows, s->fc1.out_features(), "intermediate");
        encoder_linear_into(s->fc1, x, mid);
        apply_activation_view2(mid, s->activation);
        encoder_linear_into(
            s->fc2, mid,
            linear_leading_block(buffers.output, rows, s->fc2.out_features(), "ffn output"));
        return;
    }
    if (const auto* g = ff.swiglu()) {
        const size_t n = g->gate.out_features();
        const ArrayF32 mid = linear_leading_block(buffers.intermediate, rows, n, "intermediate");
        const ArrayF32 up = g->up.matmul(x).as_standard_layout();
        if (up.dim(0) != rows || up.dim(1) != n)
            invariant_stop("SwiGLU gate and up products cannot be multiplied");
        encoder_linear_into(g->gate, x, mid);
        apply_activation_view2(mid, g->activation);
        float* m = mid.data();
        const float* u = up.data();
        pool::parallel_ranges(0, rows * n, 16384, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) m[i] = m[i] * u[i];
        });
        encoder_linear_into(
            g->down, mid,
            linear_leading_block(buffers.output, rows, g->down.out_features(), "ffn output"));
        return;
    }
    ff.forward_noalloc(x, buffers);
}

}  // namespace vemrix
