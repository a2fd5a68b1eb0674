/*
 * Runs the standard, SwiGLU and legacy feed-forward layers on random input and compares them with
 * a double-precision model built from ref_linear and act. A typical test draws weights and input
 * through ffn_random, calls forward, then recomputes the expected output from the weights held by
 * the layer itself. ffn_expect_close allows for rounding where two routes may sum differently,
 * while ffn_bit_equal demands identical bytes where layout, threads or row grouping must not
 * matter. The other tests cover refusals: an error value for a strided SwiGLU input, and
 * InvariantError for shapes or layer kinds that do not fit.
 */
#include "engine/cpu/feedforward/feed_forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/base/pool.h"
#include "engine/tensor/widen.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

ArrayF32 ffn_random(const Shape& shape, std::mt19937& rng, float scale = 1.0f) {
    return testing::uniform_random_array(shape, rng, -scale, scale);
}

// Scalar reference for one activation, evaluated in double so its own rounding is negligible
// beside the f32 kernels. Gelu uses the exact erf form and GeluNew the tanh approximation, so the
// two must not be swapped.
double act(double x, Activation a) {
    switch (a) {
        case Activation::Gelu:
            return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        case Activation::Relu:
            return x > 0 ? x : 0;
        case Activation::Silu:
            return x / (1.0 + std::exp(-x));
        case Activation::Tanh:
            return std::tanh(x);
        case Activation::GeluNew:
            return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    }
    // Reached only for a value that no case above handles; x then passes through unchanged.
    return x;
}

// y[r][j] = Σ x[r][t]·w(j, t) (+ b[j]) over rows of x [rows, k], w [n, k].
std::vector<double> ref_linear(const std::vector<double>& x, size_t rows, const ArrayF32& w,
                               const std::optional<ArrayF32>& b, bool input_major = false) {
    // The flag swaps the roles of the two weight axes. With input_major set, a [7, 13] weight maps
    // k = 7 inputs to n = 13 outputs; without it the same shape would map 13 inputs to 7 outputs.
    const size_t n = input_major ? w.dim(1) : w.dim(0), k = input_major ? w.dim(0) : w.dim(1);
    std::vector<double> y(rows * n);
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < n; ++j) {
            // A missing bias and an empty one both count as zero. The size test has to come before
            // the read, because an empty array has no element j.
            double s = (b && b->size() > 0) ? (*b)(j) : 0.0;
            // x is flat and row-major, so element t of row r sits at r * k + t. The caller must
            // pass exactly rows * k values, since nothing here checks it.
            for (size_t t = 0; t < k; ++t) s += x[r * k + t] * (input_major ? w(t, j) : w(j, t));
            y[r * n + j] = s;
        }
    return y;
}

std::vector<double> as_double(const ArrayF32& a) {
    const auto v = a.to_vector();
    return std::vector<double>(v.begin(), v.end());
}

// The allowance is absolute near zero and relative for large values: with tol = 1e-4, a wanted 3
// may be off by 4e-4. ASSERT leaves only this helper, so the calling test carries on after a
// failure here.
void ffn_expect_close(const ArrayF32& got, const std::vector<double>& want, double tol) {
    const auto g = got.to_vector();
    ASSERT_EQ(g.size(), want.size());
    for (size_t i = 0; i < g.size(); ++i)
        ASSERT_NEAR(g[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
}

// Compares raw bytes, so 0.0 and -0.0 differ and a NaN equals a NaN of the same bits. The sizes
// are compared first, which keeps memcmp within both buffers; shapes are not compared. The factor
// 4 is the size of a float in bytes.
bool ffn_bit_equal(const ArrayF32& a, const ArrayF32& b) {
    const auto va = a.to_vector(), vb = b.to_vector();
    return va.size() == vb.size() && std::memcmp(va.data(), vb.data(), va.size() * 4) == 0;
}

// Inputs are shaped [b, s, h], and i is the inner width between the two projections.
struct Dims {
    size_t b, s, h, i;
};
// The mix covers a single row as well as batches, and widths such as 7, 13, 33 and 70 that are not
// multiples of 4 next to round ones such as 32, 64 and 96.
const Dims kDims[] = {{1, 1, 7, 13}, {2, 3, 32, 64}, {1, 9, 33, 70}, {3, 5, 64, 96}};

TEST(StandardFeedForward, MatchesDoubleReferenceAndBufferForm) {
    std::mt19937 rng(1);
    for (const auto& d : kDims) {
        for (Activation a : {Activation::Gelu, Activation::Relu, Activation::GeluNew}) {
            // The weights need no fixed values: the two arguments of one new_f32 call may be
            // evaluated in either order, but the reference below reads the weights back from f.
            StandardFeedForward f{
                LinearLayer::new_f32(ffn_random({d.i, d.h}, rng), ffn_random({d.i}, rng)),
                LinearLayer::new_f32(ffn_random({d.h, d.i}, rng), ffn_random({d.h}, rng)), a};
            const ArrayF32 x = ffn_random({d.b, d.s, d.h}, rng);
            auto y = f.forward(x);
            ASSERT_TRUE(y.ok());
            ASSERT_EQ(y->shape(), Shape({d.b, d.s, d.h}));
            // The layer works on the last axis alone, so the reference treats the input as b * s
            // independent rows; {2, 3, 32, 64} becomes 6 rows of 32 values.
            auto h = ref_linear(as_double(x), d.b * d.s, f.fc1.f32_weights(), f.fc1.bias);
            for (double& v : h) v = act(v, a);
            ffn_expect_close(*y, ref_linear(h, d.b * d.s, f.fc2.f32_weights(), f.fc2.bias), 1e-4);

            const size_t rows = d.b * d.s;
            // The buffer form works on a flat [rows, h] input, so both buffers are
            // two-dimensional: the first holds the inner activations, the second receives the
            // result.
            FeedForwardBuffers buf{ArrayF32::zeros({rows, d.i}), ArrayF32::zeros({rows, d.h})};
            FeedForward(f).forward_noalloc(x.reshape({rows, d.h}).value(), buf);
            // The buffer products of F32 layers may sum in another order
            // than the allocating ones (the linear layer picks its kernel
            // per form), so equality is up to the last bits.
            ffn_expect_close(buf.output, as_double(*y), 1e-5);
        }
    }
}

TEST(StandardFeedForward, StridedInputEqualsContiguousCopy) {
    std::mt19937 rng(2);
    StandardFeedForward f{LinearLayer::new_f32(ffn_random({24, 16}, rng), std::nullopt),
                          LinearLayer::new_f32(ffn_random({16, 24}, rng), std::nullopt),
                          Activation::Gelu};
    // The permutation swaps only the outer axes. Each run of 16 values stays contiguous, but
    // neighbouring positions now lie 48 floats apart instead of 16.
    const ArrayF32 x = ffn_random({4, 3, 16}, rng).permute({1, 0, 2});  // [3, 4, 16] strided
    // Guards the premise of the test: with a standard layout both forward calls below would take
    // the same input form and prove nothing.
    ASSERT_FALSE(x.is_standard_layout());
    auto a = f.forward(x), b = f.forward(x.to_owned());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(ffn_bit_equal(*a, *b));
    SwiGluFeedForward s{LinearLayer::new_f32(ffn_random({24, 16}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({24, 16}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({16, 24}, rng), std::nullopt),
                        Activation::Silu};
    // The gated layer does not copy a strided input into order as the caller did above; it reports
    // the layout through its result, so the x accepted by the standard layer must fail here.
    auto e = s.forward(x);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(), "ShapeError/IncompatibleLayout: incompatible memory layout");
}

TEST(SwiGluFeedForward, MatchesDoubleReferenceAndBufferForm) {
    std::mt19937 rng(3);
    for (const auto& d : kDims) {
        // Gate and down carry a bias while up has none, so one pass covers both forms of the
        // linear layer.
        SwiGluFeedForward f{
            LinearLayer::new_f32(ffn_random({d.i, d.h}, rng), ffn_random({d.i}, rng)),
            LinearLayer::new_f32(ffn_random({d.i, d.h}, rng), std::nullopt),
            LinearLayer::new_f32(ffn_random({d.h, d.i}, rng), ffn_random({d.h}, rng)),
            Activation::Silu};
        const ArrayF32 x = ffn_random({d.b, d.s, d.h}, rng);
        auto y = f.forward(x);
        ASSERT_TRUE(y.ok());
        const size_t rows = d.b * d.s;
        auto g = ref_linear(as_double(x), rows, f.gate.f32_weights(), f.gate.bias);
        const auto u = ref_linear(as_double(x), rows, f.up.f32_weights(), f.up.bias);
        // Only the gate branch goes through Silu; the up branch multiplies it as it is. Both hold
        // rows * i values, so one index serves the two.
        for (size_t i = 0; i < g.size(); ++i) g[i] = act(g[i], Activation::Silu) * u[i];
        ffn_expect_close(*y, ref_linear(g, rows, f.down.f32_weights(), f.down.bias), 1e-4);

        FeedForwardBuffers buf{ArrayF32::zeros({rows, d.i}), ArrayF32::zeros({rows, d.h})};
        FeedForward(f).forward_noalloc(x.reshape({rows, d.h}).value(), buf);
        ffn_expect_close(buf.output, as_double(*y), 1e-5);
    }
}

TEST(SwiGluFeedForward, ResultDoesNotDependOnThreads) {
    std::mt19937 rng(4);
    SwiGluFeedForward f{LinearLayer::new_f32(ffn_random({128, 64}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({128, 64}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({64, 128}, rng), std::nullopt),
                        Activation::Silu};
    const ArrayF32 x = ffn_random({2, 17, 64}, rng);
    // Both calls use the same weights and the same 34 rows, so the pool size is the only
    // difference. Bit equality means that splitting the work may not change the order in which any
    // output is summed.
    const ArrayF32 one = pool::with_threads(1, [&] { return f.forward(x).value(); });
    const ArrayF32 many = pool::with_threads(4, [&] { return f.forward(x).value(); });
    EXPECT_TRUE(ffn_bit_equal(one, many));
}

// A long input goes through in runs of rows; every row must come out as it
// does in a short pass of its own, for each kind of weights.
TEST(SwiGluFeedForward, RowsOfALongInputEqualShortPassesBitForBit) {
    std::mt19937 rng(6);
    const size_t h = 64, inter = 96;
    const SwiGluFeedForward f32{LinearLayer::new_f32(ffn_random({inter, h}, rng), ffn_random({inter}, rng)),
                                LinearLayer::new_f32(ffn_random({inter, h}, rng), std::nullopt),
                                LinearLayer::new_f32(ffn_random({h, inter}, rng), ffn_random({h}, rng)),
                                Activation::Silu};
    // The same weights in three storage forms: f32, bf16 and Q8_0. For Q8_0 the gate and down
    // layers are rebuilt without their bias before quantizing, and up never had one, so that kind
    // runs free of biases.
    const SwiGluFeedForward kinds[] = {
        f32,
        {LinearLayer::new_bf16(narrow_to_bf16(f32.gate.f32_weights()), f32.gate.bias),
         LinearLayer::new_bf16(narrow_to_bf16(f32.up.f32_weights()), std::nullopt),
         LinearLayer::new_bf16(narrow_to_bf16(f32.down.f32_weights()), f32.down.bias), Activation::Silu},
        {LinearLayer::new_f32(f32.gate.f32_weights(), std::nullopt).quantize(DType::Q8_0).value(),
         f32.up.quantize(DType::Q8_0).value(),
         LinearLayer::new_f32(f32.down.f32_weights(), std::nullopt).quantize(DType::Q8_0).value(), Activation::Silu},
    };
    // (batch, positions): one run and a row over, two runs of a batch, three runs.
    const std::pair<size_t, size_t> shapes[] = {{1, kSwiGluRunRows + 1}, {2, 300}, {1, 3 * kSwiGluRunRows - 7}};
    for (size_t kind = 0; kind < std::size(kinds); ++kind) {
        const SwiGluFeedForward& f = kinds[kind];
        for (const auto& [b, s] : shapes) {
            const ArrayF32 x = ffn_random({b, s, h}, rng);
            // A separate copy taken before the pass; a second handle to x could share its storage
            // and would then hide a write to it.
            const ArrayF32 x_before = x.to_owned();
            const ArrayF32 y = f.forward(x).value();
            ASSERT_EQ(y.shape(), (Shape{b, s, h}));
            // An input still held elsewhere is left alone; one handed over
            // is written over, with the same values.
            EXPECT_TRUE(ffn_bit_equal(x, x_before)) << "kind " << kind;
            EXPECT_TRUE(ffn_bit_equal(f.forward(x.to_owned()).value(), y)) << "kind " << kind;
            const ArrayF32 rows = x.reshape({b * s, h}).value();
            const ArrayF32 all = y.reshape({b * s, h}).value();
            // The short passes take 97 rows each and the last takes what is left: 600 rows give
            // six full passes and one of 18.
            for (size_t lo = 0, step = 97; lo < b * s; lo += step) {
                const size_t hi = std::min(b * s, lo + step);
                // The slice is copied and given a batch axis of one, so each short pass sees an
                // ordinary [1, rows, h] input.
                const ArrayF32 part = rows.slice_axis(0, lo, hi).to_owned().reshape({1, hi - lo, h}).value();
                const ArrayF32 want = f.forward(part).value().reshape({hi - lo, h}).value();
                EXPECT_TRUE(ffn_bit_equal(all.slice_axis(0, lo, hi).to_owned(), want))
                    << "kind " << kind << ", rows " << lo << ".." << hi << " of " << b << " x " << s;
            }
        }
    }
}

TEST(SwiGluFeedForward, QuantizedProjectionsStayClose) {
    std::mt19937 rng(5);
    SwiGluFeedForward f{LinearLayer::new_f32(ffn_random({64, 64}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({64, 64}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({64, 64}, rng), std::nullopt),
                        Activation::Silu};
    SwiGluFeedForward q{f.gate.quantize(DType::Q8_0).value(), f.up.quantize(DType::Q8_0).value(),
                        f.down.quantize(DType::Q8_0).value(), Activation::Silu};
    const ArrayF32 x = ffn_random({1, 1, 64}, rng);
    const auto a = f.forward(x).value().to_vector(), b = q.forward(x).value().to_vector();
    // The tolerance is 3% of the largest output magnitude, shared by all elements. A bound
    // relative to each element would be too strict for outputs near zero, where large terms cancel
    // but their quantization errors remain.
    float scale = 0;
    for (float v : a) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.03 * scale);
}

TEST(SwiGluFeedForward, MismatchedUpProductStops) {
    std::mt19937 rng(6);
    // The gate gives 8 columns and up gives 6, so their elementwise product has no common shape.
    // Down expects 8, which leaves the up layer as the only misfit.
    SwiGluFeedForward f{LinearLayer::new_f32(ffn_random({8, 4}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({6, 4}, rng), std::nullopt),
                        LinearLayer::new_f32(ffn_random({4, 8}, rng), std::nullopt),
                        Activation::Silu};
    EXPECT_THROW((void)f.forward(ffn_random({1, 2, 4}, rng)), InvariantError);
}

TEST(LegacyFeedForward, MatchesDoubleReferenceWithAndWithoutBias) {
    std::mt19937 rng(7);
    for (const auto& d : kDims) {
        for (bool bias : {true, false}) {
            // Empty biases skip their additions (such a record is built
            // directly: the checked constructor wants matching lengths).
            LegacyFeedForward f =
                bias ? LegacyFeedForward::create(ffn_random({d.h, d.i}, rng),
                                                 ffn_random({d.i}, rng),
                                                 ffn_random({d.i, d.h}, rng),
                                                 ffn_random({d.h}, rng), Activation::GeluNew)
                     : LegacyFeedForward{ffn_random({d.h, d.i}, rng), ArrayF32::zeros({0}),
                                         ffn_random({d.i, d.h}, rng), ArrayF32::zeros({0}),
                                         Activation::GeluNew};
            const ArrayF32 x = ffn_random({d.b, d.s, d.h}, rng);
            auto y = FeedForward(f).forward(x);
            ASSERT_TRUE(y.ok());
            // Legacy weights are stored [inputs, outputs], hence the input_major flag. An empty
            // bias takes the size check in ref_linear and adds nothing.
            auto h = ref_linear(as_double(x), d.b * d.s, f.fc1_weight, f.fc1_bias, true);
            for (double& v : h) v = act(v, Activation::GeluNew);
            ffn_expect_close(*y, ref_linear(h, d.b * d.s, f.fc2_weight, f.fc2_bias, true), 1e-4);
        }
    }
}

TEST(LegacyFeedForward, ConstructionChecksInOrder) {
    // Returns the text of the InvariantError, or an empty string when nothing is thrown, so a
    // check that stays silent fails the searches below. Other exception types pass through.
    auto msg = [](auto&& f) {
        try {
            f();
        } catch (const InvariantError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Three things are wrong at once: the FC1 bias (3071 against 3072), the inner width (3072
    // against 3071) and the FC2 bias (700 against 768). Finding the FC1 text shows that this check
    // comes first.
    const auto m1 = msg([] {
        LegacyFeedForward::create(ArrayF32::zeros({768, 3072}), ArrayF32::zeros({3071}),
                                  ArrayF32::zeros({3071, 768}), ArrayF32::zeros({700}),
                                  Activation::Gelu);
    });
    EXPECT_NE(m1.find("FC1 weight and bias dimensions do not match (intermediate_size)"),
              std::string::npos)
        << m1;
    EXPECT_NE(m1.find("3072"), std::string::npos);
    EXPECT_NE(m1.find("3071"), std::string::npos);
    // Each bias now fits its own weight, so only the inner widths, 3072 and 3071, disagree.
    const auto m3 = msg([] {
        LegacyFeedForward::create(ArrayF32::zeros({768, 3072}), ArrayF32::zeros({3072}),
                                  ArrayF32::zeros({3071, 768}), ArrayF32::zeros({768}),
                                  Activation::Gelu);
    });
    EXPECT_NE(m3.find("Inner dimensions of FC1 and FC2 do not match (intermediate_size)"),
              std::string::npos)
        << m3;
    // Inner widths agree at 16; the FC2 bias of 7 against a hidden size of 8 is the only mismatch.
    const auto m2 = msg([] {
        LegacyFeedForward::create(ArrayF32::zeros({8, 16}), ArrayF32::zeros({16}),
                                  ArrayF32::zeros({16, 8}), ArrayF32::zeros({7}), Activation::Gelu);
    });
    EXPECT_NE(m2.find("FC2 weight and bias dimensions do not match (hidden_size)"),
              std::string::npos)
        << m2;
    // The buffer pass does not exist for this kind.
    const FeedForward legacy =
        LegacyFeedForward::create(ArrayF32::zeros({4, 8}), ArrayF32::zeros({8}),
                                  ArrayF32::zeros({8, 4}), ArrayF32::zeros({4}), Activation::Gelu);
    // Input and buffers have the right shapes for this layer, so the layer kind is the only reason
    // left to throw.
    const auto m4 = msg([&] {
        legacy.forward_noalloc(
            ArrayF32::zeros({1, 4}),
            FeedForwardBuffers{ArrayF32::zeros({1, 8}), ArrayF32::zeros({1, 4})});
    });
    EXPECT_EQ(m4, "No-alloc forward not implemented for this FeedForward type");
}

}  // namespace
}  // namespace vemrix
