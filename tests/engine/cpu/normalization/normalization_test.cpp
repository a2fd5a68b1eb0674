/*
 * Checks layer and RMS normalization on the CPU against double-precision references, plain loops
 * and each other. Tests build random or constant arrays, run the allocating forward, and in
 * several cases run a buffer form on the same data folded to [rows, h]. Results are compared bit
 * for bit where both sides should perform the same arithmetic, and within a tolerance where
 * precision or the order of a sum differs. Random draws use a fixed seed per test, so a failure
 * repeats. Later tests cover zero sizes, short outputs and parameter lengths that do not fit,
 * where InvariantError is expected.
 */
#include "engine/cpu/normalization/normalization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/cpu/normalization/norm_kernels.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

ArrayF32 norm_random(const Shape& shape, std::mt19937& rng, float lo = -3.0f, float hi = 3.0f) {
    return testing::uniform_random_array(shape, rng, lo, hi);
}

// Double-precision references over one row.
std::vector<double> ref_layer_norm(const float* x, size_t h, const float* w, const float* b,
                                   double eps) {
    // The mean is finished before any deviation is squared, which takes two passes. The variance
    // divides by h, not h - 1: {1, 3} gives mean 2 and variance 1, and a single value gives
    // variance 0. An empty row would divide by zero, so h must be at least 1.
    double mean = 0;
    for (size_t i = 0; i < h; ++i) mean += x[i];
    mean /= static_cast<double>(h);
    double var = 0;
    for (size_t i = 0; i < h; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= static_cast<double>(h);
    // eps is added inside the root, so a constant row is divided by sqrt(eps) and not by zero.
    // Weight and bias apply only after that.
    const double inv = 1.0 / std::sqrt(var + eps);
    std::vector<double> y(h);
    for (size_t i = 0; i < h; ++i) y[i] = (x[i] - mean) * inv * w[i] + b[i];
    return y;
}

std::vector<double> ref_rms_norm(const float* x, size_t h, const float* w, double eps) {
    double ms = 0;
    // The cast makes the product double. Without it the square would be rounded to float before it
    // joined the sum.
    for (size_t i = 0; i < h; ++i) ms += static_cast<double>(x[i]) * x[i];
    ms /= static_cast<double>(h);
    const double r = std::sqrt(ms + eps);
    std::vector<double> y(h);
    for (size_t i = 0; i < h; ++i) y[i] = x[i] / r * w[i];
    return y;
}

// Treats all axes before the last as one row index, so element (b, s, i) of a [B, S, h] result is
// compared with want[b * S + s][i]. The bound is tol * (1 + |want|), absolute near zero and
// relative for large values: with tol 2e-5 and a wanted 4, a gap of 1e-4 passes.
void expect_close_rows(const ArrayF32& got, const std::vector<std::vector<double>>& want,
                       double tol) {
    const size_t h = got.dim(got.ndim() - 1);
    // The flat index r * h + i below is right only for contiguous row-major data.
    const ArrayF32 g = got.as_standard_layout();
    for (size_t r = 0; r < want.size(); ++r)
        for (size_t i = 0; i < h; ++i)
            ASSERT_NEAR(g.data()[r * h + i], want[r][i], tol * (1.0 + std::fabs(want[r][i])))
                << "row " << r << " col " << i;
}

// Stricter than comparing floats: 0.0f and -0.0f count as different, and equal NaN patterns count
// as equal. The shapes are compared first, so the byte count taken from one vector also fits the
// other.
bool norm_bit_equal(const ArrayF32& a, const ArrayF32& b) {
    if (!(a.shape() == b.shape())) return false;
    const auto va = a.to_vector(), vb = b.to_vector();
    return std::memcmp(va.data(), vb.data(), va.size() * sizeof(float)) == 0;
}

struct ShapeCase {
    size_t b, s, h;
};
// The odd lengths 7, 31 and 895 leave a remainder for a loop that handles an even number of
// elements at a time, while 64 and 384 divide into blocks evenly. A length of 1 has zero variance.
const ShapeCase kShapes[] = {{1, 1, 1},    {1, 3, 7},   {2, 5, 31},
                             {3, 17, 384}, {1, 9, 895}, {2, 33, 64}};

TEST(LayerNorm, MatchesDoubleReferenceOverRandomShapes) {
    std::mt19937 rng(7);
    for (const auto& c : kShapes) {
        const ArrayF32 x = norm_random({c.b, c.s, c.h}, rng);
        LayerNorm ln(norm_random({c.h}, rng), norm_random({c.h}, rng), 1e-5f);
        const ArrayF32 y = ln.forward(x);
        ASSERT_EQ(y.shape(), x.shape());
        std::vector<std::vector<double>> want;
        // Rows are found through the flat pointer: for {2, 5, 31} r runs from 0 to 9, and r = 5
        // starts the second batch at offset 155.
        for (size_t r = 0; r < c.b * c.s; ++r)
            want.push_back(
                ref_layer_norm(x.data() + r * c.h, c.h, ln.weight.data(), ln.bias.data(), 1e-5));
        expect_close_rows(y, want, 2e-5);

        // The two-pass buffer form is close to the same reference.
        ArrayF32 out = ArrayF32::zeros({c.b * c.s, c.h});
        ln.forward_2d_noalloc(x.reshape({c.b * c.s, c.h}).value(), out);
        expect_close_rows(out, want, 2e-5);
    }
}

TEST(RMSNorm, MatchesDoubleReferenceOverRandomShapes) {
    std::mt19937 rng(8);
    for (const auto& c : kShapes) {
        const ArrayF32 x = norm_random({c.b, c.s, c.h}, rng);
        RMSNorm n(norm_random({c.h}, rng), 1e-6f);
        const ArrayF32 y = n.forward(x);
        std::vector<std::vector<double>> want;
        for (size_t r = 0; r < c.b * c.s; ++r)
            want.push_back(ref_rms_norm(x.data() + r * c.h, c.h, n.weight.data(), 1e-6));
        // Ten times tighter than the layer norm bound. No mean is subtracted, and a sum of squares
        // has no terms that cancel.
        expect_close_rows(y, want, 2e-6);
    }
}

TEST(NormKernels, VectorFormsEqualPlainLoops) {
    std::mt19937 rng(9);
    // 33 and 4097 are one more than a power of two, so a loop over full blocks has one element
    // left to finish. Row counts such as 3, 21 and 53 do the same for rows handled in groups.
    for (size_t h : {1u, 5u, 16u, 33u, 384u, 4097u}) {
        for (size_t rows : {1u, 3u, 8u, 21u, 53u, 64u}) {
            const ArrayF32 x = norm_random({rows, h}, rng);
            std::vector<float> q1(rows), q2(rows);
            norm_kernels::welford_q(x.data(), h, rows, h, q1.data());
            norm_kernels::plain::welford_q(x.data(), h, rows, h, q2.data());
            // The Welford update is the same sequential arithmetic per row.
            ASSERT_EQ(0, std::memcmp(q1.data(), q2.data(), rows * sizeof(float)))
                << h << "x" << rows;
        }
        const ArrayF32 x = norm_random({h}, rng), w = norm_random({h}, rng),
                       b = norm_random({h}, rng);
        std::vector<float> o1(h), o2(h);
        norm_kernels::layer_norm_row(x.data(), h, 0.25f, 1.5f, w.data(), b.data(), o1.data());
        norm_kernels::plain::layer_norm_row(x.data(), h, 0.25f, 1.5f, w.data(), b.data(),
                                            o2.data());
        // Each output element depends on its own x, w and b and on the shared scalars, so handling
        // several at once reorders no sum and equality can be exact.
        EXPECT_EQ(o1, o2);
        norm_kernels::rms_norm_row(x.data(), h, 1.7f, w.data(), o1.data());
        norm_kernels::plain::rms_norm_row(x.data(), h, 1.7f, w.data(), o2.data());
        EXPECT_EQ(o1, o2);
        const float s1 = norm_kernels::sum(x.data(), h), s2 = norm_kernels::plain::sum(x.data(), h);
        // Adding in another order changes how a float sum rounds, so only closeness is required.
        // The bound grows with the number of terms: 4097 elements allow about 0.041.
        EXPECT_NEAR(s1, s2, 1e-5 * h);
    }
}

TEST(Normalization, IntoBufferFormsEqualAllocatingForms) {
    std::mt19937 rng(10);
    const size_t b = 2, s = 13, h = 96;
    const ArrayF32 x = norm_random({b, s, h}, rng);
    const Normalization norms[] = {LayerNorm(norm_random({h}, rng), norm_random({h}, rng), 1e-5f),
                                   RMSNorm(norm_random({h}, rng), 1e-6f)};
    for (const auto& n : norms) {
        const ArrayF32 want = n.forward(x).reshape({b * s, h}).value();
        // The output has 29 rows for 26 input rows. The fill of 42 makes a write into the three
        // spare rows visible.
        ArrayF32 out = ArrayF32::full({b * s + 3, h}, 42.0f);
        n.forward_into(x.reshape({b * s, h}).value(), out);
        EXPECT_TRUE(norm_bit_equal(out.slice_axis(0, 0, b * s), want));
        EXPECT_EQ(out(b * s, 0), 42.0f);  // rows past the input are untouched
    }
}

TEST(Normalization, StridedInputGivesTheValuesOfItsContiguousCopy) {
    std::mt19937 rng(11);
    const ArrayF32 base = norm_random({40, 3, 2}, rng);
    // Features now run along the first axis of base, so neighbours within a row lie 6 floats apart
    // (3 * 2). Code that read the row as contiguous would pick up values of other rows.
    const ArrayF32 x = base.permute({2, 1, 0});  // [2, 3, 40], strided
    ASSERT_FALSE(x.is_standard_layout());
    const LayerNorm ln(norm_random({40}, rng), norm_random({40}, rng), 1e-5f);
    const RMSNorm rn(norm_random({40}, rng), 1e-5f);
    const ArrayF32 copy = x.to_owned();
    EXPECT_TRUE(norm_bit_equal(ln.forward(x), ln.forward(copy)));
    EXPECT_TRUE(norm_bit_equal(rn.forward(x), rn.forward(copy)));
    EXPECT_TRUE(ln.forward(x).is_standard_layout());
}

// 37 twos add up to 74 and 74 / 37 is 2, both without rounding, so each deviation is exactly zero.
// Zero times any finite weight plus the bias is the bias itself, which is why the comparison needs
// no tolerance.
TEST(LayerNorm, ConstantRowGivesExactlyTheBias) {
    const size_t h = 37;
    const ArrayF32 x = ArrayF32::full({1, 2, h}, 2.0f);
    std::mt19937 rng(12);
    const LayerNorm ln(norm_random({h}, rng), norm_random({h}, rng), 1e-5f);
    const ArrayF32 y = ln.forward(x);
    ArrayF32 y2 = ArrayF32::zeros({2, h});
    ln.forward_2d_noalloc(x.reshape({2, h}).value(), y2);
    for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < h; ++i) {
            EXPECT_EQ(y(0, r, i), ln.bias(i));
            EXPECT_EQ(y2(r, i), ln.bias(i));
        }
}

TEST(Normalization, SingleFeatureRows) {
    const ArrayF32 x = ArrayF32::from_vector({1, 3, 1}, {3.0f, -0.5f, 0.0f});
    const LayerNorm ln(ArrayF32::full({1}, 2.0f), ArrayF32::full({1}, 0.75f), 1e-5f);
    const ArrayF32 y = ln.forward(x);
    // With one feature the mean is the value itself, so the result is the bias whatever the input
    // and the weight are.
    for (size_t s = 0; s < 3; ++s) EXPECT_EQ(y(0, s, 0), 0.75f);
    const RMSNorm rn(ArrayF32::full({1}, 1.5f), 1e-6f);
    const ArrayF32 z = rn.forward(x);
    for (size_t s = 0; s < 3; ++s) {
        const float v = x(0, s, 0);
        // The expectation divides first and scales second, in float, because another order could
        // round differently and fail the exact comparison. For v = 0 it is 0 / 0.001 * 1.5 = 0.
        EXPECT_EQ(z(0, s, 0), (v / std::sqrt(v * v + 1e-6f)) * 1.5f);
    }
}

TEST(RMSNorm, ZeroRowStaysZero) {
    const RMSNorm rn(ArrayF32::full({8}, 3.0f), 1e-6f);
    const ArrayF32 y = rn.forward(ArrayF32::zeros({1, 1, 8}));
    // eps keeps the divisor at sqrt(1e-6) = 0.001, so a zero row gives 0 and not NaN.
    for (float v : y.to_vector()) EXPECT_EQ(v, 0.0f);
}

TEST(LayerNorm, EpsDominatesTinyVariance) {
    const LayerNorm ln(ArrayF32::full({2}, 1.0f), ArrayF32::zeros({2}), 1e-5f);
    const ArrayF32 x = ArrayF32::from_vector({1, 1, 2}, {1e-4f, -1e-4f});
    const ArrayF32 y = ln.forward(x);
    // The mean is 0 and the variance 1e-8, a thousandth of eps. The factor is therefore about 316
    // and the outputs about 0.0316 and -0.0316. Without eps they would be 1 and -1.
    const double inv = 1.0 / std::sqrt(1e-8 + 1e-5);
    EXPECT_NEAR(y(0, 0, 0), 1e-4 * inv, 1e-6);
    EXPECT_NEAR(y(0, 0, 1), -1e-4 * inv, 1e-6);
}

TEST(LayerNorm, BufferFormEdgeCases) {
    const LayerNorm ln(ArrayF32::full({4}, 1.0f), ArrayF32::zeros({4}), 1e-5f);
    // Zero input rows: nothing written.
    ArrayF32 out = ArrayF32::full({3, 4}, 9.0f);
    ln.forward_2d_noalloc(ArrayF32::zeros({0, 4}), out);
    for (float v : out.to_vector()) EXPECT_EQ(v, 9.0f);
    // Ten output rows, four input rows: only the first four change.
    ArrayF32 big = ArrayF32::full({10, 4}, 9.0f);
    ln.forward_2d_noalloc(ArrayF32::from_vector({4, 4}, std::vector<float>(16, 1.0f)), big);
    // A constant row normalizes to 0 with this zero bias, so 0 marks a written row and 9 an
    // untouched one.
    for (size_t r = 0; r < 10; ++r)
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(big(r, j), r < 4 ? 0.0f : 9.0f);
    // H = 0 writes nothing but still needs the rows.
    const LayerNorm empty(ArrayF32::zeros({0}), ArrayF32::zeros({0}), 1e-5f);
    ArrayF32 none = ArrayF32::zeros({2, 0});
    empty.forward_2d_noalloc(ArrayF32::zeros({2, 0}), none);
    EXPECT_THROW(empty.forward_2d_noalloc(ArrayF32::zeros({3, 0}), none), InvariantError);
    // Too few output rows stops.
    ArrayF32 small = ArrayF32::zeros({2, 4});
    EXPECT_THROW(ln.forward_2d_noalloc(ArrayF32::zeros({3, 4}), small), InvariantError);
}

TEST(Normalization, BrokenPreconditionsStop) {
    // The shapes in this call fit, so the exception comes from the kind of norm alone: the buffer
    // form used here has no RMS variant.
    const Normalization rms = RMSNorm(ArrayF32::full({4}, 1.0f), 1e-6f);
    ArrayF32 out = ArrayF32::zeros({1, 4});
    try {
        rms.forward_2d_noalloc(ArrayF32::zeros({1, 4}), out);
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "RMSNorm does not support noalloc 2D forward");
    }
    const LayerNorm ln(ArrayF32::full({4}, 1.0f), ArrayF32::zeros({4}), 1e-5f);
    EXPECT_THROW(ln.forward(ArrayF32::zeros({1, 1, 0})), InvariantError);
    EXPECT_THROW(ln.forward(ArrayF32::zeros({1, 1, 5})), InvariantError);  // weight length 4
    const RMSNorm rn(ArrayF32::full({3}, 1.0f), 1e-6f);
    // Three weights fit neither 4 nor 0 features. The call has to stop before the weights are
    // indexed by feature.
    EXPECT_THROW(rn.forward(ArrayF32::zeros({1, 2, 4})), InvariantError);
    EXPECT_THROW(rn.forward(ArrayF32::zeros({1, 2, 0})), InvariantError);
}

TEST(Normalization, LengthOneParametersBroadcast) {
    std::mt19937 rng(13);
    const ArrayF32 x = norm_random({1, 2, 9}, rng);
    // Length 1 differs from the 9 features too, yet it is accepted and applied to each feature,
    // unlike the lengths 3 and 4 in the test above.
    const LayerNorm one(ArrayF32::full({1}, 1.5f), ArrayF32::full({1}, 0.5f), 1e-5f);
    const LayerNorm full(ArrayF32::full({9}, 1.5f), ArrayF32::full({9}, 0.5f), 1e-5f);
    EXPECT_TRUE(norm_bit_equal(one.forward(x), full.forward(x)));
}

}  // namespace
}  // namespace vemrix
