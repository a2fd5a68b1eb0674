#include "engine/cpu/decoder/decoder_attention.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/attention/multi_head_attention.h"
#include "engine/cpu/attention/prompt_attention.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/matmul/work_split.h"
#include "engine/cpu/linear_layer/shared_input_products.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/attention/masks.h"
#include "engine/weights/raw_conversion.h"

namespace vemrix {

namespace {

// A projection's [rows, width] output, refusing an unexpected width.
Result<ArrayF32> checked_product(const LinearLayer& layer, const ArrayF32& x, size_t width) {
    if (layer.out_features() != width) return shape_error_incompatible_shape();
    return layer.matmul(x);
}

// Whether the decode step's mask (one row over the T cached positions, or a
// single value) can be applied inside the fused pass; other shapes take the
// separate passes and their errors.
bool decode_mask_fits(const ArrayF32* mask, size_t t) {
    return !mask || (mask->ndim() == 2 && mask->dim(0) == 1 && (mask->dim(1) == t || mask->dim(1) == 1));
}

// Attention of one new position per sequence over the cache in one parallel
// region: a unit is one (sequence, key/value head) pair, and takes the scores
// of the query heads sharing that key/value head, scales and masks them,
// applies the softmax and forms their context rows. Each value goes through
// the same operations, in the same order, as in separate passes over all
// heads. qh [B, H, 1, D]; kt [B, KVH, D, T] and vt [B, KVH, T, D] are cache
// views; k_new [B, 1, KVH * D] (standard layout) holds the new position's
// rotated keys, which each unit first writes into its own head's last cache
// column: the cache keeps keys position-minor, so that column is D scattered
// values per head, cheaper spread over the region than on one thread before
// it. Returns the context [B, H, 1, D].
ArrayF32 decode_attention_context(const ArrayF32& qh, const ArrayF32& kt, const ArrayF32& vt,
                                  const ArrayF32& k_new, const ArrayF32* mask, float scale, size_t n_rep) {
    const size_t b = qh.dim(0), h = qh.dim(1), d = qh.dim(3), g = kt.dim(1), t = kt.dim(3);
    ArrayF32 out = ArrayF32::uninit(Shape{b, h, 1, d});
    const float* mrow = mask ? mask->data() : nullptr;
    const ptrdiff_t mstride = mask && mask->dim(1) != 1 ? mask->stride(1) : 0;
    matmul_split::for_each_row_unit(b * g, [&](size_t unit) {
        const size_t i = unit / g, kv = unit % g;
        float* col = kt.data() + static_cast<ptrdiff_t>(i) * kt.stride(0) + static_cast<ptrdiff_t>(kv) * kt.stride(1) +
                     static_cast<ptrdiff_t>(t - 1) * kt.stride(3);
        const float* src = k_new.data() + (i * g + kv) * d;
        for (size_t c = 0; c < d; ++c) col[static_cast<ptrdiff_t>(c) * kt.stride(2)] = src[c];
        const ArrayF32 q = qh.slice_axis(0, i, i + 1).slice_axis(1, kv * n_rep, (kv + 1) * n_rep);
        ArrayF32 scores =
            matmul_4d_rows_here(q, kt.slice_axis(0, i, i + 1).slice_axis(1, kv, kv + 1), n_rep);
        scores.for_each([&](float& x) { x *= scale; });
        if (mrow) {
            for (size_t r = 0; r < n_rep; ++r) {
                float* row = scores.data() + r * t;
                for (size_t j = 0; j < t; ++j)
                    if (mrow[static_cast<ptrdiff_t>(j) * mstride] == 0.0f) row[j] = kMaskedScore;
            }
        }
        softmax_last_axis(scores);
        const ArrayF32 ctx =
            matmul_4d_rows_here(scores, vt.slice_axis(0, i, i + 1).slice_axis(1, kv, kv + 1), n_rep);
        float* o = out.data() + (i * h + kv * n_rep) * d;
        std::copy(ctx.data(), ctx.data() + n_rep * d, o);
    });
    return out;
}

// Rows of a projection's [N, W] output in a GGUF file's head row order put
// into checkpoint order: output c takes the file's output head_row_source(c, h),
// as a row-reordered weight would have computed it (each output is one row's
// product, wherever the row lies).
void restore_head_order(ArrayF32& y, size_t h) {
    if (h == 0) return;
    if (!y.is_standard_layout()) y = y.as_standard_layout();
    const size_t n = y.dim(0), w = y.dim(1);
    thread_local std::vector<float> row;  // one row's outputs, kept between tokens
    row.resize(w);
    for (size_t r = 0; r < n; ++r) {
        float* o = y.data() + r * w;
        std::copy(o, o + w, row.begin());
        for (size_t c = 0; c < w; ++c) o[c] = row[head_row_source(c, h)];
    }
}

// dst = src for [B, S, W] arrays. Keys stored position-minor (unit stride
// along S) are written one component at a time, so that the writes run along
// memory; any other layout takes the generic copy.
void store_rows(const ArrayF32& dst, const ArrayF32& src) {
    if (dst.shape() != src.shape() || dst.ndim() != 3 || dst.stride(1) != 1) {
        dst.assign(src);
        return;
    }
    const ArrayF32 in = src.as_standard_layout();
    const size_t nb = dst.dim(0), ns = dst.dim(1), w = dst.dim(2);
    for (size_t bi = 0; bi < nb; ++bi)
        for (size_t c = 0; c < w; ++c) {
            float* o = dst.data() + static_cast<ptrdiff_t>(bi) * dst.stride(0) + static_cast<ptrdiff_t>(c) * dst.stride(2);
            const float* r = in.data() + (bi * ns) * w + c;
            for (size_t j = 0; j < ns; ++j) o[j] = r[j * w];
        }
}

}  // namespace

Result<DecoderAttention> DecoderAttention::from_layers(LinearLayer q, LinearLayer k, LinearLayer v,
                                                       LinearLayer o,
                                                       const DecoderAttentionDims& dims) {
    if (dims.num_heads == 0 || dims.num_kv_heads == 0 || dims.num_heads % dims.num_kv_heads != 0) {
        return make_error("{} query heads cannot share {} key/value heads", dims.num_heads,
                          dims.num_kv_heads);
    }
    DecoderAttention a(std::move(q), std::move(k), std::move(v), std::move(o));
    a.num_heads = dims.num_heads;
    a.num_kv_heads = dims.num_kv_heads;
    a.head_dim = dims.hidden_size / dims.num_heads;
    a.scale = 1.0f / std::sqrt(static_cast<float>(a.head_dim));
    return a;
}

Result<DecoderAttention> DecoderAttention::create(const LayerLoadContext& ctx,
                                                  const DecoderAttentionDims& dims,
                                                  const AttentionLayout& layout, uint64_t layer) {
    auto bias = [](const std::optional<std::string>& b) -> std::optional<std::string_view> {
        if (!b) return std::nullopt;
        return std::string_view(*b);
    };
    std::optional<size_t> q_heads, k_heads;
    VEMRIX_TRY(LinearLayer q, linear_from_rows(ctx, layout.q_weight, bias(layout.q_bias), layer, &q_heads));
    VEMRIX_TRY(LinearLayer k, linear_from_rows(ctx, layout.k_weight, bias(layout.k_bias), layer, &k_heads));
    VEMRIX_TRY(LinearLayer v, linear_from_rows(ctx, layout.v_weight, bias(layout.v_bias), layer));
    VEMRIX_TRY(LinearLayer o, linear_from_rows(ctx, layout.o_weight, bias(layout.o_bias), layer));
    VEMRIX_TRY(DecoderAttention a, from_layers(std::move(q), std::move(k), std::move(v), std::move(o), dims));
    a.q_file_order_heads = q_heads.value_or(0);
    a.k_file_order_heads = k_heads.value_or(0);
    return a;
}

Result<ArrayF32> DecoderAttention::repeat_kv(const ArrayF32& kv, size_t batch) const {
    const size_t t = kv.dim(1), g = num_kv_heads, d = head_dim;
    if (kv.size() != batch * t * g * d) return shape_error_incompatible_shape();
    VEMRIX_TRY(ArrayF32 r, kv.to_shape(Shape{batch, t, g, d}));
    ArrayF32 heads = r.permute({0, 2, 1, 3});
    if (num_heads == g) return heads.to_owned();
    return repeat_kv_heads(heads, num_heads / g);
}

Result<ArrayF32> DecoderAttention::forward(ArrayF32 hidden, const ArrayF32* mask,
                                           const ArrayF32& k_view, const ArrayF32& v_view,
                                           size_t position_offset, const RoPE* rope) const {
    const size_t h = num_heads, g = num_kv_heads, d = head_dim;
    if (hidden.ndim() != 3) return shape_error_incompatible_shape();
    const size_t b = hidden.dim(0), s = hidden.dim(1);
    if (hidden.size() != b * s * h * d) return shape_error_incompatible_shape();
    if (!hidden.is_standard_layout()) return shape_error_incompatible_layout();
    VEMRIX_TRY(ArrayF32 x, hidden.reshape(Shape{b * s, h * d}));

    if (k_view.ndim() != 3 || v_view.ndim() != 3 || k_view.shape() != v_view.shape() ||
        k_view.dim(0) != b || k_view.dim(2) != g * d || k_view.dim(1) < s) {
        invariant_stopf(
            "cache views of shape [{}, {}, {}] do not fit {} new tokens of batch {} and width {}",
            k_view.ndim() > 0 ? k_view.dim(0) : 0, k_view.ndim() > 1 ? k_view.dim(1) : 0,
            k_view.ndim() > 2 ? k_view.dim(2) : 0, s, b, g * d);
    }
    const size_t t = k_view.dim(1), p = t - s;

    if (q_proj.out_features() != h * d || k_proj.out_features() != g * d ||
        v_proj.out_features() != g * d) {
        return shape_error_incompatible_shape();
    }
    // The three products share one prepared input and one parallel region:
    // the short key/value products fill the tail of the query product
    // instead of waiting on barriers of their own.
    const LinearLayer* qkv[3] = {&q_proj, &k_proj, &v_proj};
    std::vector<ArrayF32> prods = matmul_shared_input(x, qkv);
    x = ArrayF32{};
    hidden = ArrayF32{};
    // Reshaped in place; each product is dropped as soon as it is used up,
    // as a long prompt holds many rows of them.
    ArrayF32 q, k_new;
    {
        restore_head_order(prods[0], q_file_order_heads);
        restore_head_order(prods[1], k_file_order_heads);
        VEMRIX_TRY(q, prods[0].reshape(Shape{b, s, h * d}));
        VEMRIX_TRY(k_new, prods[1].reshape(Shape{b, s, g * d}));
        VEMRIX_TRY(const ArrayF32 v_new, prods[2].reshape(Shape{b, s, g * d}));
        v_view.slice_axis(1, p, t).assign(v_new);
        prods.clear();
    }
    const ArrayF32 k_rows = k_view.slice_axis(1, p, t);
    if (rope) VEMRIX_TRY_STATUS(rope->apply_in_place(q, k_new, h, g, position_offset));
    const bool fused_decode = s == 1 && decode_mask_fits(mask, t);
    if (!fused_decode) store_rows(k_rows, k_new);  // the fused step stores them itself

    if (s != 1) {
        // The prompt: causal attention row by row over the cache.
        VEMRIX_TRY(ArrayF32 ctx,
                   prompt_attention(q, k_view, v_view, mask, PromptAttentionHeads{h, g, scale}));
        q = ArrayF32{};
        VEMRIX_TRY(ArrayF32 out, checked_product(o_proj, ctx, h * d));
        return out.reshape(Shape{b, s, h * d});
    }

    VEMRIX_TRY(ArrayF32 q4, q.reshape(Shape{b, s, h, d}));
    const ArrayF32 qh = q4.permute({0, 2, 1, 3}).to_owned();  // [B, H, 1, D]
    const size_t n_rep = h / g;

    // Keys read in place as [B, KVH, D, T]; no copy, no repeated heads. With
    // the cache's position-minor keys the columns (positions) are adjacent.
    const ptrdiff_t kc = k_view.stride(2);
    const ArrayF32 kt = k_view.strided_view(
        0, Shape{b, g, d, t},
        Strides{k_view.stride(0), static_cast<ptrdiff_t>(d) * kc, kc, k_view.stride(1)});
    const ArrayF32 vt = v_view.strided_view(
        0, Shape{b, g, t, d},
        Strides{v_view.stride(0), static_cast<ptrdiff_t>(d), v_view.stride(1), 1});
    ArrayF32 context;  // [B, H, 1, D]
    if (fused_decode) {
        context = decode_attention_context(qh, kt, vt, k_new.as_standard_layout(), mask, scale, n_rep);
    } else {
        ArrayF32 scores = matmul_4d_rows(qh, kt, n_rep);
        scores.for_each([&](float& x) { x *= scale; });
        VEMRIX_TRY(ArrayF32 masked, apply_broadcast_mask(std::move(scores), *mask));
        softmax_last_axis(masked);
        context = matmul_4d_rows_t(masked, vt, n_rep);
    }
    VEMRIX_TRY(ArrayF32 ctx2,
               context.permute({0, 2, 1, 3}).to_owned().reshape(Shape{b * s, h * d}));
    VEMRIX_TRY(ArrayF32 out, checked_product(o_proj, ctx2, h * d));
    return out.reshape(Shape{b, s, h * d});
}

}  // namespace vemrix
