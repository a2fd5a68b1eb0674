/*
 * Computes causal self-attention with optional past keys and values. forward projects the input,
 * puts the past in front of the new keys and values, lets attend turn them into a context, and
 * projects that to the output. attend can also be called directly with queries and complete keys
 * and values, so it checks its operands itself. Both are const and keep nothing between calls: the
 * caller stores the returned new keys and values and passes them back as the past.
 */
#include "engine/cpu/attention/multi_head_attention.h"

#include <cmath>
#include <cstring>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/attention/masks.h"

namespace vemrix {

namespace {

// x [B, S, N] standard layout; adds bias [N] to every row (no-op when empty).
void add_bias_to_rows(const ArrayF32& x, const ArrayF32& bias) {
    // An empty array stands for a projection without bias.
    if (bias.size() == 0) return;
    const size_t n = x.dim(x.ndim() - 1);
    if (bias.size() != n) invariant_stopf("bias of length {} for rows of width {}", bias.size(), n);
    const ArrayF32 b = bias.as_standard_layout();
    // Written through a flat pointer as r * n + j, so x must be contiguous and row-major.
    float* p = x.data();
    const size_t rows = x.size() / (n == 0 ? 1 : n);
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < n; ++j) p[r * n + j] += b.data()[j];
}

ArrayF32 project(const ArrayF32& x, const ArrayF32& w, const ArrayF32& bias) {
    ArrayF32 y = matmul_3d_2d(x, w);
    add_bias_to_rows(y, bias);
    return y;
}

// [B, T, heads·D] -> contiguous [B, heads, T, D].
Result<ArrayF32> split_heads(const ArrayF32& x, size_t heads, size_t d) {
    // Fails unless the last axis is exactly heads * d wide, which is how a projection of the wrong
    // width is reported.
    VEMRIX_TRY(auto r, x.to_shape(Shape{x.dim(0), x.dim(1), heads, d}));
    return r.permute({0, 2, 1, 3}).to_owned();
}

}  // namespace

// With 2 heads and n_rep = 3, head 0 fills output heads 0 to 2 and head 1 fills 3 to 5.
ArrayF32 repeat_kv_heads(const ArrayF32& kv, size_t n_rep) {
    const size_t b = kv.dim(0), g = kv.dim(1), t = kv.dim(2), d = kv.dim(3);
    ArrayF32 out = ArrayF32::zeros(Shape{b, g * n_rep, t, d});
    for (size_t i = 0; i < b; ++i)
        for (size_t h = 0; h < g; ++h)
            for (size_t r = 0; r < n_rep; ++r)
                out.index_axis(0, i)
                    .index_axis(0, h * n_rep + r)
                    .assign(kv.index_axis(0, i).index_axis(0, h));
    return out;
}

Result<MultiHeadAttention> MultiHeadAttention::create(size_t hidden_size, size_t num_heads,
                                                      ArrayF32 q_weight, ArrayF32 q_bias,
                                                      ArrayF32 k_weight, ArrayF32 k_bias,
                                                      ArrayF32 v_weight, ArrayF32 v_bias,
                                                      ArrayF32 o_weight, ArrayF32 o_bias,
                                                      std::optional<size_t> num_kv_heads) {
    const size_t kvh = num_kv_heads.value_or(num_heads);
    if (num_heads == 0) return make_error("attention needs at least one head");
    // Zero is tested first because the remainder would otherwise divide by it.
    if (kvh == 0 || num_heads % kvh != 0) {
        return make_error("{} query heads cannot share {} key/value heads", num_heads, kvh);
    }
    MultiHeadAttention m;
    m.q_weight = std::move(q_weight);
    m.q_bias = std::move(q_bias);
    m.k_weight = std::move(k_weight);
    m.k_bias = std::move(k_bias);
    m.v_weight = std::move(v_weight);
    m.v_bias = std::move(v_bias);
    m.o_weight = std::move(o_weight);
    m.o_bias = std::move(o_bias);
    m.num_heads = num_heads;
    m.num_kv_heads = kvh;
    // Integer division: 10 over 4 heads gives 2, and a query projection 10 wide then fails in
    // split_heads, which expects 8.
    m.head_dim = hidden_size / num_heads;
    // Dividing by the root of head_dim keeps dot products from growing with the head width;
    // head_dim = 64 gives 0.125.
    m.scale = 1.0f / std::sqrt(static_cast<float>(m.head_dim));
    return m;
}

Result<MultiHeadAttention::Output> MultiHeadAttention::forward(
    const ArrayF32& hidden, const ArrayF32* mask, const std::pair<ArrayF32, ArrayF32>* past) const {
    if (hidden.ndim() != 3) return make_error("attention input must be [batch, seq, hidden]");
    const ArrayF32 x = hidden.as_standard_layout();
    ArrayF32 q = project(x, q_weight, q_bias);
    ArrayF32 k = project(x, k_weight, k_bias);
    ArrayF32 v = project(x, v_weight, v_bias);

    const size_t p = past ? past->first.dim(1) : 0;
    // k and v stay apart from the joined arrays because Output returns just the new positions.
    ArrayF32 full_k = k, full_v = v;
    if (past) {
        const size_t b = x.dim(0), s = x.dim(1), kv_dim = k.dim(2);
        full_k = ArrayF32::zeros(Shape{b, p + s, kv_dim});
        full_v = ArrayF32::zeros(Shape{b, p + s, kv_dim});
        // Compared before the copies below, which rely on these exact shapes.
        if (past->first.shape() != Shape{b, p, kv_dim} ||
            past->second.shape() != past->first.shape()) {
            return make_error("past keys and values must be [{}, {}, {}]", b, p, kv_dim);
        }
        // The past comes first, so a key's index is its absolute position, as the causal rule in
        // attend assumes.
        full_k.slice_axis(1, 0, p).assign(past->first);
        full_k.slice_axis(1, p, p + s).assign(k);
        full_v.slice_axis(1, 0, p).assign(past->second);
        full_v.slice_axis(1, p, p + s).assign(v);
    }
    VEMRIX_TRY(ArrayF32 context, attend(q, full_k, full_v, mask, p));
    ArrayF32 out = project(context, o_weight, o_bias);
    return Output{std::move(out), std::move(k), std::move(v)};
}

Result<ArrayF32> MultiHeadAttention::attend(const ArrayF32& q, const ArrayF32& k, const ArrayF32& v,
                                            const ArrayF32* mask, size_t past_len) const {
    if (q.ndim() != 3 || k.ndim() != 3 || v.ndim() != 3)
        return make_error("attention operands must be 3-D");
    const size_t b = q.dim(0), s = q.dim(1), t = k.dim(1);
    // Equal shapes let t, read from k, bound v as well.
    if (k.shape() != v.shape()) return make_error("k and v cache shapes must match");
    if (b != k.dim(0)) return make_error("batch sizes of query and cache must match");
    if (mask) {
        if (mask->ndim() != 2 || mask->dim(0) != b)
            return make_error("mask batch size does not match input");
        if (mask->dim(1) != t)
            return make_error("mask length does not match total key/value sequence length");
    }
    // A past longer than the keys would let the causal rule read past them.
    if (past_len + s != t) {
        return make_error("past length {} and {} new tokens do not match {} key positions",
                          past_len, s, t);
    }
    const size_t h = num_heads, g = num_kv_heads, d = head_dim;
    VEMRIX_TRY(ArrayF32 qh, split_heads(q, h, d));
    VEMRIX_TRY(ArrayF32 kh, split_heads(k, g, d));
    VEMRIX_TRY(ArrayF32 vh, split_heads(v, g, d));
    // With 8 query heads and 2 key/value heads, each of the latter is repeated 4 times, so all
    // three operands have h heads for the batched products.
    if (g != h) {
        kh = repeat_kv_heads(kh, h / g);
        vh = repeat_kv_heads(vh, h / g);
    }
    // Swapping the last two key axes gives [B, H, S, D] times [B, H, D, T], hence scores [B, H, S,
    // T].
    ArrayF32 scores = batched_matmul_par(qh, kh.permute({0, 1, 3, 2}).to_owned());
    // Scaling comes before masking, so blocked scores stay exactly kMaskedScore.
    scores.for_each([&](float& x) { x *= scale; });
    if (mask) {
        VEMRIX_TRY(scores, apply_padding_mask(std::move(scores), *mask));
    }
    // A query whose visible keys are all padded ends with T equal scores, so each key, later ones
    // included, weighs 1/T.
    apply_causal_mask(scores, past_len);
    softmax_last_axis(scores);
    ArrayF32 context = batched_matmul_par(scores, vh);
    // Heads move back behind positions, and the copy makes that order contiguous, so the reshape
    // joins the H pieces of one position. Reshaping without the permute would mix values of
    // different positions.
    return context.permute({0, 2, 1, 3}).to_owned().reshape(Shape{b, s, h * d});
}

}  // namespace vemrix
