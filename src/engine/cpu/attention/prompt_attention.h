// Causal attention of a prompt (several new positions at once) over a
// key/value cache, computed row by row without materialising the
// [batch, heads, queries, keys] score array.
//
// For query position i (cache position past + i) and query head h (reading
// key/value head h / (H / KVH)), the visible keys are j <= past + i. Each
// score is (sum over c of q[c] * k_j[c], in order c = 0 .. D-1, every product
// rounded to f32 first) * scale; a mask value equal to 0.0 overwrites it with
// kMaskedScore, and so do the causally blocked keys. The row then goes
// through softmax_inplace, and context value c is the sum over j in order of
// p[j] * v_j[c] (products rounded first, starting from 0). Keys past the
// causal edge are left out of the row whenever their weight is exactly 0 (the
// row holds a score above kMaskedScore); when every visible score is masked
// they stay in, so such a row is uniform over all keys, as with a full
// score array.
//
// Each output row is computed by one unit on one thread, so results do not
// depend on the thread count; the score and context sums keep one lane per
// key or per value, so they do not depend on the vector width either.
#pragma once

#include <cstddef>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"

namespace vemrix {

struct PromptAttentionHeads {
    size_t heads = 0;     // query heads H
    size_t kv_heads = 0;  // key/value heads KVH (H a multiple of it)
    float scale = 1.0f;
};

// q [B, S, H * D] (rotated queries), k and v cache views [B, T, KVH * D]
// (v with last stride 1; k in any layout, read in place when stored
// position-minor as CpuKVCache keeps it) already holding the S new positions
// at T - S .. T-1;
// mask: none, or [S or 1, T or 1] (anything else is the error "attention
// mask of shape [m0, m1] does not fit scores of shape [B, H, S, T]").
// Returns the context [B * S, H * D]. Runs on the pool.
Result<ArrayF32> prompt_attention(const ArrayF32& q, const ArrayF32& k_view, const ArrayF32& v_view,
                                  const ArrayF32* mask, const PromptAttentionHeads& heads);

// Row kernels (vector forms chosen at run time), for rows r < `rows`:
// scores: out[r * ldo + j] = (sum over c < d of q[r * ldq + c] * kt[c * ldk + j]) * scale
// for j < n. The vector forms read kt and write out up to n rounded up to a
// multiple of kAttentionKeyPad (scratch values there).
inline constexpr size_t kAttentionKeyPad = 16;
void attention_scores_rows(const float* q, size_t ldq, size_t rows, const float* kt, size_t ldk, size_t d, size_t n,
                           float scale, float* out, size_t ldo);
// context: out[r * ldo + c] = sum over j < n of p[r * ldp + j] * v[j * ldv + c], for c < d.
void attention_context_rows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d,
                            float* out, size_t ldo);

// The same sums over keys j0 <= j < j1 only, key j's values at
// v + (j - j0) * ldv, each continuing from out[r * ldo + c] (or from 0 when
// `first`): spans taken in increasing order give attention_context_rows'
// sums bit for bit.
void attention_context_span(const float* p, size_t ldp, size_t rows, size_t j0, size_t j1, const float* v, size_t ldv,
                            size_t d, float* out, size_t ldo, bool first);

namespace ref {
void attention_scores_rows(const float* q, size_t ldq, size_t rows, const float* kt, size_t ldk, size_t d, size_t n,
                           float scale, float* out, size_t ldo);
void attention_context_rows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d,
                            float* out, size_t ldo);
void attention_context_span(const float* p, size_t ldp, size_t rows, size_t j0, size_t j1, const float* v, size_t ldv,
                            size_t d, float* out, size_t ldo, bool first);
}  // namespace ref

// Target the dispatching row kernels use on this machine.
const char* prompt_attention_target();

}  // namespace vemrix
