// Llama-style decoder attention on the GPU with a KV cache: a prefill of
// three tokens and a one-token decode step from the cache, with grouped-query
// heads and rotary positions, against a double-precision causal attention
// over all four tokens (rotation by the CPU tables, which the GPU rotary
// tests check against the CPU rotation).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/blocks/attention/decoder_attention.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Computes the expected attention output with plain CPU loops, then runs the same weights and
// input through GpuDecoderAttentionOps in two frames that share one cache. The projection helper
// takes weights stored as one row of k inputs per output and serves the query, key, value and
// final projections alike. Queries and keys are then rotated, while values go into the weighted
// sum unrotated. The prefill frame must finish before the decode frame, since the decode gets a
// single token as input and needs the earlier keys and values from the cache.
std::vector<double> dec_attn_test_project(const std::vector<double>& x,
                                          const std::vector<float>& w, size_t m, size_t k,
                                          size_t n) {
    std::vector<double> y(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t t = 0; t < k; ++t) s += x[i * k + t] * w[j * k + t];
            y[i * n + j] = s;
        }
    return y;
}

// [T, heads·D] rows → rotated by the CPU tables (positions 0..T-1).
std::vector<double> dec_attn_test_rotate(const RoPE& rope, const std::vector<double>& rows,
                                         size_t t, size_t heads, size_t d) {
    // The rotation works on [1, heads, T, D], so token and head swap places on the way in and back
    // on the way out. With 4 tokens, 4 heads and D = 8, token 1, head 2, element 3 moves from 1·32
    // + 2·8 + 3 = 51 to (2·4 + 1)·8 + 3 = 75.
    std::vector<float> hv(heads * t * d);
    for (size_t i = 0; i < t; ++i)
        for (size_t h = 0; h < heads; ++h)
            for (size_t j = 0; j < d; ++j)
                hv[(h * t + i) * d + j] = static_cast<float>(rows[i * heads * d + h * d + j]);
    ArrayF32 a = ArrayF32::from_vector(Shape{1, heads, t, d}, hv);
    // Rotates in place from position 0, so row 3 gets the angle of position 3, the position the
    // decode step passes later.
    rope.rotate_4d(a, 0);
    std::vector<double> out(rows.size());
    for (size_t i = 0; i < t; ++i)
        for (size_t h = 0; h < heads; ++h)
            for (size_t j = 0; j < d; ++j)
                out[i * heads * d + h * d + j] = a.data()[(h * t + i) * d + j];
    return out;
}

TEST(GpuDecoderAttention, PrefillThenCachedDecodeMatchesFullCausalAttention) {
    VEMRIX_GPU_CONTEXT(ctx);
    const size_t heads = 4, kv_heads = 2, d = 8, e = heads * d, total = 4, prefill = 3;
    RopeLoadParams rope_params;
    rope_params.head_dim = d;
    rope_params.max_position_embeddings = 16;
    auto tables = value_or_fail(load_rope_for_device(ctx, rope_params, true));
    // Distinct seeds keep the four matrices different, so mixing two of them up changes the
    // result. The key and value matrices have 16 rows against 32 for the query, because two
    // key/value heads serve four query heads.
    std::vector<float> w[4] = {gpu_test::random_floats(e * e, 1),
                               gpu_test::random_floats(kv_heads * d * e, 2),
                               gpu_test::random_floats(kv_heads * d * e, 3),
                               gpu_test::random_floats(e * e, 4)};
    auto xv = gpu_test::random_floats(total * e, 5);

    // Reference over all four tokens.
    std::vector<double> x(xv.begin(), xv.end());
    auto q = dec_attn_test_rotate(*tables.first, dec_attn_test_project(x, w[0], total, e, e),
                                  total, heads, d);
    auto k = dec_attn_test_rotate(
        *tables.first, dec_attn_test_project(x, w[1], total, e, kv_heads * d), total, kv_heads, d);
    auto v = dec_attn_test_project(x, w[2], total, e, kv_heads * d);
    std::vector<double> ctxv(total * e, 0.0);
    for (size_t h = 0; h < heads; ++h) {
        // Four query heads over two key/value heads make groups of two: heads 0 and 1 read group
        // 0, heads 2 and 3 read group 1.
        const size_t g = h / (heads / kv_heads);
        for (size_t i = 0; i < total; ++i) {
            // The causal rule lies in the loop bound: token i scores tokens 0..i, so token 0 sees
            // itself alone with weight 1.
            std::vector<double> sc(i + 1);
            double mx = -1e300, sum = 0;
            for (size_t j = 0; j <= i; ++j) {
                double s = 0;
                for (size_t t = 0; t < d; ++t)
                    s += q[i * e + h * d + t] * k[j * kv_heads * d + g * d + t];
                sc[j] = s / std::sqrt(static_cast<double>(d));
                mx = std::max(mx, sc[j]);
            }
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and
            // the sum is at least 1. The scores are overwritten here and divided by the sum below.
            for (double& s : sc) sum += (s = std::exp(s - mx));
            for (size_t j = 0; j <= i; ++j)
                for (size_t t = 0; t < d; ++t)
                    ctxv[i * e + h * d + t] += sc[j] / sum * v[j * kv_heads * d + g * d + t];
        }
    }
    auto want = dec_attn_test_project(ctxv, w[3], total, e, e);

    auto up = [&](const std::vector<float>& vals, std::vector<size_t> shape) {
        return value_or_fail(GpuTensor::from_slice(ctx, vals, std::move(shape), "t"));
    };
    auto weights = value_or_fail(GpuAttention::create(
        up(w[0], {e, e}), std::nullopt, up(w[1], {kv_heads * d, e}), std::nullopt,
        up(w[2], {kv_heads * d, e}), std::nullopt, up(w[3], {e, e}), std::nullopt));
    auto ops = value_or_fail(GpuDecoderAttentionOps::create(ctx, e, heads, kv_heads));
    auto cache = value_or_fail(GpuKVCache::create(ctx, 1, 1, kv_heads, d, 8));
    // `first` is the reference row that the output starts at. The tolerance is absolute near zero
    // and grows with the expected value.
    auto check_rows = [&](const std::vector<float>& got, size_t first) {
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[first * e + i], 1e-4 * (1 + std::abs(want[first * e + i])))
                << "row " << first + i / e << " col " << i % e;
    };
    {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        std::vector<float> xp(xv.begin(), xv.begin() + prefill * e);
        auto mask = up(std::vector<float>(prefill, 1.0f), {1, prefill});
        // The new keys and values go into the cache inside the attention.
        auto out = ops.forward(res.encoder, up(xp, {1, prefill, e}), weights, *tables.second, &mask,
                               &cache->k_cache(0), &cache->v_cache(0), 0, res.pool);
        auto staged = frame.stage_readback(out.output);
        ASSERT_TRUE(frame.finish().ok());
        check_rows(value_or_fail(staged.to_vector_f32()), 0);
        // Advances the length by the three tokens once their frame has finished, before the decode
        // uses the cache.
        ASSERT_TRUE(cache->increment_len(prefill).ok());
    }
    {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        std::vector<float> xd(xv.begin() + prefill * e, xv.end());
        // The mask spans the three cached tokens as well as the new one, so it is 4 wide although
        // the input holds one token.
        auto mask = up(std::vector<float>(total, 1.0f), {1, total});
        auto out = ops.forward(res.encoder, up(xd, {1, 1, e}), weights, *tables.second, &mask,
                               &cache->k_cache(0), &cache->v_cache(0), prefill, res.pool);
        auto staged = frame.stage_readback(out.output);
        ASSERT_TRUE(frame.finish().ok());
        // Row 3 of the reference mixes values from tokens 0..2, which this frame was not given as
        // input, so a match depends on what the prefill left in the cache.
        check_rows(value_or_fail(staged.to_vector_f32()), prefill);
    }
}

}  // namespace
}  // namespace vemrix
