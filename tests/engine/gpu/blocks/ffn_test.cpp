// The GPU feed-forward blocks against plain double-precision references: the
// fused SwiGLU for every weight type and both entry points (including an
// input row longer than the single-row kernel's cache), the standard
// feed-forward under every activation, and the checks of both records.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/half.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/blocks/ffn_dispatch.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/gpu/kernels/quant_fixtures.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Pairs an uploaded weight with the floats it really stands for, so that rounding in the storage
// format does not count as an error of the kernel. The weight helper builds such pairs, the matmul
// helper computes the expected output from their values, and the closeness helper compares that
// with what the GPU returned. Forward tests record into a frame, stage the readback, finish the
// frame and only then read. The remaining tests feed wrong ranks, lengths or kinds and expect an
// InvariantError.
struct FfnTestWeight {
    GpuTensor tensor;
    std::vector<float> values;  // [n, k] as the kernel sees them
};

// For Q4_K the scale has no effect, and n * k must be a whole number of QK_K blocks, since the
// division drops a remainder. The other types draw from -scale to scale.
FfnTestWeight ffn_test_weight(const std::shared_ptr<WgpuContext>& ctx, DType dtype, size_t n,
                              size_t k, uint32_t seed, float scale = 1.0f) {
    FfnTestWeight w;
    if (dtype == DType::Q4_K) {
        auto blocks = gpu_test::random_q4k(n * k / QK_K, seed);
        // The reference uses the decoded blocks, because the random blocks have no float source to
        // compare with.
        w.values = gpu_test::dequantize_rows(blocks);
        w.tensor = value_or_fail(upload_linear_weight_q4k(ctx, blocks, n, k, "w"));
        return w;
    }
    auto v = gpu_test::random_floats(n * k, seed, -scale, scale);
    if (dtype == DType::BF16) {
        std::vector<uint16_t> bits(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // Converts to BF16 and back so the reference sees the stored value. BF16 keeps 7
            // fraction bits, so 1.01 becomes 1.0078125, an error far above the tolerance if the
            // original float were used.
            bits[i] = f32_to_bf16_bits(v[i]);
            v[i] = bf16_bits_to_f32(bits[i]);
        }
        w.tensor = value_or_fail(upload_linear_weight_bf16(ctx, bits, n, k, "w"));
    } else {
        w.tensor = value_or_fail(upload_linear_weight_f32(ctx, v, n, k, "w"));
    }
    w.values = std::move(v);
    return w;
}

// x [m, k] · wᵀ [n, k] in double.
std::vector<double> ffn_test_matmul(const std::vector<double>& x, const std::vector<float>& w,
                                    size_t m, size_t k, size_t n) {
    std::vector<double> y(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t t = 0; t < k; ++t) s += x[i * k + t] * w[j * k + t];
            y[i * n + j] = s;
        }
    return y;
}

// Measures errors against the largest expected magnitude, not element by element, so an output
// that cancels to nearly zero is not held to its own tiny size. With a largest value of 50 and tol
// 2e-5, 0.001 is allowed. The 1e-6 floor keeps the tolerance above zero for an all-zero reference.
// A failed ASSERT leaves this helper, not the calling test.
void ffn_test_expect_close(const std::vector<float>& got, const std::vector<double>& want,
                           double tol) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 1e-6;
    for (double v : want) scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * scale) << "at " << i;
}

// One run: m input rows of width k, hidden width n, and the entry point that the plan must choose
// for them.
struct SwiGLUCase {
    DType dtype;
    size_t m, k, n;
    GpuFusedSwiGLU::Entry entry;
};

TEST(GpuSwiGLUFFN, MatchesReferenceForEveryWeightTypeAndEntryPoint) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto kernels = value_or_fail(GpuFusedSwiGLU::create(ctx));
    const SwiGLUCase cases[] = {
        {DType::F32, 1, 40, 33, GpuFusedSwiGLU::GemvF32},
        {DType::F32, 1, 300, 257, GpuFusedSwiGLU::GemvF32},
        {DType::F32, 3, 40, 17, GpuFusedSwiGLU::BmmF32},
        // Longer than the single-row kernel's input cache: batched entry.
        {DType::F32, 1, 8200, 3, GpuFusedSwiGLU::BmmF32},
        {DType::BF16, 1, 34, 7, GpuFusedSwiGLU::GemvBf16},
        {DType::BF16, 1, 600, 5, GpuFusedSwiGLU::GemvBf16},
        {DType::BF16, 2, 34, 19, GpuFusedSwiGLU::BmmBf16},
        {DType::Q4_K, 1, 512, 6, GpuFusedSwiGLU::GemvQ4k},
        {DType::Q4_K, 1, 256, 4, GpuFusedSwiGLU::GemvQ4k},
        {DType::Q4_K, 3, 256, 5, GpuFusedSwiGLU::BmmQ4k},
    };
    // Increases with each tensor, so gate, up, down and input differ: the first case uses 11 to
    // 14, the second starts at 15.
    uint32_t seed = 11;
    for (const SwiGLUCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        // Checked apart from the output, since two correct entry points would give the same
        // numbers and hide a wrong choice.
        EXPECT_EQ(GpuFusedSwiGLU::plan(c.dtype, c.m, c.k, c.n).entry, c.entry);
        // A sum of 8200 terms with random signs is typically about 90 times one term; the factor
        // 0.05 brings that down to about 4.5, so the gate and up values stay moderate before they
        // are multiplied.
        const float wscale = c.k > 1000 ? 0.05f : 1.0f;
        auto gate = ffn_test_weight(ctx, c.dtype, c.n, c.k, seed++, wscale);
        auto up = ffn_test_weight(ctx, c.dtype, c.n, c.k, seed++, wscale);
        // Maps the hidden width back to k, so its shape is [k, n], the reverse of the other two.
        // It stays F32 for the BF16 and Q4_K cases too.
        auto down = ffn_test_weight(ctx, DType::F32, c.k, c.n, seed++);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        std::vector<double> xd(xv.begin(), xv.end());
        auto g = ffn_test_matmul(xd, gate.values, c.m, c.k, c.n);
        auto u = ffn_test_matmul(xd, up.values, c.m, c.k, c.n);
        std::vector<double> p(g.size());
        // The gate goes through SiLU, g / (1 + exp(-g)), and scales the up projection element by
        // element.
        for (size_t i = 0; i < p.size(); ++i) p[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        auto want = ffn_test_matmul(p, down.values, c.m, c.n, c.k);

        GpuSwiGLUFFN ffn(std::move(gate.tensor), std::move(up.tensor), std::move(down.tensor));
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {c.m, c.k}, "x"));
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({c.m, c.k});
        // The dispatch takes the general kernel and weight types. The kernels are copied because
        // later cases use them again; the weights are moved because each case builds its own.
        GpuFFNKernels ks = kernels;
        GpuFFN w = std::move(ffn);
        ASSERT_TRUE(gpu_ffn_forward(ks, res.encoder, w, x, y, res.pool).ok());
        auto staged = frame.stage_readback(y);
        ASSERT_TRUE(frame.finish().ok());
        ffn_test_expect_close(value_or_fail(staged.to_vector_f32()), want, 2e-5);
    }
}

TEST(GpuSwiGLUFFN, RankChecksStop) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto t2 = value_or_fail(GpuTensor::zeros(ctx, {4, 4}, DType::F32, "w"));
    auto t3 = value_or_fail(GpuTensor::zeros(ctx, {1, 4, 4}, DType::F32, "w"));
    // The 3D tensor takes each of the three places in turn, so a check missing for one weight
    // cannot hide behind another.
    EXPECT_THROW(GpuSwiGLUFFN(t3, t2, t2), InvariantError);
    EXPECT_THROW(GpuSwiGLUFFN(t2, t3, t2), InvariantError);
    EXPECT_THROW(GpuSwiGLUFFN(t2, t2, t3), InvariantError);
    auto kernels = value_or_fail(GpuFusedSwiGLU::create(ctx));
    GpuSwiGLUFFN ffn(t2, t2, t2);
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    // The weights are valid here and the 3D input is at fault. Matching the text keeps an
    // InvariantError from some other check from passing the test.
    try {
        (void)GpuSwiGLUFFN::forward(kernels, res.encoder, ffn, t3, t3, res.pool);
        ADD_FAILURE() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_NE(std::string(e.what()).find("Input tensor for GpuSwiGLUFFN must be 2D"),
                  std::string::npos);
    }
    // The kinds of weights and kernels must agree.
    auto b1 = value_or_fail(GpuTensor::zeros(ctx, {4}, DType::F32, "b"));
    // Its shapes fit each other and the input is 2D, leaving the pairing of standard weights with
    // fused kernels as the reason to stop.
    GpuFFN standard = GpuFeedForward(t2, b1, t2, b1);
    GpuFFNKernels fused = kernels;
    try {
        (void)gpu_ffn_forward(fused, res.encoder, standard, t2, t2, res.pool);
        ADD_FAILURE() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_NE(std::string(e.what()).find("FFN type mismatch"), std::string::npos);
    }
    // The refused calls must leave the encoder usable, so the frame still finishes.
    EXPECT_TRUE(frame.finish().ok());
}

// Gelu is the exact form with erf and GeluNew the tanh approximation. They are close but distinct:
// at v = 1 they give about 0.8413 and 0.8412.
double ffn_test_act(Activation a, double v) {
    switch (a) {
        case Activation::Gelu:
            return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        case Activation::GeluNew:
            return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
        case Activation::Relu:
            return std::max(0.0, v);
        case Activation::Silu:
            return v / (1.0 + std::exp(-v));
        case Activation::Tanh:
            return std::tanh(v);
    }
    return 0;
}

TEST(GpuFeedForward, MatchesReferenceUnderEveryActivation) {
    VEMRIX_GPU_CONTEXT(ctx);
    // H = 6 (one vector step and two remainder steps in fc1); fc1 writes
    // 3 x 171 = 513 elements, one past a whole workgroup.
    const size_t b = 1, s = 3, h = 6, inter = 171;
    // Weights and inputs up to 2 in size let a sum of six products reach 24 either way, so the
    // activations are tried well away from zero too.
    auto w1 = gpu_test::random_floats(inter * h, 5, -2, 2);
    auto b1 = gpu_test::random_floats(inter, 6);
    auto w2 = gpu_test::random_floats(h * inter, 7, -0.2f, 0.2f);
    auto b2 = gpu_test::random_floats(h, 8);
    auto xv = gpu_test::random_floats(b * s * h, 9, -2, 2);
    std::vector<double> xd(xv.begin(), xv.end());
    // The first product does not depend on the activation, so it is computed once; the bias is
    // added inside the loop.
    auto pre = ffn_test_matmul(xd, w1, b * s, h, inter);
    std::vector<float> first_outputs;
    for (Activation act : {Activation::Gelu, Activation::GeluNew, Activation::Relu,
                           Activation::Silu, Activation::Tanh}) {
        SCOPED_TRACE(std::string(activation_name(act)));
        std::vector<double> mid(pre.size());
        // The rows lie one after another, so the remainder is the column: element 172 is row 1,
        // column 1 and takes b1[1].
        for (size_t i = 0; i < pre.size(); ++i) mid[i] = ffn_test_act(act, pre[i] + b1[i % inter]);
        auto want = ffn_test_matmul(mid, w2, b * s, inter, h);
        for (size_t i = 0; i < want.size(); ++i) want[i] += b2[i % h];

        GpuFFN ffn = GpuFeedForward(
            value_or_fail(GpuTensor::from_slice(ctx, w1, {inter, h}, "w1")),
            value_or_fail(GpuTensor::from_slice(ctx, b1, {inter}, "b1")),
            value_or_fail(GpuTensor::from_slice(ctx, w2, {h, inter}, "w2")),
            value_or_fail(GpuTensor::from_slice(ctx, b2, {h}, "b2")));
        // The activation is fixed when the pipelines are built, hence a new set for each pass of
        // the loop.
        GpuFFNKernels kernels = value_or_fail(GpuFeedForward::create_pipelines(ctx, act));
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {b, s, h}, "x"));
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({b, s, h});
        ASSERT_TRUE(gpu_ffn_forward(kernels, res.encoder, ffn, x, y, res.pool).ok());
        auto staged = frame.stage_readback(y);
        ASSERT_TRUE(frame.finish().ok());
        auto got = value_or_fail(staged.to_vector_f32());
        ffn_test_expect_close(got, want, 1e-5);
        if (act == Activation::Gelu) first_outputs = got;
        // Relies on Gelu coming before GeluNew in the list. In the other order first_outputs would
        // still be empty and the inequality would hold without testing anything.
        if (act == Activation::GeluNew) {
            EXPECT_NE(got, first_outputs);
        }
    }
}

TEST(GpuFeedForward, ConstructionChecksShapes) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto w = [&](std::vector<size_t> shape) {
        return value_or_fail(GpuTensor::zeros(ctx, std::move(shape), DType::F32, "t"));
    };
    // Returns the text of the refusal, or an empty string when the shapes are accepted. The
    // arguments are fc1 weight, fc1 bias, fc2 weight and fc2 bias.
    auto message = [&](GpuTensor a, GpuTensor b, GpuTensor c, GpuTensor d) -> std::string {
        try {
            GpuFeedForward f(std::move(a), std::move(b), std::move(c), std::move(d));
        } catch (const InvariantError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_NE(message(w({8}), w({8}), w({4, 8}), w({4})).find("fc1 weight must be 2d"),
              std::string::npos);
    EXPECT_NE(message(w({8, 4}), w({8, 1}), w({4, 8}), w({4})).find("fc1 bias must be 1d"),
              std::string::npos);
    // An fc1 weight of [8, 4] has 8 outputs and needs 8 biases; the message must name both the
    // expected 8 and the given 7.
    const std::string bias_len = message(w({8, 4}), w({7}), w({4, 8}), w({4}));
    EXPECT_NE(bias_len.find('8'), std::string::npos);
    EXPECT_NE(bias_len.find('7'), std::string::npos);
    // fc2 takes 9 inputs while fc1 gives 8. Some refusal is required here, whatever its wording.
    EXPECT_NE(message(w({8, 4}), w({8}), w({4, 9}), w({4})), "");
    // The matching set passes, which shows that the refusals above come from the one shape changed
    // in each.
    EXPECT_EQ(message(w({8, 4}), w({8}), w({4, 8}), w({4})), "");
}

}  // namespace
}  // namespace vemrix
