#include "engine/cpu/attention/prompt_attention.h"

#include <algorithm>
#include <span>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/matmul/work_split.h"
#include "engine/cpu/attention/masks.h"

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
    if (D > 1 && v_view.stride(2) != 1) return shape_error_incompatible_layout();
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

    // Keys as [D, T] per (batch row, key/value head): kb[c * ldk + j]. Read in
    // place when the cache holds them position-minor with room for the score
    // kernel's reads up to T rounded up to kAttentionKeyPad; otherwise
    // transposed into a copy whose rows are padded with zeros.
    const size_t lds = (T + kAttentionKeyPad - 1) / kAttentionKeyPad * kAttentionKeyPad;
    const ptrdiff_t ks0 = k_view.stride(0), ks1 = k_view.stride(1), ks2 = k_view.stride(2);
    const bool in_place = ks1 == 1 && ks0 >= 0 && ks2 > 0 && static_cast<size_t>(ks2) >= lds &&
                          (B - 1) * static_cast<size_t>(ks0) + (G * D - 1) * static_cast<size_t>(ks2) + lds <=
                              k_view.buffer_room();
    std::vector<float> kt;
    const float* kbase = k_view.data();
    size_t ldk = static_cast<size_t>(ks2);
    size_t kbatch = static_cast<size_t>(ks0);
    if (!in_place) {
        ldk = lds;
        kbatch = G * D * ldk;
        kt.resize(B * kbatch);
        kbase = kt.data();
        pool::parallel_for(0, B * G, [&](size_t u) {
            const float* src = k_view.data() + static_cast<ptrdiff_t>(u / G) * ks0 +
                               static_cast<ptrdiff_t>((u % G) * D) * ks2;
            float* dst = kt.data() + u * D * ldk;
            for (size_t j = 0; j < T; ++j) {
                const float* row = src + static_cast<ptrdiff_t>(j) * ks1;
                for (size_t c = 0; c < D; ++c) dst[c * ldk + j] = row[static_cast<ptrdiff_t>(c) * ks2];
            }
            for (size_t c = 0; c < D; ++c) std::fill(dst + c * ldk + T, dst + (c + 1) * ldk, 0.0f);
        });
    }

    // Units: (block of query positions, batch row, key/value head), the
    // longest rows (last positions) handed out first.
    const size_t blocks = (S + kPromptAttentionRows - 1) / kPromptAttentionRows;
    const float* qd = qs.data();
    float* od = out.data();
    const size_t ldv = static_cast<size_t>(v_view.stride(1));
    matmul_split::for_each_unit(blocks * B * G, [&](size_t u) {
        const size_t blk = blocks - 1 - u / (B * G), b = (u % (B * G)) / G, g = u % G;
        const float* kb = kbase + b * kbatch + g * D * ldk;
        const float* vb = v_view.data() + static_cast<ptrdiff_t>(b) * v_view.stride(0) + g * D;
        // One score row per query head of this key/value head.
        thread_local std::vector<float> scores;
        thread_local std::vector<size_t> lengths;
        if (scores.size() < rep * lds) scores.resize(rep * lds);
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
            attention_scores_rows(qrow, D, rep, kb, ldk, D, visible, heads.scale, scores.data(), lds);
            bool all_visible = true;
            for (size_t r = 0; r < rep; ++r) {
                float* sc = scores.data() + r * lds;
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
                attention_context_rows(scores.data(), lds, rep, visible, vb, ldv, D, orow, D);
            } else {
                for (size_t r = 0; r < rep; ++r)
                    attention_context_rows(scores.data() + r * lds, lds, 1, lengths[r], vb, ldv, D, orow + r * D, D);
            }
        }
    });
    return out;
}

}  // namespace vemrix
