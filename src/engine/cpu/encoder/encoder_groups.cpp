// The encoder's layers over groups of whole sequences.
//
// A batch is cut into groups of sequences (a few hundred rows each: a
// group's scratch stays in the second-level cache between the steps of a
// layer). Layer after layer, the pool's tasks carry one group each through
// the layer, so that the layer's weights stay in the shared cache while every
// group meets them. The products run on the packed weights; attention packs
// each head's keys and values into panels and runs the same packed kernel for
// the scores and the context. Every step computes each row, or each
// sequence, on its own in a fixed order, so neither the grouping nor the
// thread count changes any value; a group's inner loops use the pool too when
// there are fewer groups than threads (a single text).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/encoder/transformer_encoder.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/matmul/packed_gemm.h"

namespace vemrix {

namespace {

// Rows a group aims at: enough for the packed products to reuse each block
// of weights many times, few enough for a group's scratch to stay in cache.
constexpr size_t kGroupRows = 128;
// Query rows of one attention tile (their scores over every key).
constexpr size_t kGroupAttentionRows = 64;
// Multiply-adds below which a piece of attention is not handed to another thread.
constexpr size_t kGroupAttentionTaskWork = 32768;

// Row stride of a scratch array of n columns: rows a multiple of 2 KiB apart
// would fall on the same few sets of the first-level cache when a register
// tile reads a dozen of them side by side, so such rows get a line of padding.
constexpr size_t group_row_stride(size_t n) { return n % 512 == 0 ? n + 16 : n; }

constexpr float kGroupNegInf = -std::numeric_limits<float>::infinity();

// One score row: scale, mask (exactly 0.0 drops the key), then the vector
// softmax; a row without any key left becomes zeros.
void group_softmax_row(float* row, size_t s, const float* mask_row, ptrdiff_t mask_stride,
                       float scale) {
    if (mask_stride == 1) {
        softmax_scaled_masked_inplace(std::span<float>(row, s), mask_row, scale);
        return;
    }
    bool any = false;
    for (size_t j = 0; j < s; ++j) {
        const bool keep = mask_row[static_cast<ptrdiff_t>(j) * mask_stride] != 0.0f;
        row[j] = keep ? row[j] * scale : kGroupNegInf;
        any = any || keep;
    }
    if (!any) {
        std::fill_n(row, s, 0.0f);
        return;
    }
    softmax_inplace(std::span<float>(row, s));
}

void group_add_rows(float* x, const float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace

// Scratch arrays of one group, kept between calls.
struct EncoderGroupScratch {
    ArrayF32 qkv, context, projected, intermediate, normed;

    void fit(size_t rows, size_t width, size_t inter) {
        auto grow = [](ArrayF32& a, size_t r, size_t c) {
            if (a.ndim() != 2 || a.dim(0) < r || a.dim(1) != c) a = ArrayF32::uninit({r, c});
        };
        grow(qkv, rows, 3 * width);
        grow(context, rows, width);
        grow(projected, rows, width);
        grow(intermediate, rows, group_row_stride(inter));
        grow(normed, rows, width);
    }
};

struct EncoderGroupScratchPool {
    std::mutex mu;
    std::vector<std::unique_ptr<EncoderGroupScratch>> free;

    std::unique_ptr<EncoderGroupScratch> take() {
        std::lock_guard lock(mu);
        if (free.empty()) return std::make_unique<EncoderGroupScratch>();
        auto s = std::move(free.back());
        free.pop_back();
        return s;
    }
    void give(std::unique_ptr<EncoderGroupScratch> s) {
        std::lock_guard lock(mu);
        free.push_back(std::move(s));
    }
};

std::shared_ptr<EncoderGroupScratchPool> CpuTransformerEncoder::make_group_scratch() {
    return std::make_shared<EncoderGroupScratchPool>();
}

bool CpuTransformerEncoder::runs_in_groups() const {
    if (rope || relative_position_bias || packed.size() != layers.size() || layers.empty())
        return false;
    const size_t w = hidden_size();
    for (size_t i = 0; i < layers.size(); ++i) {
        const EncoderLayer& l = layers[i];
        const EncoderPackedWeights& p = packed[i];
        const auto* ff = l.feed_forward.standard();
        if (!l.self_attn.qkv.is_fused() || ff == nullptr || !l.attn_norm.is_layer_norm() ||
            !l.ffn_norm.is_layer_norm())
            return false;
        if (p.qkv.rows() != 3 * w || p.qkv.cols() != w || p.out.rows() != w || p.out.cols() != w ||
            p.ffn.up.empty() || p.ffn.up.cols() != w || p.ffn.down.rows() != w ||
            p.ffn.down.cols() != p.ffn.up.rows())
            return false;
        if (l.self_attn.num_heads * l.self_attn.head_dim != w) return false;
    }
    return true;
}

Status CpuTransformerEncoder::forward_layers_grouped(const ArrayF32& hidden,
                                                     const ArrayF32& mask) const {
    if (hidden.ndim() != 3 || hidden.dim(2) != hidden_size() || !hidden.is_standard_layout())
        invariant_stop("grouped encoder input must be row-major [batch, seq, hidden]");
    if (mask.ndim() != 2 || mask.dim(0) != hidden.dim(0) || mask.dim(1) != hidden.dim(1))
        invariant_stop("attention mask does not match the hidden states");
    if (!runs_in_groups() || !group_scratch_) invariant_stop("this encoder does not run in groups");
    const size_t batch = hidden.dim(0), s = hidden.dim(1), w = hidden_size();
    if (batch == 0 || s == 0) return Status{};
    const size_t inter = packed.front().ffn.up.rows();
    for (const EncoderPackedWeights& p : packed)
        if (p.ffn.up.rows() != inter) invariant_stop("layers of different widths");

    // Sequences per group: about kGroupRows rows, but at least as many groups
    // as threads while there are sequences for them.
    const size_t threads = std::max<size_t>(1, pool::num_threads());
    size_t per_group = std::max<size_t>(1, kGroupRows / s);
    per_group = std::min(per_group, std::max<size_t>(1, batch / threads));
    const size_t groups = (batch + per_group - 1) / per_group;
    EncoderGroupScratchPool& scratch_pool = *group_scratch_;

    const float* mp = mask.data();
    const ptrdiff_t m0 = mask.stride(0), m1 = mask.stride(1);
    float* const hp = hidden.data();

    // Inner loops (products, attention) use the pool only when the groups
    // alone leave threads idle.
    const bool inner_pool = groups < threads;

    // Weights read in place: a product of few rows reads them as they lie;
    // for many rows each layer's are packed once, before its groups run (the
    // same values either way).
    const bool pack_layers = batch * s > PackedWeightsF32::kInPlaceRows;
    PanelStorage pack_store[4];
    PackedPanels layer_panels[4];
    auto product = [&](size_t which, const PackedWeightsF32& w, const float* a, size_t rows,
                       size_t lda, const PackedGemmEpilogue& ep, float* out, size_t ldo) {
        if (pack_layers)
            packed_gemm_f32(a, rows, lda, layer_panels[which], ep, out, ldo, inner_pool);
        else
            packed_gemm_f32(a, rows, lda, w, ep, out, ldo, inner_pool);
    };

    // One layer over one group.
    auto layer_of_group = [&](size_t li, size_t g, EncoderGroupScratch& scr) {
        const size_t b0 = g * per_group, nb = std::min(per_group, batch - b0), rows = nb * s;
        scr.fit(rows, w, inter);
        float* x = hp + b0 * s * w;
        const ArrayF32 x2 =
            hidden.reshape({batch * s, w}).value().slice_axis(0, b0 * s, b0 * s + rows);
        const ArrayF32 normed = scr.normed.slice_axis(0, 0, rows);
        float* qkv = scr.qkv.data();
        float* ctx = scr.context.data();
        float* proj = scr.projected.data();
        float* mid = scr.intermediate.data();

        const EncoderLayer& layer = layers[li];
        const EncoderPackedWeights& pw = packed[li];
        const EncoderSelfAttention& at = layer.self_attn;
        const auto& ff = *layer.feed_forward.standard();
        const LayerNorm& n1 = *layer.attn_norm.layer_norm();
        const LayerNorm& n2 = *layer.ffn_norm.layer_norm();
        const float* bias_of_qkv =
            at.qkv.fused()->qkv.bias ? at.qkv.fused()->qkv.bias->data() : nullptr;
        const float* bias_of_out = at.out_proj.bias ? at.out_proj.bias->data() : nullptr;

        const float* src = x;
        if (metadata.is_prenorm) {
            n1.forward_into(x2, normed);
            src = normed.data();
        }
        product(0, pw.qkv, src, rows, w, PackedGemmEpilogue{bias_of_qkv, std::nullopt}, qkv, 3 * w);

        // Attention, one (sequence, head) pair per unit.
        const size_t h = at.num_heads, d = at.head_dim;
        const size_t unit_work = 2 * s * s * d;
        auto attention_units = [&](size_t lo, size_t hi) {
            thread_local std::vector<float> keys, values, scores;
            keys.resize(packed_panels_size(s, d));
            values.resize(packed_panels_size(d, s));
            scores.resize(std::min(s, kGroupAttentionRows) * s);
            for (size_t u = lo; u < hi; ++u) {
                const size_t bl = u / h, hh = u % h;
                const float* q = qkv + bl * s * 3 * w + hh * d;
                const PackedPanels kp =
                    pack_panels_f32(q + w, s, d, static_cast<ptrdiff_t>(3 * w), 1, keys.data());
                const PackedPanels vp = pack_panels_f32(q + 2 * w, d, s, 1,
                                                        static_cast<ptrdiff_t>(3 * w), values.data());
                const float* mrow = mp + static_cast<ptrdiff_t>(b0 + bl) * m0;
                for (size_t t0 = 0; t0 < s; t0 += kGroupAttentionRows) {
                    const size_t r = std::min(kGroupAttentionRows, s - t0);
                    packed_gemm_f32(q + t0 * 3 * w, r, 3 * w, kp, PackedGemmEpilogue{},
                                    scores.data(), s, false);
                    for (size_t i = 0; i < r; ++i)
                        group_softmax_row(scores.data() + i * s, s, mrow, m1, at.scale);
                    packed_gemm_f32(scores.data(), r, s, vp, PackedGemmEpilogue{},
                                    ctx + (bl * s + t0) * w + hh * d, w, false);
                }
            }
        };
        if (inner_pool)
            pool::parallel_ranges(
                0, nb * h,
                std::max<size_t>(1, kGroupAttentionTaskWork / std::max<size_t>(1, unit_work)),
                attention_units);
        else
            attention_units(0, nb * h);

        product(1, pw.out, ctx, rows, w, PackedGemmEpilogue{bias_of_out, std::nullopt}, proj, w);
        group_add_rows(x, proj, rows * w);
        if (!metadata.is_prenorm) n1.forward_into(x2, x2);

        const float* src2 = x;
        if (metadata.is_prenorm) {
            n2.forward_into(x2, normed);
            src2 = normed.data();
        }
        const float* up_bias = ff.fc1.bias ? ff.fc1.bias->data() : nullptr;
        const float* down_bias = ff.fc2.bias ? ff.fc2.bias->data() : nullptr;
        const size_t ldm = group_row_stride(inter);
        product(2, pw.ffn.up, src2, rows, w, PackedGemmEpilogue{up_bias, ff.activation}, mid, ldm);
        product(3, pw.ffn.down, mid, rows, ldm, PackedGemmEpilogue{down_bias, std::nullopt}, proj, w);
        group_add_rows(x, proj, rows * w);
        if (!metadata.is_prenorm) n2.forward_into(x2, x2);
    };

    // Layer after layer, every group through one layer before the next: the
    // layer's weights stay in the shared cache while the groups meet them.
    for (size_t li = 0; li < layers.size(); ++li) {
        if (pack_layers) {
            const EncoderPackedWeights& pw = packed[li];
            const PackedWeightsF32* ws[4] = {&pw.qkv, &pw.out, &pw.ffn.up, &pw.ffn.down};
            for (size_t q = 0; q < 4; ++q) layer_panels[q] = pack_for_call(*ws[q], pack_store[q]);
        }
        pool::parallel_for(0, groups, [&](size_t g) {
            std::unique_ptr<EncoderGroupScratch> sc = scratch_pool.take();
            layer_of_group(li, g, *sc);
            scratch_pool.give(std::move(sc));
        });
    }
    return Status{};
}

Result<ArrayF32> CpuTransformerEncoder::run_layers(const ArrayF32& hidden,
                                                   const ArrayF32& mask) const {
    if (!runs_in_groups()) return CpuEncoder::run_layers(hidden, mask);
    VEMRIX_TRY_STATUS([&]() -> Status {
        if (hidden.ndim() != 3 || hidden.dim(2) != hidden_size())
            return make_error("hidden states must be [batch, seq, {}]", hidden_size());
        if (mask.ndim() != 2 || mask.dim(0) != hidden.dim(0) || mask.dim(1) != hidden.dim(1))
            return make_error("attention mask shape does not match hidden states [{}, {}]",
                              hidden.dim(0), hidden.dim(1));
        return Status{};
    }());
    ArrayF32 x = hidden.to_owned();
    const ArrayF32 m = mask.as_standard_layout();
    VEMRIX_TRY_STATUS(forward_layers_grouped(x, m));
    return x;
}

}  // namespace vemrix
