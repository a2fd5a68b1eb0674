#include "engine/cpu/attention/prompt_attention.h"

#include <algorithm>
#include <span>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/ops/matmul/work_split.h"
#include "engine/utils/masks.h"

namespace vemrix {

namespace {

// Query positions per unit of pool work (all heads of one key/value head).
constexpr size_t kPromptAttentionRows = 8;

// A visible maximum above this leaves every blocked key a weight of exactly 0.
constexpr float kPromptAttentionTailLimit = kMaskedScore + 1.0e3f;

}  // namespace

Result<ArrayF32> prompt_attention(const ArrayF32& q, const ArrayF32& k_view, const ArrayF32& v_view,
                                  const ArrayF32* mask, const PromptAttentionHeads& heads) {
    const size_t H = heads.heads, G = heads.kv_heads;
    if (q.ndim() != 3 || H == 0 || G == 0 || H % G != 0 || q.dim(2) % H != 0)
        return shape_error_incompatible_shape();
    const size_t B = q.dim(0), S = q.dim(1), D = q.dim(2) / H;
    if (k_view.ndim() != 3 || k_view.shape() != v_view.shape() || k_view.dim(0) != B || k_view.dim(2) != G * D ||
        k_view.dim(1) < S)
        return shape_error_incompatible_shape();
    if (D > 1 && (k_view.stride(2) != 1 || v_view.stride(2) != 1)) return shape_error_incompatible_layout();
    const size_t T = k_view.dim(1), past = T - S, rep = H / G;
    size_t m0 = 1, m1 = 1;
    if (mask) {
        if (mask->ndim() == 2) m0 = mask->dim(0), m1 = mask->dim(1);
        if (mask->ndim() != 2 || (m0 != S && m0 != 1) || (m1 != T && m1 != 1))
            return make_error("attention mask of shape {} does not fit scores of shape {}",
                              shape_to_string(mask->shape()), shape_to_string(Shape{B, H, S, T}));
    }
    ArrayF32 out = ArrayF32::uninit(Shape{B * S, H * D});
    if (out.size() == 0) return out;
    const ArrayF32 qs = q.as_standard_layout();

    // Keys transposed per (batch row, key/value head): kt[c * ldk + j], the
    // rows padded with zeros to a multiple of kAttentionKeyPad.
    const size_t ldk = (T + kAttentionKeyPad - 1) / kAttentionKeyPad * kAttentionKeyPad;
    std::vector<float> kt(B * G * D * ldk);
    pool::parallel_for(0, B * G, [&](size_t u) {
        const float* src = k_view.data() + static_cast<ptrdiff_t>(u / G) * k_view.stride(0) + (u % G) * D;
        float* dst = kt.data() + u * D * ldk;
        for (size_t j = 0; j < T; ++j) {
            const float* row = src + static_cast<ptrdiff_t>(j) * k_view.stride(1);
            for (size_t c = 0; c < D; ++c) dst[c * ldk + j] = row[c];
        }
        for (size_t c = 0; c < D; ++c) std::fill(dst + c * ldk + T, dst + (c + 1) * ldk, 0.0f);
    });

    // Units: (block of query positions, batch row, key/value head), the
    // longest rows (last positions) handed out first.
    const size_t blocks = (S + kPromptAttentionRows - 1) / kPromptAttentionRows;
    const float* qd = qs.data();
    float* od = out.data();
    const size_t ldv = static_cast<size_t>(v_view.stride(1));
    matmul_split::for_each_unit(blocks * B * G, [&](size_t u) {
        const size_t blk = blocks - 1 - u / (B * G), b = (u % (B * G)) / G, g = u % G;
        const float* kb = kt.data() + (b * G + g) * D * ldk;
        const float* vb = v_view.data() + static_cast<ptrdiff_t>(b) * v_view.stride(0) + g * D;
        // One score row per query head of this key/value head.
        thread_local std::vector<float> scores;
        thread_local std::vector<size_t> lengths;
        if (scores.size() < rep * ldk) scores.resize(rep * ldk);
        if (lengths.size() < rep) lengths.resize(rep);
        const size_t i1 = std::min(S, (blk + 1) * kPromptAttentionRows);
        for (size_t i = blk * kPromptAttentionRows; i < i1; ++i) {
            const size_t visible = past + i + 1, row = b * S + i;
            const float* mrow = nullptr;
            ptrdiff_t mstride = 0;
            if (mask) {
                mrow = mask->data() + static_cast<ptrdiff_t>(m0 == 1 ? 0 : i) * mask->stride(0);
                mstride = m1 == 1 ? 0 : mask->stride(1);
            }
            const float* qrow = qd + row * H * D + g * rep * D;
            float* orow = od + row * H * D + g * rep * D;
            attention_scores_rows(qrow, D, rep, kb, ldk, D, visible, heads.scale, scores.data(), ldk);
            bool all_visible = true;
            for (size_t r = 0; r < rep; ++r) {
                float* sc = scores.data() + r * ldk;
                if (mrow)
                    for (size_t j = 0; j < visible; ++j)
                        if (mrow[static_cast<ptrdiff_t>(j) * mstride] == 0.0f) sc[j] = kMaskedScore;
                size_t n = visible;
                if (visible < T) {
                    bool weighs = false;  // some visible score leaves the blocked keys a weight of 0
                    for (size_t j = 0; j < visible && !weighs; ++j) weighs = sc[j] > kPromptAttentionTailLimit;
                    if (!weighs) {
                        // Every visible key masked: the blocked ones weigh as much.
                        for (size_t j = visible; j < T; ++j) sc[j] = kMaskedScore;
                        n = T;
                        all_visible = false;
                    }
                }
                softmax_inplace(std::span<float>(sc, n));
                lengths[r] = n;
            }
            if (all_visible) {
                attention_context_rows(scores.data(), ldk, rep, visible, vb, ldv, D, orow, D);
            } else {
                for (size_t r = 0; r < rep; ++r)
                    attention_context_rows(scores.data() + r * ldk, ldk, 1, lengths[r], vb, ldv, D, orow + r * D, D);
            }
        }
    });
    return out;
}

}  // namespace vemrix
