// A Llama-style GPU decoder layer (RMSNorm, rotary grouped-query attention
// with the KV cache, SwiGLU) against a double-precision reference of the
// published layer: a three-token prefill and a cached one-token step must
// give the rows of one causal pass over all four tokens.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu/layers/prenorm_decoder_layer.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/linear_weights.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

using LayerTestRows = std::vector<double>;

// Reference linear layer in double: `x` holds m rows of k values and `w` holds n rows of k
// weights, output index first, so y[i][j] is the dot product of input row i and weight row j. This
// is the same {out, in} layout in which the weights are uploaded further down, so neither side
// needs a transpose.
LayerTestRows layer_test_project(const LayerTestRows& x, const std::vector<float>& w, size_t m,
                                 size_t k, size_t n) {
    LayerTestRows y(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t t = 0; t < k; ++t) s += x[i * k + t] * w[j * k + t];
            y[i * n + j] = s;
        }
    return y;
}

// Scales each row by 1 / sqrt(mean square + eps) and then by the gains `g`. `eps` sits inside the
// root, so an all-zero row gives zeros rather than a division by zero.
LayerTestRows layer_test_rms(const LayerTestRows& x, const std::vector<float>& g, size_t m,
                             size_t n, double eps) {
    LayerTestRows y(x.size());
    for (size_t i = 0; i < m; ++i) {
        double ss = 0;
        for (size_t j = 0; j < n; ++j) ss += x[i * n + j] * x[i * n + j];
        const double r = 1.0 / std::sqrt(ss / n + eps);
        for (size_t j = 0; j < n; ++j) y[i * n + j] = x[i * n + j] * r * g[j];
    }
    return y;
}

// Rows arrive token by token with the heads side by side, while `rotate_4d` takes {1, heads, t,
// d}, so the values are regrouped by head, rotated in place and put back. The rotation itself runs
// on floats; the reference is in double only outside this step.
LayerTestRows layer_test_rotate(const RoPE& rope, const LayerTestRows& rows, size_t t,
                                size_t heads, size_t d) {
    std::vector<float> hv(heads * t * d);
    // With heads = 2, t = 4 and d = 8, token 1 of head 1 starts at rows[1 * 16 + 8] = rows[24] and
    // moves to hv[(1 * 4 + 1) * 8] = hv[40]. The loop after the rotation uses the same two indices
    // the other way round.
    for (size_t i = 0; i < t; ++i)
        for (size_t h = 0; h < heads; ++h)
            for (size_t j = 0; j < d; ++j)
                hv[(h * t + i) * d + j] = static_cast<float>(rows[i * heads * d + h * d + j]);
    ArrayF32 a = ArrayF32::from_vector(Shape{1, heads, t, d}, hv);
    rope.rotate_4d(a, 0);
    LayerTestRows out(rows.size());
    for (size_t i = 0; i < t; ++i)
        for (size_t h = 0; h < heads; ++h)
            for (size_t j = 0; j < d; ++j)
                out[i * heads * d + h * d + j] = a.data()[(h * t + i) * d + j];
    return out;
}

// The same float vectors feed the reference and the uploaded tensors, so a difference can come
// only from the computation and not from the inputs.
TEST(GpuPreNormDecoderLayer, LlamaPrefillAndCachedStepMatchReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    const size_t heads = 2, kv = 1, d = 8, e = heads * d, inter = 24, total = 4, prefill = 3;
    const float eps = 1e-5f;
    RopeLoadParams rp;
    rp.head_dim = d;
    rp.max_position_embeddings = 16;
    // Both halves come from one load: `first` rotates the reference and `second` goes to the GPU
    // layer, so the two sides share their rotary parameters.
    auto tables = value_or_fail(load_rope_for_device(ctx, rp, true));
    auto wq = gpu_test::random_floats(e * e, 1), wk = gpu_test::random_floats(kv * d * e, 2),
         wv = gpu_test::random_floats(kv * d * e, 3), wo = gpu_test::random_floats(e * e, 4);
    auto wg = gpu_test::random_floats(inter * e, 5), wu = gpu_test::random_floats(inter * e, 6),
         wdn = gpu_test::random_floats(e * inter, 7);
    auto g1 = gpu_test::random_floats(e, 8, 0.5f, 1.5f), g2 = gpu_test::random_floats(e, 9, 0.5f, 1.5f);
    auto xv = gpu_test::random_floats(total * e, 10, -2, 2);

    // Reference.
    LayerTestRows x(xv.begin(), xv.end());
    auto xa = layer_test_rms(x, g1, total, e, eps);
    auto q = layer_test_rotate(*tables.first, layer_test_project(xa, wq, total, e, e), total,
                               heads, d);
    auto k = layer_test_rotate(*tables.first, layer_test_project(xa, wk, total, e, kv * d), total,
                               kv, d);
    auto v = layer_test_project(xa, wv, total, e, kv * d);
    LayerTestRows ctxv(total * e, 0.0);
    for (size_t h = 0; h < heads; ++h)
        for (size_t i = 0; i < total; ++i) {
            // heads / kv = 2 query heads share a key/value head, so h = 0 and h = 1 both give g =
            // 0.
            const size_t g = h / (heads / kv);
            // Row i gets scores for tokens 0 to i only, which makes the pass causal without a
            // mask. For that reason the first three rows also hold for a prefill that has not seen
            // the fourth token.
            std::vector<double> sc(i + 1);
            double mx = -1e300, sum = 0;
            for (size_t j = 0; j <= i; ++j) {
                double s = 0;
                for (size_t t = 0; t < d; ++t) s += q[i * e + h * d + t] * k[j * kv * d + g * d + t];
                mx = std::max(mx, sc[j] = s / std::sqrt(double(d)));
            }
            // Subtracting the maximum makes the largest term exp(0) = 1, so the exponentials
            // cannot overflow. `mx` must be final before this loop, which also stores each
            // exponential back into `sc`.
            for (double& s : sc) sum += (s = std::exp(s - mx));
            for (size_t j = 0; j <= i; ++j)
                for (size_t t = 0; t < d; ++t)
                    ctxv[i * e + h * d + t] += sc[j] / sum * v[j * kv * d + g * d + t];
        }
    auto att = layer_test_project(ctxv, wo, total, e, e);
    LayerTestRows hs(x.size());
    // The residual adds the input `x`, not its normalised form `xa`; the second residual likewise
    // adds `hs` and not `xf`.
    for (size_t i = 0; i < x.size(); ++i) hs[i] = x[i] + att[i];
    auto xf = layer_test_rms(hs, g2, total, e, eps);
    auto gg = layer_test_project(xf, wg, total, e, inter), uu = layer_test_project(xf, wu, total, e, inter);
    // SiLU of the gate, g / (1 + exp(-g)), times the other projection. `wg` and `wu` are therefore
    // not interchangeable, and the GPU side must receive them in the same roles.
    for (size_t i = 0; i < gg.size(); ++i) gg[i] = gg[i] / (1 + std::exp(-gg[i])) * uu[i];
    auto ff = layer_test_project(gg, wdn, total, inter, e);
    LayerTestRows want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = hs[i] + ff[i];

    auto up = [&](const std::vector<float>& vals, std::vector<size_t> shape) {
        return value_or_fail(GpuTensor::from_slice(ctx, vals, std::move(shape), "t"));
    };
    auto attention = value_or_fail(GpuAttention::create(
        up(wq, {e, e}), std::nullopt, up(wk, {kv * d, e}), std::nullopt, up(wv, {kv * d, e}),
        std::nullopt, up(wo, {e, e}), std::nullopt));
    GpuFFN ffn = GpuSwiGLUFFN(up(wg, {inter, e}), up(wu, {inter, e}), up(wdn, {e, inter}));
    auto layer = value_or_fail(GpuPreNormDecoderLayer::new_llama(
        ctx, e, heads, kv, std::move(attention), GpuRMSNorm(up(g1, {e})), std::move(ffn),
        GpuRMSNorm(up(g2, {e})), eps));
    auto cache = value_or_fail(GpuKVCache::create(ctx, 1, 1, kv, d, 8));
    auto run = [&](size_t first, size_t count) {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        std::vector<float> xs(xv.begin() + first * e, xv.begin() + (first + count) * e);
        // The mask spans the cached tokens as well as the new ones: the one-token step passes one
        // input row but 3 + 1 = 4 mask entries.
        auto mask = up(std::vector<float>(first + count, 1.0f), {1, first + count});
        auto out = value_or_fail(layer.forward_llama(res.encoder, up(xs, {1, count, e}), &mask, 0,
                                                     first, cache.get(), res.pool,
                                                     *tables.second));
        // The readback is staged while the frame is still open, and the values are fetched only
        // after `finish` has succeeded.
        auto staged = frame.stage_readback(out);
        EXPECT_TRUE(frame.finish().ok());
        // The test advances the cache length itself, by the tokens just run, so the step at
        // position 3 follows three recorded tokens.
        EXPECT_TRUE(cache->increment_len(count).ok());
        auto got = value_or_fail(staged.to_vector_f32());
        // Output row 0 corresponds to reference row `first`. The tolerance is absolute near zero
        // and relative for large values: 1e-4 for an expected 0, 1e-3 for an expected 9.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[first * e + i], 1e-4 * (1 + std::abs(want[first * e + i])))
                << "row " << first + i / e << " col " << i % e;
    };
    // The order matters: the single-token step supplies only row 3 and depends on the cache for
    // the keys and values of rows 0 to 2.
    run(0, prefill);
    run(prefill, 1);

    // A slot past the cache is an error value.
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    auto mask = up(std::vector<float>(1, 1.0f), {1, 1});
    // A plain one-token call; the argument under test is the 3 where the runs above pass 0.
    auto r = layer.forward_llama(res.encoder, up(std::vector<float>(xv.begin(), xv.begin() + e),
                                                 {1, 1, e}),
                                 &mask, 3, 0, cache.get(), res.pool, *tables.second);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("out of bounds"), std::string::npos);
}

}  // namespace
}  // namespace vemrix
