/*
 * Blocks attention scores by overwriting them with kMaskedScore, and builds 0/1 masks that follow
 * the same zero-blocks rule. The functions that take a mask first check both ranks, then how the
 * shapes fit, and then write row by row through mask_row, which steps by strides so that views and
 * broadcast columns need no copy. The causal rule needs no mask array and computes its first
 * blocked key directly. All of this must happen before the softmax.
 */
#include "engine/cpu/attention/masks.h"

#include "engine/base/pool.h"

namespace vemrix {
namespace {

// A wrong rank stops the operation even in the functions that return a Result, since dims and
// strides up to axis 3 are read right after.
void check_scores(const ArrayF32& scores, const char* what) {
    if (scores.ndim() != 4) invariant_stopf("{}: scores must be 4-D, got {} axes", what, scores.ndim());
}
void check_mask(const ArrayF32& mask, const char* what) {
    if (mask.ndim() != 2) invariant_stopf("{}: mask must be 2-D, got {} axes", what, mask.ndim());
}

// Overwrites score row [b, h, i, :] where mask row `mrow` is 0.0.
inline void mask_row(float* row, ptrdiff_t row_stride, const float* mrow, ptrdiff_t mask_stride, size_t k) {
    // Indices are made signed before the multiplication so a negative stride works; a mask stride
    // of 0 rereads one value for all k keys.
    for (size_t j = 0; j < k; ++j)
        if (mrow[static_cast<ptrdiff_t>(j) * mask_stride] == 0.0f) row[static_cast<ptrdiff_t>(j) * row_stride] = kMaskedScore;
}

float* row_ptr(const ArrayF32& s, size_t b, size_t h, size_t i) {
    return s.data() + static_cast<ptrdiff_t>(b) * s.stride(0) + static_cast<ptrdiff_t>(h) * s.stride(1) +
           static_cast<ptrdiff_t>(i) * s.stride(2);
}

}  // namespace

ArrayF32 apply_attention_mask(ArrayF32 scores, const ArrayF32& mask) {
    check_scores(scores, "apply_attention_mask");
    check_mask(mask, "apply_attention_mask");
    const size_t B = scores.dim(0), H = scores.dim(1), Q = scores.dim(2), K = scores.dim(3);
    if (mask.dim(1) != K) return scores;
    if (mask.dim(0) != B && mask.dim(0) != 1) return scores;
    if (scores.size() == 0) return scores;
    const bool broadcast = mask.dim(0) != B;  // one mask row for the whole batch
    const size_t rows = B * H * Q;
    // A range holds about 4096 scores: K = 512 gives 8 rows, while K above 4096 divides to 0 and
    // is raised to 1.
    pool::parallel_ranges(0, rows, std::max<size_t>(1, 4096 / std::max<size_t>(K, 1)), [&](size_t lo, size_t hi) {
        for (size_t r = lo; r < hi; ++r) {
            // With H = 2 and Q = 3, r = 10 gives i = 1, h = 1, b = 1. Each r names a different
            // score row, so ranges never write the same element.
            const size_t i = r % Q, h = (r / Q) % H, b = r / (Q * H);
            const float* mrow = mask.data() + static_cast<ptrdiff_t>(broadcast ? 0 : b) * mask.stride(0);
            mask_row(row_ptr(scores, b, h, i), scores.stride(3), mrow, mask.stride(1), K);
        }
    });
    return scores;
}

Result<ArrayF32> apply_broadcast_mask(ArrayF32 scores, const ArrayF32& mask) {
    check_scores(scores, "apply_broadcast_mask");
    check_mask(mask, "apply_broadcast_mask");
    const size_t B = scores.dim(0), H = scores.dim(1), Q = scores.dim(2), K = scores.dim(3);
    const size_t m0 = mask.dim(0), m1 = mask.dim(1);
    // Mask rows are matched to query positions here, not to the batch as in apply_attention_mask.
    if ((m0 != Q && m0 != 1) || (m1 != K && m1 != 1))
        return make_error("attention mask of shape {} does not fit scores of shape {}", shape_to_string(mask.shape()),
                          shape_to_string(scores.shape()));
    if (scores.size() == 0) return scores;
    // With a single column, one zero blocks a query's whole row.
    const ptrdiff_t col_stride = m1 == 1 ? 0 : mask.stride(1);
    const size_t rows = B * H * Q;
    pool::parallel_ranges(0, rows, std::max<size_t>(1, 4096 / std::max<size_t>(K, 1)), [&](size_t lo, size_t hi) {
        for (size_t r = lo; r < hi; ++r) {
            const size_t i = r % Q, h = (r / Q) % H, b = r / (Q * H);
            // Indexed by i alone, so every batch row and head shares the mask.
            const float* mrow = mask.data() + static_cast<ptrdiff_t>(m0 == 1 ? 0 : i) * mask.stride(0);
            mask_row(row_ptr(scores, b, h, i), scores.stride(3), mrow, col_stride, K);
        }
    });
    return scores;
}

Result<ArrayF32> apply_padding_mask(ArrayF32 scores, const ArrayF32& mask) {
    check_scores(scores, "apply_padding_mask");
    check_mask(mask, "apply_padding_mask");
    const size_t B = scores.dim(0), H = scores.dim(1), Q = scores.dim(2), K = scores.dim(3);
    if (mask.dim(1) != K || mask.dim(0) != B)
        return make_error("Padding mask shape {} does not match expected [{}, {}]", shape_to_string(mask.shape()), B,
                          K);
    // No check for empty scores is needed, as a zero dimension just leaves a loop without steps.
    for (size_t b = 0; b < B; ++b) {
        const float* mrow = mask.data() + static_cast<ptrdiff_t>(b) * mask.stride(0);
        for (size_t h = 0; h < H; ++h)
            for (size_t i = 0; i < Q; ++i) mask_row(row_ptr(scores, b, h, i), scores.stride(3), mrow, mask.stride(1), K);
    }
    return scores;
}

// Changes the caller's array in place. It writes the same value as the padding mask, so the two
// can be applied in either order.
void apply_causal_mask(ArrayF32& scores, size_t past_len) {
    check_scores(scores, "apply_causal_mask");
    const size_t B = scores.dim(0), H = scores.dim(1), Q = scores.dim(2), K = scores.dim(3);
    if (Q == 0 || K == 0) return;
    const ptrdiff_t sk = scores.stride(3);
    // The bound is tested as i + 1 > K - past_len so that i + past_len cannot overflow, and
    // past_len > K comes first because the subtraction would wrap. With K = 5 and past_len = 2,
    // query 0 blocks from key 3, while queries 2 and later block nothing.
    for (size_t b = 0; b < B; ++b)
        for (size_t h = 0; h < H; ++h)
            for (size_t i = 0; i < Q; ++i) {
                // Keys up to and including i + past_len stay visible.
                const size_t first_blocked = past_len > K || i + 1 > K - past_len ? K : i + past_len + 1;
                float* row = row_ptr(scores, b, h, i);
                for (size_t j = first_blocked; j < K; ++j) row[static_cast<ptrdiff_t>(j) * sk] = kMaskedScore;
            }
}

ArrayF32 create_causal_mask(size_t q_len, size_t total_len) {
    if (total_len < q_len)
        invariant_stopf("create_causal_mask: total_len ({}) cannot be less than q_len ({})", total_len, q_len);
    const size_t past = total_len - q_len;
    ArrayF32 m = ArrayF32::zeros({q_len, total_len});
    float* p = m.data();
    // For q_len = 2 and total_len = 5, past is 3: row 0 gets ones at keys 0 to 3, row 1 at 0 to 4.
    // The last index is total_len - 1, so a row never runs into the next.
    for (size_t i = 0; i < q_len; ++i)
        for (size_t j = 0; j <= past + i; ++j) p[i * total_len + j] = 1.0f;
    return m;
}

ArrayF32 ones_mask(size_t rows, size_t cols) { return ArrayF32::full({rows, cols}, 1.0f); }

}  // namespace vemrix
