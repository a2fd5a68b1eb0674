/*
 * Scalar score and context sums, added in index order; the vector kernels fall back on them for
 * unsuitable vector widths and for value columns left over after whole vectors.
 */
#include "engine/cpu/attention/prompt_attention.h"

namespace vemrix::ref {

void attention_scores_rows(const float* q, size_t ldq, size_t rows, const float* kt, size_t ldk, size_t d, size_t n,
                           float scale, float* out, size_t ldo) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            // Component c of key j lies at c * ldk + j, so neighbouring keys are adjacent.
            for (size_t c = 0; c < d; ++c) s = s + q[r * ldq + c] * kt[c * ldk + j];
            out[r * ldo + j] = s * scale;
        }
}

void attention_context_rows(const float* p, size_t ldp, size_t rows, size_t n, const float* v, size_t ldv, size_t d,
                            float* out, size_t ldo) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < d; ++c) {
            float s = 0.0f;
            for (size_t j = 0; j < n; ++j) s = s + p[r * ldp + j] * v[j * ldv + c];
            out[r * ldo + c] = s;
        }
}

void attention_context_span(const float* p, size_t ldp, size_t rows, size_t j0, size_t j1, const float* v, size_t ldv,
                            size_t d, float* out, size_t ldo, bool first) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < d; ++c) {
            // Later spans resume from out, so they must follow in increasing key order to keep the
            // single-pass summation order.
            float s = first ? 0.0f : out[r * ldo + c];
            // p takes the absolute key, v counts from j0: with j0 = 8, key 9 reads v row 1.
            for (size_t j = j0; j < j1; ++j) s = s + p[r * ldp + j] * v[(j - j0) * ldv + c];
            out[r * ldo + c] = s;
        }
}

}  // namespace vemrix::ref
