// GPU multi-head attention: encoder self-attention over a padded batch
// against a plain double-precision reference, the causal mask with a
// position offset, and the checks of the weights record.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/blocks/attention/attention.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// y [m, n] = x [m, k] · w [n, k]ᵀ + bias.
std::vector<double> attn_test_project(const std::vector<double>& x, const std::vector<float>& w,
                                      const std::vector<float>& bias, size_t m, size_t k,
                                      size_t n) {
    // Both matrices are flat and row-major, and a row of w belongs to one output: with k = 8, the
    // weight from input 3 to output 2 is w[2 * 8 + 3] = w[19]. bias must hold n values.
    std::vector<double> y(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            // Summing in double keeps the reference's rounding error well below the tolerance used
            // for the GPU's floats.
            double s = bias[j];
            for (size_t t = 0; t < k; ++t) s += x[i * k + t] * w[j * k + t];
            y[i * n + j] = s;
        }
    return y;
}

// The same index selects a weight and its bias.
struct AttnTestWeights {
    std::vector<float> w[4], b[4];  // q, k, v, o
};

TEST(GpuAttentionOps, SelfAttentionOverPaddedBatchMatchesReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    const size_t batch = 2, seq = 3, hidden = 8, heads = 2, d = hidden / heads;
    AttnTestWeights tw;
    // A separate seed for each array matters because all four weights are 8 x 8: a swapped pair
    // would pass any shape check and show only in the values.
    for (int p = 0; p < 4; ++p) {
        tw.w[p] = gpu_test::random_floats(hidden * hidden, 100 + p);
        tw.b[p] = gpu_test::random_floats(hidden, 200 + p);
    }
    auto xv = gpu_test::random_floats(batch * seq * hidden, 7);
    const std::vector<float> mask = {1, 1, 1, 1, 1, 0};  // second sequence: last token padding

    // Reference.
    std::vector<double> x(xv.begin(), xv.end());
    // The projections treat every token alike, so batch and sequence fold into 6 rows.
    const size_t rows = batch * seq;
    auto q = attn_test_project(x, tw.w[0], tw.b[0], rows, hidden, hidden);
    auto k = attn_test_project(x, tw.w[1], tw.b[1], rows, hidden, hidden);
    auto v = attn_test_project(x, tw.w[2], tw.b[2], rows, hidden, hidden);
    std::vector<double> ctxv(rows * hidden, 0.0);
    for (size_t bi = 0; bi < batch; ++bi)
        for (size_t h = 0; h < heads; ++h)
            for (size_t i = 0; i < seq; ++i) {
                // Scores of one query token against all keys of its own sequence, for one head.
                std::vector<double> sc(seq);
                double mx = -1e300;
                for (size_t j = 0; j < seq; ++j) {
                    double s = 0;
                    // Head h owns columns h * d to h * d + d - 1 of a row. For the last element,
                    // bi = 1, i = 2, h = 1, t = 3 gives (3 + 2) * 8 + 4 + 3 = 47 of 48.
                    for (size_t t = 0; t < d; ++t)
                        s += q[(bi * seq + i) * hidden + h * d + t] *
                             k[(bi * seq + j) * hidden + h * d + t];
                    s /= std::sqrt(static_cast<double>(d));
                    // The mask is looked up by key j, not by query i: the padded token is hidden
                    // from the others, yet its own output row is still computed and compared. Each
                    // sequence here keeps at least two keys, so mx is a real score and a masked
                    // key's exponential becomes exactly 0.
                    if (mask[bi * seq + j] == 0.0f) s = -1e300;
                    sc[j] = s;
                    mx = std::max(mx, s);
                }
                double sum = 0;
                // Subtracting the maximum makes the largest exponent 0, which rules out overflow.
                // The loop writes through the reference, so sc then holds unnormalised weights
                // that the next loop divides by sum.
                for (double& s : sc) sum += (s = std::exp(s - mx));
                for (size_t j = 0; j < seq; ++j)
                    for (size_t t = 0; t < d; ++t)
                        ctxv[(bi * seq + i) * hidden + h * d + t] +=
                            sc[j] / sum * v[(bi * seq + j) * hidden + h * d + t];
            }
    // The head slices already lie side by side in ctxv, so the output projection applies without a
    // reshape.
    auto want = attn_test_project(ctxv, tw.w[3], tw.b[3], rows, hidden, hidden);

    auto up = [&](const std::vector<float>& vals, std::vector<size_t> shape) {
        return value_or_fail(GpuTensor::from_slice(ctx, vals, std::move(shape), "t"));
    };
    // The arguments alternate weight and bias in the order q, k, v, o, matching indices 0 to 3.
    auto weights = value_or_fail(GpuAttention::create(
        up(tw.w[0], {hidden, hidden}), up(tw.b[0], {hidden}), up(tw.w[1], {hidden, hidden}),
        up(tw.b[1], {hidden}), up(tw.w[2], {hidden, hidden}), up(tw.b[2], {hidden}),
        up(tw.w[3], {hidden, hidden}), up(tw.b[3], {hidden})));
    // Equal head counts mean no key or value head is shared between query heads.
    auto ops = value_or_fail(GpuAttentionOps::create(ctx, hidden, heads, heads));
    EXPECT_EQ(ops.head_dim(), d);
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    auto hs = up(xv, {batch, seq, hidden});
    auto m = up(mask, {batch, seq});
    GpuTensor out = ops.self_attention(res.encoder, hs, weights, m, res.pool);
    ASSERT_EQ(out.shape(), (std::vector<size_t>{batch, seq, hidden}));
    // The readback is staged while the frame is still open, and its values are read only after
    // finish has succeeded.
    auto staged = frame.stage_readback(out);
    ASSERT_TRUE(frame.finish().ok());
    auto got = value_or_fail(staged.to_vector_f32());
    // The margin grows with the value: a wanted 3 allows 4e-4.
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
}

TEST(GpuAttentionOps, CausalMaskWithOffsetKeepsEarlierKeys) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto ops = value_or_fail(GpuAttentionOps::create(ctx, 4, 1, 1));
    // Scores [1, 1, 2, 5] all zero; offset 3: row 0 keeps keys 0..3, row 1 all five.
    auto scores = value_or_fail(GpuTensor::zeros(ctx, {1, 1, 2, 5}, DType::F32, "s"));
    // The padding mask keeps all five keys, so any zero in the result comes from the causal rule
    // alone.
    auto mask =
        value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>(5, 1.0f), {1, 5}, "m"));
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    // Works in place: scores itself is read back afterwards. Row i keeps keys up to i + 3; with
    // the offset ignored, row 0 would keep key 0 alone and give it weight 1.
    ops.mask_and_softmax(res.encoder, scores, &mask, true, 3);
    auto staged = frame.stage_readback(scores);
    ASSERT_TRUE(frame.finish().ok());
    auto got = value_or_fail(staged.to_vector_f32());
    // Equal scores share the weight evenly among the kept keys: 1/4 each for four keys, 1/5 each
    // for five. The second row starts at index 5.
    for (size_t j = 0; j < 5; ++j) {
        EXPECT_NEAR(got[j], j < 4 ? 0.25f : 0.0f, 1e-6) << j;
        EXPECT_NEAR(got[5 + j], 0.2f, 1e-6) << j;
    }
}

TEST(GpuAttention, WeightsRecordFillsMissingBiasesAndChecksShapes) {
    VEMRIX_GPU_CONTEXT(ctx);
    // Zeros suffice, as only shapes are examined here.
    auto z = [&](std::vector<size_t> shape) {
        return value_or_fail(GpuTensor::zeros(ctx, std::move(shape), DType::F32, "w"));
    };
    // Grouped-query shapes without biases: zero biases of each output size.
    auto a = value_or_fail(GpuAttention::create(z({8, 8}), std::nullopt, z({4, 8}), std::nullopt,
                                                z({4, 8}), std::nullopt, z({8, 8}), std::nullopt));
    // Weights are [output, input], so the [4, 8] K weight calls for a bias of 4 and the [8, 8]
    // output weight for one of 8.
    EXPECT_EQ(a.k_bias().shape(), std::vector<size_t>{4});
    EXPECT_EQ(a.o_bias().shape(), std::vector<size_t>{8});
    // Returns the text of the InvariantError, or an empty string if create throws nothing. The
    // searches below then find no match, so a missing check fails the test.
    auto message = [&](GpuTensor kw, std::optional<GpuTensor> qb) -> std::string {
        try {
            (void)GpuAttention::create(z({8, 8}), std::move(qb), std::move(kw), std::nullopt,
                                       z({4, 8}), std::nullopt, z({8, 8}), std::nullopt);
        } catch (const InvariantError& e) {
            return e.what();
        }
        return "";
    };
    // Input size 6 against the Q weight's 8, with everything else valid.
    EXPECT_NE(message(z({4, 6}), std::nullopt).find("K weight input dim must match Q weight"),
              std::string::npos);
    // The K weight is valid this time, leaving the Q bias of 7 against 8 outputs as the only
    // mismatch.
    EXPECT_NE(message(z({4, 8}), z({7})).find("Q weight output dim must match bias size"),
              std::string::npos);
    // The head size is a quotient by the head count, so zero heads must be refused.
    EXPECT_THROW((void)GpuAttentionOps::create(ctx, 8, 0, 0), InvariantError);
    // A hidden size that the heads do not divide is accepted and rounds down: 100 / 3 gives 33,
    // and the scale follows from 33, not from 33.3.
    auto ops = value_or_fail(GpuAttentionOps::create(ctx, 100, 3, 3));
    EXPECT_EQ(ops.head_dim(), 33u);
    EXPECT_FLOAT_EQ(ops.scale(), 1.0f / std::sqrt(33.0f));
}

}  // namespace
}  // namespace vemrix
