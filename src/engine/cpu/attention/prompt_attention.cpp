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
constexpr size_t kPromptAttentionRows = 16;

// Keys per block of a unit's keys and values.
constexpr size_t kAttentionKeyBlock = 64;

// Most bytes of score rows a unit holds at once (per thread).
constexpr size_t kScoreBytes = size_t{1} << 20;

// A visible maximum above this leaves every blocked key a weight of exactly 0.
constexpr float kPromptAttentionTailLimit = kMaskedScore + 1.0e3f;

// The first j < n whose mask value m[j * stride] is 0 (either sign), or n.
// Contiguous rows are scanned 64 values at a time without a branch per value.
size_t first_masked(const float* m, ptrdiff_t stride, size_t n) {
    if (stride == 0) return n > 0 && m[0] == 0.0f ? 0 : n;
    size_t j = 0;
    if (stride == 1)
        for (; j + 64 <= n; j += 64) {
            int any = 0;
            for (size_t i = 0; i < 64; ++i) any |= m[j + i] == 0.0f;
            if (any) break;
        }
    for (; j < n; ++j)
        if (m[static_cast<ptrdiff_t>(j) * stride] == 0.0f) return j;
    return n;
}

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
    // A unit's keys and values are taken kAttentionKeyBlock keys at a time,
    // copied into a contiguous block (the cache's rows lie a power of two
    // apart, so that read in place every row of a block would fall into the
    // same few cache sets) and used by every query row of the unit while they
    // stay in the first-level cache. Each score is still one in-order sum
    // over its key's values, and each context value the in-order sum over
    // the keys, continued block after block.
    const size_t lds_block = (lds + kAttentionKeyBlock - 1) / kAttentionKeyBlock * kAttentionKeyBlock;
    const size_t pass = std::clamp<size_t>(kScoreBytes / (rep * lds_block * sizeof(float)), 1, kPromptAttentionRows);
    matmul_split::for_each_unit(blocks * B * G, [&](size_t u) {
        const size_t blk = blocks - 1 - u / (B * G), b = (u % (B * G)) / G, g = u % G;
        const float* kb = kbase + b * kbatch + g * D * ldk;
        const float* vb = v_view.data() + static_cast<ptrdiff_t>(b) * v_view.stride(0) + g * D;
        // The unit's positions in passes of `pass` (fewer than the unit's
        // where their score rows would outgrow kScoreBytes).
        const size_t u0 = blk * kPromptAttentionRows, u1 = std::min(S, u0 + kPromptAttentionRows);
        for (size_t i0 = u0; i0 < u1; i0 += pass) {
            const size_t i1 = std::min(u1, i0 + pass), P = i1 - i0;
            // One score row per query position and query head of this key/value
            // head (position p's head r at row p rep + r), each row's length, and
            // the key and value blocks.
            thread_local std::vector<float> scores, key_block, value_block;
            thread_local std::vector<size_t> lengths;
            thread_local std::vector<char> uniform;
            if (scores.size() < P * rep * lds_block) scores.resize(P * rep * lds_block);
            if (key_block.size() < D * kAttentionKeyBlock) key_block.resize(D * kAttentionKeyBlock);
            if (value_block.size() < D * kAttentionKeyBlock) value_block.resize(D * kAttentionKeyBlock);
            if (lengths.size() < P * rep) lengths.resize(P * rep);
            if (uniform.size() < P) uniform.resize(P);
            const size_t ld = lds_block;
            auto row_of = [&](size_t p) { return b * S + i0 + p; };

            // Scores, over the keys up to the last position's padded edge.
            const size_t edge = (past + i1 + kAttentionKeyPad - 1) / kAttentionKeyPad * kAttentionKeyPad;
            for (size_t j0 = 0; j0 < edge; j0 += kAttentionKeyBlock) {
                const size_t jn = std::min(kAttentionKeyBlock, edge - j0);
                for (size_t c = 0; c < D; ++c) {
                    const float* src = kb + c * ldk + j0;
                    float* dst = key_block.data() + c * kAttentionKeyBlock;
                    for (size_t j = 0; j < jn; ++j) dst[j] = src[j];
                }
                for (size_t p = 0; p < P; ++p) {
                    const size_t visible = past + i0 + p + 1;
                    if (j0 >= visible) continue;
                    const float* qrow = qd + row_of(p) * H * D + g * rep * D;
                    attention_scores_rows(qrow, D, rep, key_block.data(), kAttentionKeyBlock, D,
                                          std::min(jn, visible - j0), heads.scale, scores.data() + p * rep * ld + j0, ld);
                }
            }

            // Masks and softmax, row by row.
            size_t longest = 0;
            for (size_t p = 0; p < P; ++p) {
                const size_t i = i0 + p, visible = past + i + 1;
                const float* mrow = nullptr;
                ptrdiff_t mstride = 0;
                if (mask) {
                    mrow = mask->data() + static_cast<ptrdiff_t>(m0 == 1 ? 0 : i) * mask->stride(0);
                    mstride = m1 == 1 ? 0 : mask->stride(1);
                }
                // The row's first blocked key, found once for the query heads
                // that share it.
                const size_t first = mrow ? first_masked(mrow, mstride, visible) : visible;
                bool all_visible = true;
                for (size_t r = 0; r < rep; ++r) {
                    float* sc = scores.data() + (p * rep + r) * ld;
                    for (size_t j = first; j < visible; ++j)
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
                    lengths[p * rep + r] = n;
                    longest = std::max(longest, n);
                }
                uniform[p] = all_visible ? 1 : 0;
            }

            // Context, block of keys after block of keys.
            for (size_t j0 = 0; j0 < longest; j0 += kAttentionKeyBlock) {
                const size_t jn = std::min(kAttentionKeyBlock, longest - j0);
                for (size_t j = 0; j < jn; ++j) {
                    const float* src = vb + (j0 + j) * ldv;
                    float* dst = value_block.data() + j * D;
                    for (size_t c = 0; c < D; ++c) dst[c] = src[c];
                }
                for (size_t p = 0; p < P; ++p) {
                    float* orow = od + row_of(p) * H * D + g * rep * D;
                    const float* prow = scores.data() + p * rep * ld;
                    if (uniform[p]) {
                        const size_t n = lengths[p * rep];
                        if (j0 < n)
                            attention_context_span(prow, ld, rep, j0, std::min(j0 + jn, n), value_block.data(), D, D, orow,
                                                   D, j0 == 0);
                        continue;
                    }
                    for (size_t r = 0; r < rep; ++r) {
                        const size_t n = lengths[p * rep + r];
                        if (j0 < n)
                            attention_context_span(prow + r * ld, ld, 1, j0, std::min(j0 + jn, n), value_block.data(), D, D,
                                                   orow + r * D, D, j0 == 0);
                    }
                }
            }
        }
    });
    return out;
}

}  // namespace vemrix
