// The GPU encoder layer against the CPU encoder layer on the same random
// weights: post-norm and pre-norm order, LayerNorm and RMSNorm, standard and
// gated (SwiGLU) feed-forwards, a padded batch; the kernels it builds for
// each kind of weights, and the mismatches it refuses.
#include "engine/gpu/encoder/gpu_encoder_layer.h"

#include <gtest/gtest.h>

#include "engine/cpu/encoder/encoder_layer.h"
#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::random_floats;
using gpu_test::value_or_fail;

// Each head is 16 / 4 = 4 wide. The feed-forward width of 24 differs from the hidden size, so a
// swapped up or down matrix does not fit.
constexpr size_t kLayerB = 2, kLayerS = 5, kLayerH = 16, kLayerHeads = 4, kLayerI = 24;

// One combination of layer order, norm and feed-forward, from which both devices' layers are
// built. The CPU layer uses activation for the standard feed-forward only; its gated one is fixed
// to Silu, and the gated cases name Silu so that the GPU gets the same.
struct LayerTestCase {
    const char* name;
    bool prenorm;
    bool rms;
    bool gated;
    Activation activation;
};

// Random weights of one layer, kept as arrays for both devices.
struct LayerTestWeights {
    // Square projection weights and their biases. Matrices are stored as output by input, so up is
    // {24, 16} and down is {16, 24}.
    ArrayF32 q, k, v, o, qb, kb, vb, ob;
    // gate is used by the gated feed-forward only, and up_b and down_b by the standard one only.
    ArrayF32 up, up_b, down, down_b, gate;
    // n1 belongs to the attention norm and n2 to the feed-forward norm. RMSNorm takes the weights
    // and leaves the biases out.
    ArrayF32 n1w, n1b, n2w, n2b;

    // Draws the full set whatever the case, so one object can build any kind of layer. Each of the
    // 17 arrays takes the next seed, so reordering the assignments changes the values. Callers
    // that want unrelated layers must space their seeds by at least 17.
    explicit LayerTestWeights(uint32_t seed) {
        auto mat = [&](size_t r, size_t c, float s) {
            auto v = random_floats(r * c, seed++, -s, s);
            return ArrayF32::from_vector({r, c}, v);
        };
        auto vec = [&](size_t n, float lo, float hi) {
            return ArrayF32::from_vector({n}, random_floats(n, seed++, lo, hi));
        };
        const float ws = 0.4f;
        q = mat(kLayerH, kLayerH, ws), k = mat(kLayerH, kLayerH, ws), v = mat(kLayerH, kLayerH, ws);
        o = mat(kLayerH, kLayerH, ws);
        qb = vec(kLayerH, -0.1f, 0.1f), kb = vec(kLayerH, -0.1f, 0.1f);
        vb = vec(kLayerH, -0.1f, 0.1f), ob = vec(kLayerH, -0.1f, 0.1f);
        up = mat(kLayerI, kLayerH, ws), down = mat(kLayerH, kLayerI, ws);
        gate = mat(kLayerI, kLayerH, ws);
        up_b = vec(kLayerI, -0.1f, 0.1f), down_b = vec(kLayerH, -0.1f, 0.1f);
        // Norm scales lie around 1, so the norms neither wipe out nor blow up the signal.
        n1w = vec(kLayerH, 0.8f, 1.2f), n1b = vec(kLayerH, -0.1f, 0.1f);
        n2w = vec(kLayerH, 0.8f, 1.2f), n2b = vec(kLayerH, -0.1f, 0.1f);
    }

    // Builds the reference layer. Each array is copied with to_owned(), because the same weights
    // are needed again for the GPU layer. The norm order is not part of this layer; it is passed
    // to forward() instead.
    EncoderLayer cpu(const LayerTestCase& c) const {
        auto lin = [](const ArrayF32& w, const ArrayF32* b) {
            return LinearLayer::new_f32(w.to_owned(),
                                        b ? std::optional<ArrayF32>(b->to_owned()) : std::nullopt);
        };
        EncoderSelfAttention attn = EncoderSelfAttention::create(
            kLayerH, kLayerHeads, lin(q, &qb), lin(k, &kb), lin(v, &vb), lin(o, &ob));
        // Optional so that either branch can construct its own kind in place; one of them always
        // fills it before it is moved out.
        std::optional<FeedForward> ffn;
        if (c.gated)
            ffn.emplace(SwiGluFeedForward{lin(gate, nullptr), lin(up, nullptr), lin(down, nullptr),
                                          Activation::Silu});
        else
            ffn.emplace(StandardFeedForward{lin(up, &up_b), lin(down, &down_b), c.activation});
        auto norm = [&](const ArrayF32& w, const ArrayF32& b) {
            return c.rms ? Normalization(RMSNorm(w.to_owned(), 1e-6f))
                         : Normalization(LayerNorm(w.to_owned(), b.to_owned(), 1e-6f));
        };
        return EncoderLayer{std::move(attn), std::move(*ffn), norm(n1w, n1b), norm(n2w, n2b)};
    }

    // Builds the GPU layer from the same arrays as cpu(). The plain road lets create() make the
    // kernels from the metadata. The fused road makes the kernels first and hands them to
    // with_kernels() along with the stacked biases. Upload failures go through value_or_fail,
    // while a refusal by the layer itself comes back in the Result.
    Result<GpuEncoderLayer> gpu(const std::shared_ptr<WgpuContext>& ctx, const LayerTestCase& c,
                                bool fused = false) const {
        auto up2 = [&](const ArrayF32& a) {
            return value_or_fail(GpuTensor::from_array_2d_f32(ctx, a));
        };
        auto up1 = [&](const ArrayF32& a) {
            return value_or_fail(GpuTensor::from_array_1d_f32(ctx, a));
        };
        GpuAttention attn = value_or_fail(GpuAttention::create(up2(q), up1(qb), up2(k), up1(kb),
                                                               up2(v), up1(vb), up2(o), up1(ob)));
        std::optional<GpuFFN> ffn;
        if (c.gated)
            ffn.emplace(GpuSwiGLUFFN(up2(gate), up2(up), up2(down)));
        else
            ffn.emplace(GpuFeedForward(up2(up), up1(up_b), up2(down), up1(down_b)));
        auto norm = [&](const ArrayF32& w, const ArrayF32& b) {
            return c.rms ? GpuNormalization(GpuRMSNorm(up1(w)))
                         : GpuNormalization(GpuLayerNorm(up1(w), up1(b)));
        };
        ModelMetadata md;
        md.hidden_size = kLayerH;
        md.num_attention_heads = kLayerHeads;
        md.num_kv_heads = kLayerHeads;
        // The GPU norms are built from weights alone, so the epsilon comes in here. It has to
        // equal the 1e-6f given to the CPU norms, or the two outputs drift apart.
        md.norm_eps = 1e-6f;
        md.use_rms_norm = c.rms;
        md.is_prenorm = c.prenorm;
        if (!fused)
            return GpuEncoderLayer::create(ctx, std::move(attn), norm(n1w, n1b), std::move(*ffn),
                                           norm(n2w, n2b), c.activation, md);
        auto kernels = value_or_fail(
            GpuEncoderLayerKernels::create(ctx, md, c.activation, c.gated, /*fused=*/true));
        // The fused kernels take the three input projection biases as one tensor of 3 * 16 = 48
        // floats, in the order q, k, v. The output bias is not part of it and stays with the
        // attention weights.
        std::vector<float> stacked = qb.to_vector();
        for (const ArrayF32* b : {&kb, &vb}) {
            const auto v = b->to_vector();
            stacked.insert(stacked.end(), v.begin(), v.end());
        }
        return GpuEncoderLayer::with_kernels(std::move(kernels), std::move(attn), norm(n1w, n1b),
                                             std::move(*ffn), norm(n2w, n2b),
                                             gpu_test::upload_f32(ctx, stacked, {3 * kLayerH}));
    }
};

// Runs one forward pass in a frame of its own and returns the output as floats. The prenorm flag
// picks the method called here, so it must agree with the case the layer was built from.
std::vector<float> layer_test_run(const std::shared_ptr<WgpuContext>& ctx,
                                  const GpuEncoderLayer& layer, bool prenorm,
                                  const std::vector<float>& x, const std::vector<float>& mask) {
    GpuTensor xg = gpu_test::upload_f32(ctx, x, {kLayerB, kLayerS, kLayerH});
    GpuTensor mg = gpu_test::upload_f32(ctx, mask, {kLayerB, kLayerS});
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    Result<GpuTensor> out = prenorm ? layer.forward_prenorm(res.encoder, xg, mg, res.pool)
                                    : layer.forward_postnorm(res.encoder, xg, mg, res.pool);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->shape(), (std::vector<size_t>{kLayerB, kLayerS, kLayerH}));
    // The readback is recorded before finish(), so the copy is submitted with the layer's work,
    // and the values are fetched afterwards.
    auto staged = frame.stage_readback(*out);
    EXPECT_TRUE(frame.finish().ok());
    return value_or_fail(staged.to_vector_f32());
}

// The tolerance is relative to the largest magnitude in want, not to each element: with a largest
// value of 2 and rel 1e-4, each element may be off by 2e-4. Values near zero are thus not held to
// an impossibly small bound. If want is all zeros, the match must be exact.
void layer_test_expect_close(const std::vector<float>& got, const std::vector<float>& want,
                             double rel) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (float w : want) scale = std::max(scale, std::abs(static_cast<double>(w)));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * scale) << "at " << i;
}

// The padding test picks entries 0 and 4 by index. Between them they cover both orders, both norms
// and both feed-forwards, so keep that in mind when reordering.
const LayerTestCase kLayerCases[] = {
    {"post-norm LayerNorm GELU", false, false, false, Activation::Gelu},
    {"pre-norm LayerNorm ReLU", true, false, false, Activation::Relu},
    {"post-norm RMSNorm GELU-new", false, true, false, Activation::GeluNew},
    {"post-norm LayerNorm SwiGLU", false, false, true, Activation::Silu},
    {"pre-norm RMSNorm SwiGLU", true, true, true, Activation::Silu},
};

// Both roads: the plain one (the shared attention and norm kernels) and the
// fused one (head split, masked softmax and residual steps in one pass each).
TEST(GpuEncoderLayer, MatchesTheCpuLayerForEveryOrderNormAndFeedForward) {
    VEMRIX_GPU_CONTEXT(ctx);
    // Row 1 ends in two padding positions.
    const std::vector<float> mask = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0};
    uint32_t seed = 100;
    for (bool fused : {false, true})
        for (const LayerTestCase& c : kLayerCases) {
            SCOPED_TRACE(std::string(c.name) + (fused ? " fused" : " plain"));
            const LayerTestWeights w(seed);
            // A step of 40 exceeds the 17 seeds that one set of weights uses, so no two rounds
            // share an array, and the input drawn next does not repeat one either.
            seed += 40;
            const auto x = random_floats(kLayerB * kLayerS * kLayerH, seed++);
            auto want = w.cpu(c).forward(ArrayF32::from_vector({kLayerB, kLayerS, kLayerH}, x),
                                         ArrayF32::from_vector({kLayerB, kLayerS}, mask), nullptr,
                                         c.prenorm, nullptr);
            ASSERT_TRUE(want.ok()) << want.error().to_string();
            auto layer = w.gpu(ctx, c, fused);
            ASSERT_TRUE(layer.ok()) << layer.error().to_string();
            // Makes sure the intended road was built; otherwise both rounds could pass on the same
            // kernels.
            EXPECT_EQ(layer->uses_fused_kernels(), fused);
            // Gated weights get the fused SwiGLU kernels, standard ones fc1/fc2;
            // the norm kernels follow the norms.
            EXPECT_EQ(std::holds_alternative<GpuFusedSwiGLU>(layer->kernels().ffn), c.gated);
            EXPECT_EQ(
                std::holds_alternative<GpuRMSNormKernel>(layer->kernels().attention_norm.variant()),
                c.rms);
            EXPECT_EQ(std::holds_alternative<GpuRMSNormKernel>(layer->kernels().ffn_norm.variant()),
                      c.rms);
            const auto got = layer_test_run(ctx, *layer, c.prenorm, x, mask);
            layer_test_expect_close(got, want->to_vector(), 1e-4);
        }
}

TEST(GpuEncoderLayer, PaddedKeysGetNoAttentionWeight) {
    VEMRIX_GPU_CONTEXT(ctx);
    // Row 0 is all real; row 1 has two real positions and three of padding.
    const std::vector<float> mask = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    for (bool fused : {false, true})
        for (const LayerTestCase& c : {kLayerCases[0], kLayerCases[4]}) {
            SCOPED_TRACE(std::string(c.name) + (fused ? " fused" : " plain"));
            const LayerTestWeights w(7);
            auto layer = value_or_fail(w.gpu(ctx, c, fused));
            // Not const, because the padded inputs are changed in place between the two runs.
            auto x = random_floats(kLayerB * kLayerS * kLayerH, 8);
            const auto first = layer_test_run(ctx, layer, c.prenorm, x, mask);
            // Change the padded positions of row 1: its real rows stay as they were.
            for (size_t s = 2; s < kLayerS; ++s)
                for (size_t h = 0; h < kLayerH; ++h) x[(kLayerS + s) * kLayerH + h] += 3.0f;
            const auto second = layer_test_run(ctx, layer, c.prenorm, x, mask);
            // The first (5 + 2) * 16 = 112 floats are row 0 and the two real positions of row 1.
            // They may move by rounding only, since a padded key with any real weight would carry
            // the +3 into them.
            for (size_t i = 0; i < (kLayerS + 2) * kLayerH; ++i)
                EXPECT_NEAR(first[i], second[i], 1e-5) << "at " << i;
            // The padded positions themselves still produce (changed) rows.
            bool changed = false;
            // The remaining 48 floats belong to the padding. If they did not change either, the
            // check above would prove nothing, as the new input might never have reached the
            // layer.
            for (size_t i = (kLayerS + 2) * kLayerH; i < first.size(); ++i)
                changed |= std::abs(first[i] - second[i]) > 1e-3;
            EXPECT_TRUE(changed);
        }
}

// Attention weights without biases, shared by both mismatch checks, so that a refusal there comes
// from the feed-forward or the norms.
GpuAttention layer_test_attention(const std::shared_ptr<WgpuContext>& ctx,
                                  const LayerTestWeights& w) {
    auto up2 = [&](const ArrayF32& a) {
        return value_or_fail(GpuTensor::from_array_2d_f32(ctx, a));
    };
    return value_or_fail(GpuAttention::create(up2(w.q), std::nullopt, up2(w.k), std::nullopt,
                                              up2(w.v), std::nullopt, up2(w.o), std::nullopt));
}

TEST(GpuEncoderLayer, KernelsOfAnotherKindThanTheWeightsAreRefused) {
    VEMRIX_GPU_CONTEXT(ctx);
    ModelMetadata md;
    md.hidden_size = kLayerH;
    md.num_attention_heads = kLayerHeads;
    md.norm_eps = 1e-6f;
    // One set of kernels serves both checks below, so it is passed on without being moved.
    auto standard = value_or_fail(GpuEncoderLayerKernels::create(ctx, md, Activation::Gelu, false));
    const LayerTestWeights w(3);
    // Gated weights with standard kernels.
    auto gated = value_or_fail(w.gpu(ctx, {"gated", false, false, true, Activation::Silu}));
    // The gated case keeps LayerNorm, so its norms fit these kernels and the feed-forward is the
    // one thing that differs.
    auto ffn_mismatch =
        GpuEncoderLayer::with_kernels(standard, layer_test_attention(ctx, w),
                                      gated.attention_norm(), gated.ffn(), gated.ffn_norm());
    ASSERT_FALSE(ffn_mismatch.ok());
    EXPECT_EQ(ffn_mismatch.error().to_string(), "FFN type mismatch");
    // RMSNorm weights with LayerNorm kernels.
    auto rms = value_or_fail(w.gpu(ctx, {"rms", false, true, false, Activation::Gelu}));
    // The reverse: the feed-forward is a standard one and fits, while the norms do not.
    auto norm_mismatch = GpuEncoderLayer::with_kernels(
        standard, layer_test_attention(ctx, w), rms.attention_norm(), rms.ffn(), rms.ffn_norm());
    ASSERT_FALSE(norm_mismatch.ok());
    EXPECT_EQ(norm_mismatch.error().to_string(), "Normalization type mismatch");
    // A head width in the configuration other than hidden / heads, and head
    // counts that do not tile the hidden size, are load errors.
    md.head_dim = 8;
    // The configured width of 8 contradicts 16 / 4 = 4.
    EXPECT_FALSE(GpuEncoderLayerKernels::create(ctx, md, Activation::Gelu, false).ok());
    // Put back to 0 so that the width of 8 is not what gets refused next. The fault is then the
    // head count, as 16 does not divide by 5.
    md.head_dim = 0;
    md.num_attention_heads = 5;
    EXPECT_FALSE(GpuEncoderLayerKernels::create(ctx, md, Activation::Gelu, false).ok());
}

}  // namespace
}  // namespace vemrix
