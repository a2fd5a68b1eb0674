/*
 * Runs one transformer layer over hidden states: attention and then feed-forward, each followed by
 * a residual add, with the normalisations placed before or after them. forward and
 * forward_postnorm return a new array. forward_noalloc overwrites the caller's hidden states
 * instead: attention and feed-forward leave their results in EncoderBuffers, and each result is
 * added to hidden before the next step runs. Array arguments are const references, yet their
 * elements are written through, so const says nothing about the contents here. The packed weights
 * passed in must come from pack_encoder_layer on the same layer.
 */
#include "engine/cpu/encoder/encoder_layer.h"

#include <algorithm>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/encoder/encoder_linear.h"

namespace vemrix {

namespace {

// The constant inner counts of 16 and 4 give the compiler fixed-length loops to vectorise; the
// last loop takes the rest. For n = 23 that is one block of 16, one of 4 and three single
// elements.
void add_sequential(float* a, const float* b, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; ++j) a[i + j] += b[i + j];
    for (; i + 4 <= n; i += 4)
        for (size_t j = 0; j < 4; ++j) a[i + j] += b[i + j];
    for (; i < n; ++i) a[i] += b[i];
}

// The loops that follow these checks walk raw pointers one element at a time, so a strided view
// would be read at the wrong places. Empty arrays are exempt because no element is touched.
void check_contiguous(const ArrayF32& a, const ArrayF32& b) {
    if (a.size() != 0 && !a.is_standard_layout()) invariant_stop("A must be contiguous");
    if (b.size() != 0 && !b.is_standard_layout()) invariant_stop("B must be contiguous");
}

// The in-place adds of the allocation-free path: the same element-wise sums
// as residual_add (each element added once, so the split does not matter).
void add_in_place(const ArrayF32& a, const ArrayF32& b) { residual_add(a, b); }

// dst = src for two standard-layout arrays of one element count, large
// copies spread over the pool.
void copy_back(const ArrayF32& dst, const ArrayF32& src) {
    if (dst.size() != src.size()) invariant_stop("normalisation output does not match the hidden states");
    check_contiguous(dst, src);
    float* d = dst.data();
    const float* s = src.data();
    pool::parallel_ranges(0, dst.size(), kResidualParallelThreshold, [&](size_t lo, size_t hi) {
        std::copy(s + lo, s + hi, d + lo);
    });
}

// The allocation-free normalisation, rows spread over the pool (each row is
// normalised on its own, so the split does not change any value).
void norm_rows_parallel(const Normalization& norm, const ArrayF32& x, const ArrayF32& out) {
    const size_t rows = x.dim(0);
    // Rows are split only for a LayerNorm with at least 64 of them. An out with fewer rows than x
    // also takes the single call, since slicing it up to hi would run past its end.
    if (!norm.is_layer_norm() || rows < 64 || out.dim(0) < rows) {
        norm.forward_2d_noalloc(x, out);
        return;
    }
    pool::parallel_ranges(0, rows, 32, [&](size_t lo, size_t hi) {
        norm.forward_2d_noalloc(x.slice_axis(0, lo, hi), out.slice_axis(0, lo, hi));
    });
}

// The buffers may hold more rows than this call uses, so only the first n take part.
ArrayF32 layer_leading_rows(const ArrayF32& a, size_t n) { return a.slice_axis(0, 0, n); }

}  // namespace

// Only the slots matching the projection's form are filled and the others stay empty, which later
// products read as "use the layer's own path". The result points into the layer's weights, so
// those must outlive it.
EncoderPackedWeights pack_encoder_layer(const EncoderLayer& layer) {
    EncoderPackedWeights p;
    const QkvProjection& qkv = layer.self_attn.qkv;
    if (const auto* f = qkv.fused()) {
        p.qkv = pack_encoder_linear(f->qkv);
    } else if (const auto* s = qkv.separate_layers()) {
        p.q = pack_encoder_linear(s->q);
        p.k = pack_encoder_linear(s->k);
        p.v = pack_encoder_linear(s->v);
    }
    p.out = pack_encoder_linear(layer.self_attn.out_proj);
    p.ffn = PackedFeedForward::of(layer.feed_forward);
    return p;
}

void residual_add(const ArrayF32& a, const ArrayF32& b) {
    check_contiguous(a, b);
    // The shorter array sets the length: with 10 elements in a and 8 in b, the last two of a keep
    // their values and no error is raised.
    const size_t n = std::min(a.size(), b.size());
    if (a.size() >= kResidualParallelThreshold) {
        float* ap = a.data();
        const float* bp = b.data();
        pool::parallel_ranges(
            0, n, 1, [&](size_t lo, size_t hi) { add_sequential(ap + lo, bp + lo, hi - lo); });
        return;
    }
    add_sequential(a.data(), b.data(), n);
}

Result<ArrayF32> EncoderLayer::forward(ArrayF32 hidden, const ArrayF32& mask,
                                       const ArrayF32* position_bias, bool is_prenorm,
                                       const RoPE* rope) const {
    if (!is_prenorm) return forward_postnorm(std::move(hidden), mask, position_bias, rope);
    // x may share storage with hidden when that is already contiguous, so the add below can write
    // into the array passed in. forward_layers hands over its own copy for this reason.
    ArrayF32 x = hidden.as_standard_layout();
    VEMRIX_TRY(ArrayF32 a, self_attn.forward(attn_norm.forward(x), mask, position_bias, rope));
    residual_add(x, a);
    VEMRIX_TRY(ArrayF32 f, feed_forward.forward(ffn_norm.forward(x)));
    // residual_add would quietly sum just the common prefix, so a size mismatch has to be stopped
    // before it.
    if (f.size() != x.size())
        invariant_stop("ShapeError/IncompatibleShape: feed-forward output does not broadcast");
    ArrayF32 out = x.to_owned();
    residual_add(out, f.as_standard_layout());
    return out;
}

Result<ArrayF32> EncoderLayer::forward_postnorm(ArrayF32 hidden, const ArrayF32& mask,
                                                const ArrayF32* position_bias,
                                                const RoPE* rope) const {
    ArrayF32 x = hidden.as_standard_layout();
    VEMRIX_TRY(ArrayF32 a, self_attn.forward(x, mask, position_bias, rope));
    residual_add(x, a);
    // h is both the feed-forward input and the second residual, so the sum is built in a copy of
    // it.
    const ArrayF32 h = attn_norm.forward(x);
    VEMRIX_TRY(ArrayF32 f, feed_forward.forward(h));
    if (f.size() != h.size())
        invariant_stop("ShapeError/IncompatibleShape: feed-forward output does not broadcast");
    ArrayF32 sum = h.to_owned();
    residual_add(sum, f.as_standard_layout());
    return ffn_norm.forward(sum);
}

Status EncoderLayer::forward_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                                     const ArrayF32* position_bias, bool is_prenorm,
                                     const RoPE* rope, EncoderBuffers& buffers,
                                     const EncoderPackedWeights* packed) const {
    // Batch and sequence are flattened into n rows: hidden of [2, 5, 8] gives n = 10 rows of width
    // 8.
    const size_t b = hidden.dim(0), s = hidden.dim(1), w = hidden.dim(2), n = b * s;
    if (!is_prenorm) {
        VEMRIX_TRY_STATUS(
            self_attn.forward_noalloc(hidden, mask, position_bias, rope, buffers, packed));
        add_in_place(hidden, layer_leading_rows(buffers.attn_output, n));
        // x2 is hidden seen as rows; what is written through it below is the result the caller
        // finds in hidden.
        VEMRIX_TRY(ArrayF32 x2, hidden.reshape({n, w}));
        const ArrayF32 norm = layer_leading_rows(buffers.norm_output, n);
        norm_rows_parallel(attn_norm, x2, norm);
        if (norm.size() != x2.size())
            invariant_stop("normalisation output does not match the hidden states");
        // The normalised rows must be back in x2 before the feed-forward reads it and before the
        // second normalisation reuses the same norm scratch.
        copy_back(x2, norm);
        encoder_feed_forward_into(feed_forward, x2, buffers.feed_forward(),
                                  packed ? &packed->ffn : nullptr);
        add_in_place(x2, layer_leading_rows(buffers.ffn_output, n));
        norm_rows_parallel(ffn_norm, x2, norm);
        copy_back(x2, norm);
        return Status{};
    }
    // The normalised input is a separate array here, because hidden itself has to stay
    // unnormalised as the residual until attention is done.
    const ArrayF32 n1 = attn_norm.forward(hidden);
    VEMRIX_TRY_STATUS(self_attn.forward_noalloc(n1, mask, position_bias, rope, buffers, packed));
    add_in_place(hidden, layer_leading_rows(buffers.attn_output, n));
    // This must follow the attention add: the second normalisation works on the updated hidden
    // states, and the result is flattened to rows for the feed-forward.
    VEMRIX_TRY(ArrayF32 n2, ffn_norm.forward(hidden).reshape({n, w}));
    encoder_feed_forward_into(feed_forward, n2, buffers.feed_forward(),
                              packed ? &packed->ffn : nullptr);
    add_in_place(hidden, layer_leading_rows(buffers.ffn_output, n));
    return Status{};
}

}  // namespace vemrix
