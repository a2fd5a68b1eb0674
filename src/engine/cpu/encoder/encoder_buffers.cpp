/*
 * Allocates the working arrays that the allocation-free encoder pass reuses, and records the sizes
 * they were made for. Attention later compares those sizes with its input and takes array strides
 * from here, so sizes and arrays must stay in step.
 */
#include "engine/cpu/encoder/encoder_buffers.h"

#include <algorithm>

#include "engine/base/error.h"
#include "engine/base/pool.h"

namespace vemrix {

namespace {

// Zero-filled on the worker pool: a large set is first touched in parallel.
ArrayF32 zeros(const Shape& shape) {
    // The memory is uninitialised until the loop below has filled it, in pieces of 65536 floats.
    ArrayF32 a = ArrayF32::uninit(shape);
    float* p = a.data();
    pool::parallel_ranges(0, a.size(), size_t{1} << 16,
                          [&](size_t lo, size_t hi) { std::fill(p + lo, p + hi, 0.0f); });
    return a;
}

}  // namespace

EncoderBuffers EncoderBuffers::create(size_t batch, size_t seq, size_t hidden, size_t num_heads,
                                      size_t intermediate, bool use_fused_qkv) {
    if (num_heads == 0) invariant_stop("attempt to divide by zero");
    const size_t n = batch * seq;
    const size_t d = hidden / num_heads;
    EncoderBuffers b;
    b.q = zeros({n, hidden});
    b.k = zeros({n, hidden});
    b.v = zeros({n, hidden});
    // Left empty otherwise; a fused projection then refuses to run.
    if (use_fused_qkv) b.qkv_scratch = zeros({n, 3 * hidden});
    // Holds no elements yet: attention enlarges it when the scores route first runs, so tiled
    // calls never pay for it.
    b.scores = ArrayF32::zeros({0, num_heads, 0, 0});
    b.context = zeros({batch, num_heads, seq, d});
    b.attn_output = zeros({n, hidden});
    b.ffn_intermediate = zeros({n, intermediate});
    b.ffn_output = zeros({n, hidden});
    b.norm_output = zeros({n, hidden});
    b.context_merged = zeros({n, hidden});
    b.q_heads = zeros({batch, num_heads, seq, d});
    b.k_heads_t = zeros({batch, num_heads, d, seq});
    b.v_heads = zeros({batch, num_heads, seq, d});
    b.batch = batch;
    b.seq = seq;
    b.hidden = hidden;
    b.num_heads = num_heads;
    b.head_dim = d;
    b.intermediate = intermediate;
    b.use_fused_qkv = use_fused_qkv;
    return b;
}

}  // namespace vemrix
