/*
 * Computes multi-head self-attention for an encoder layer, allocating new arrays as it goes.
 * Construction decides how queries, keys and values are projected: narrow f32 layers are stacked
 * so that one product serves all three, wider ones stay apart. The forward pass flattens batch and
 * tokens into rows, projects and splits them into heads, turns scaled query-key products into
 * weights and mixes the values with them. Rotary positions act before the head split; the bias and
 * the padding mask act on the scores before the softmax.
 */
#include "engine/cpu/encoder/encoder_attention.h"

#include <cmath>
#include <cstring>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/attention/masks.h"

namespace vemrix {

namespace {

constexpr const char* kQkvLogTarget = "vemrix_transformers::cpu::encoder::qkv_projection";

// The reference points into the layer's own weights, so the layer must outlive its use.
const ArrayF32& f32_weight(const LinearLayer& l) {
    if (l.kind() != LinearWeights::Kind::F32)
        invariant_stop("Only f32 LinearLayer supported in optimized path");
    return **l.weights.f32();
}

// Owned contiguous copy of columns [lo, hi) of a 2-D array.
ArrayF32 qkv_columns(const ArrayF32& y, size_t lo, size_t hi) {
    return y.slice_axis(1, lo, hi).to_owned();
}

}  // namespace

QkvProjection QkvProjection::separate(LinearLayer q, LinearLayer k, LinearLayer v) {
    return QkvProjection(Separate{std::move(q), std::move(k), std::move(v)});
}

QkvProjection QkvProjection::new_fused(LinearLayer q, LinearLayer k, LinearLayer v) {
    const size_t w = q.out_features(), in = q.in_features();
    ArrayF32 stacked = ArrayF32::zeros({3 * w, in});
    const LinearLayer* parts[3] = {&q, &k, &v};
    for (size_t p = 0; p < 3; ++p) {
        const ArrayF32& wt = f32_weight(*parts[p]);
        // The query layer sets the size for all three, because forward later cuts the output into
        // equal thirds.
        if (wt.ndim() != 2 || wt.dim(0) != w || wt.dim(1) != in)
            invariant_stop("ShapeError/IncompatibleShape: fused projection parts differ in shape");
        // Part p fills rows p·w up to (p+1)·w: with w = 4 the keys land in rows 4 to 7. The split
        // in forward relies on this order.
        stacked.slice_axis(0, p * w, (p + 1) * w).assign(wt);
    }
    std::optional<ArrayF32> bias;
    const int with_bias =
        int(q.bias.has_value()) + int(k.bias.has_value()) + int(v.bias.has_value());
    if (with_bias == 3) {
        const size_t wb = q.bias->size();
        if (k.bias->size() != wb || v.bias->size() != wb)
            invariant_stop(
                "ShapeError/IncompatibleShape: fused projection biases differ in length");
        ArrayF32 b = ArrayF32::zeros({3 * wb});
        // Each bias is flattened to one dimension first, then copied in the same order as the
        // weights.
        b.slice_axis(0, 0, wb).assign(q.bias->to_shape({wb}).value());
        b.slice_axis(0, wb, 2 * wb).assign(k.bias->to_shape({wb}).value());
        b.slice_axis(0, 2 * wb, 3 * wb).assign(v.bias->to_shape({wb}).value());
        bias = std::move(b);
    } else if (with_bias != 0) {
        VEMRIX_WARN(kQkvLogTarget, "QKV layers have inconsistent bias state, ignoring biases");
    }
    return QkvProjection(Fused{LinearLayer::new_f32(std::move(stacked), std::move(bias)), w});
}

size_t QkvProjection::width() const {
    if (const auto* f = fused()) return f->width;
    return std::get<Separate>(v_).q.out_features();
}

std::tuple<ArrayF32, ArrayF32, ArrayF32> QkvProjection::forward(const ArrayF32& x) const {
    if (const auto* f = fused()) {
        const ArrayF32 y = f->qkv.matmul(x);
        const size_t w = f->width;
        // With w = 4 the queries are columns 0 to 3, the keys 4 to 7 and the values 8 to 11.
        // Copying frees the results from y, which ends with this call.
        return {qkv_columns(y, 0, w), qkv_columns(y, w, 2 * w), qkv_columns(y, 2 * w, 3 * w)};
    }
    const auto& s = std::get<Separate>(v_);
    ArrayF32 q = s.q.matmul(x);
    ArrayF32 k = s.k.matmul(x);
    ArrayF32 v = s.v.matmul(x);
    return {q.as_standard_layout(), k.as_standard_layout(), v.as_standard_layout()};
}

EncoderSelfAttention EncoderSelfAttention::create(size_t hidden_size, size_t num_heads,
                                                  LinearLayer q, LinearLayer k, LinearLayer v,
                                                  LinearLayer out_proj) {
    if (num_heads == 0) invariant_stop("attempt to divide by zero");
    // Read before q is moved into the projection below.
    const size_t out = q.out_features();
    QkvProjection p = out <= kFusedQkvMaxWidth
                          ? QkvProjection::new_fused(std::move(q), std::move(k), std::move(v))
                          : QkvProjection::separate(std::move(q), std::move(k), std::move(v));
    // Integer division: a hidden size of 384 with 12 heads gives d = 32 and a scale of 1/√32,
    // about 0.177.
    const size_t d = hidden_size / num_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    return EncoderSelfAttention(std::move(p), std::move(out_proj), num_heads, d, scale);
}

Result<ArrayF32> EncoderSelfAttention::forward(const ArrayF32& hidden, const ArrayF32& mask,
                                               const ArrayF32* position_bias,
                                               const RoPE* rope) const {
    if (hidden.ndim() != 3) return Error("ShapeError/IncompatibleShape: incompatible shapes");
    const size_t b = hidden.dim(0), s = hidden.dim(1), h = num_heads, d = head_dim, w = h * d;
    // For non-empty input this fails unless the last dimension equals heads times head size: a
    // hidden size of 10 with 3 heads gives d = 3 and w = 9, which does not match.
    VEMRIX_TRY(ArrayF32 x, hidden.reshape({b * s, w}));
    auto [q2, k2, v2] = qkv.forward(x);
    VEMRIX_TRY(ArrayF32 q, q2.reshape({b, s, w}));
    VEMRIX_TRY(ArrayF32 k, k2.reshape({b, s, w}));
    if (rope != nullptr) {
        VEMRIX_TRY(auto rotated, rope->apply(q, k, h, h, 0));
        q = std::move(rotated.first);
        k = std::move(rotated.second);
    }
    VEMRIX_TRY(ArrayF32 q4, q.reshape({b, s, h, d}));
    VEMRIX_TRY(ArrayF32 k4, k.reshape({b, s, h, d}));
    VEMRIX_TRY(ArrayF32 v4, v2.reshape({b, s, h, d}));
    // Queries and values become [b, h, s, d] but keys [b, h, d, s], so the batched product gives
    // one [s, s] score block per head.
    const ArrayF32 qh = q4.permute({0, 2, 1, 3}).to_owned();
    const ArrayF32 kt = k4.permute({0, 2, 3, 1}).to_owned();
    const ArrayF32 vh = v4.permute({0, 2, 1, 3}).to_owned();

    ArrayF32 scores = batched_matmul_par(qh, kt);
    // Scaling comes before the bias, so the bias is added unscaled.
    scores.for_each([&](float& x) { x *= scale; });
    if (position_bias != nullptr) {
        const ArrayF32& pb = *position_bias;
        if (pb.ndim() != 4 || (pb.dim(0) != 1 && pb.dim(0) != b) ||
            (pb.dim(1) != 1 && pb.dim(1) != h) || pb.dim(2) != s || pb.dim(3) != s)
            invariant_stop(
                "ShapeError/IncompatibleShape: position bias does not broadcast to the scores");
        for (size_t bi = 0; bi < b; ++bi)
            for (size_t hi = 0; hi < h; ++hi)
                for (size_t i = 0; i < s; ++i)
                    for (size_t j = 0; j < s; ++j)
                        scores(bi, hi, i, j) +=
                            pb(pb.dim(0) == 1 ? 0 : bi, pb.dim(1) == 1 ? 0 : hi, i, j);
    }
    // Masking follows the bias, so that the bias cannot shift a masked score.
    VEMRIX_TRY(scores, apply_padding_mask(std::move(scores), mask));
    softmax_last_axis(scores);
    const ArrayF32 context = batched_matmul_par(scores, vh);
    VEMRIX_TRY(ArrayF32 merged, context.permute({0, 2, 1, 3}).to_owned().reshape({b * s, w}));
    const ArrayF32 out = out_proj.matmul(merged).as_standard_layout();
    return out.reshape({b, s, w});
}

}  // namespace vemrix
