/*
 * Checks the in-place activation and softmax kernels against double-precision references and
 * against their own simplest path. The activation tests take apply1 or a serial slice call as the
 * baseline, then require the same bits from threaded, array and strided-view calls. The softmax
 * tests compare with softmax_ref within a tolerance, pin the results for infinities, NaN and empty
 * input, and finally compare the fused scale-and-mask row with the separate steps. Because the
 * kernels overwrite their argument, each test copies its source or computes the reference before
 * the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/kernels/softmax.h"

namespace vemrix {
namespace {

constexpr float kSoftmaxInf = std::numeric_limits<float>::infinity();
constexpr float kSoftmaxNaN = std::numeric_limits<float>::quiet_NaN();
const Activation kAll[] = {Activation::Gelu, Activation::GeluNew, Activation::Relu, Activation::Silu,
                           Activation::Tanh};

// The activations in double precision, with the kernels' single-precision constants.
double softmax_reference(Activation a, double x) {
    switch (a) {
        // The constant is rounded to float first and widened afterwards, so the reference shares
        // the kernel's rounded constant and the error measured is that of the arithmetic alone.
        case Activation::Gelu: return x * 0.5 * (std::erf(x * double(0.70710677f)) + 1.0);
        case Activation::GeluNew: {
            const double u = (x + x * x * x * double(0.044715f)) * double(0.7978845608f);
            return x * 0.5 * (std::tanh(u) + 1.0);
        }
        case Activation::Relu: return x > 0 ? x : 0.0;
        // Outside (-20, 20) the result is pinned to 0 or x. At -20 the formula would give about
        // -4e-8, so the lower cut-off is a visible step that the reference has to copy.
        case Activation::Silu: return x <= -20 ? 0.0 : x >= 20 ? x : x / (std::exp(-x) + 1.0);
        case Activation::Tanh: return std::tanh(x);
    }
    return 0;
}

// Runs the kernel on a slice of one element with the parallel flag off. This is the value an
// element gets on its own, the baseline for the length and layout tests.
float apply1(Activation a, float x) {
    float v = x;
    apply_activation_slice(std::span<float>(&v, 1), a, false);
    return v;
}

// Unlike ==, this tells 0.0 from -0.0 and accepts a NaN that matches a NaN of the same bits.
bool softmax_same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same n, seed and range give the same values again. The default range lies inside the Silu
// cut-offs at -20 and 20, so callers that rely on it exercise the formula.
std::vector<float> random_values(size_t n, uint32_t seed, float lo = -12, float hi = 12) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

TEST(Activation, EdgeValues) {
    struct Case {
        Activation act;
        float x;
        float want;
    };
    // The wanted values are compared by bits, so the sign of zero counts: Silu(-20) is +0.0 from
    // the cut-off, while Gelu(-10) is -5 times exactly 0, which is -0.0. Relu(NaN) is 0 because
    // NaN > 0 is false.
    const Case cases[] = {
        {Activation::Silu, -20.0f, 0.0f},     {Activation::Silu, 20.0f, 20.0f},
        {Activation::Silu, 25.0f, 25.0f},     {Activation::Silu, -1e30f, 0.0f},
        {Activation::Relu, kSoftmaxNaN, 0.0f},       {Activation::Relu, -3.0f, 0.0f},
        {Activation::Relu, 2.5f, 2.5f},       {Activation::Gelu, 0.0f, 0.0f},
        {Activation::GeluNew, 10.0f, 10.0f},  {Activation::Tanh, kSoftmaxInf, 1.0f},
        {Activation::Tanh, -kSoftmaxInf, -1.0f},     {Activation::Tanh, 30.0f, 1.0f},
        {Activation::Gelu, 10.0f, 10.0f},     {Activation::Gelu, -10.0f, -0.0f},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(softmax_same_bits(apply1(c.act, c.x), c.want))
            << activation_name(c.act) << "(" << c.x << ") = " << apply1(c.act, c.x) << ", want " << c.want;
    // GeluNew(-10) is -0.0: x/2 is negative and tanh + 1 is exactly 0.
    const float g = apply1(Activation::GeluNew, -10.0f);
    // EXPECT_EQ holds for either zero, so the sign needs its own check below.
    EXPECT_EQ(g, 0.0f);
    EXPECT_TRUE(std::signbit(g));
    // Just inside the Silu cut-off the formula applies.
    const float s = apply1(Activation::Silu, -19.999f);
    // The true value is about -4.1e-8, so these two limits tell the formula apart from the flat 0
    // of the cut-off.
    EXPECT_GT(s, -1e-7f);
    EXPECT_LT(s, 0.0f);
    EXPECT_NEAR(s, softmax_reference(Activation::Silu, -19.999), 1e-12);
    // NaN goes through every formula except Relu.
    for (Activation a : {Activation::Gelu, Activation::GeluNew, Activation::Silu, Activation::Tanh})
        EXPECT_TRUE(std::isnan(apply1(a, kSoftmaxNaN))) << activation_name(a);
}

// Error bound |got - ref| <= rel * |ref| + abs, per activation. The absolute
// part covers results that are a small difference of f32 values near 1
// (erf(x) + 1 and tanh(u) + 1 for negative x), which f32 cannot hold better.
TEST(Activation, MatchesDoubleReferenceWithinStatedTolerance) {
    struct Tol {
        Activation act;
        double rel, abs;
    };
    // Relu must be exact. Silu and Tanh get an absolute part so small that their bound is in
    // effect relative, whereas Gelu at a reference of 2 may be off by 8e-7 + 1.5e-7 = 9.5e-7.
    const Tol tols[] = {{Activation::Gelu, 4e-7, 1.5e-7}, {Activation::GeluNew, 1e-6, 2.5e-7},
                        {Activation::Relu, 0, 0},         {Activation::Silu, 4e-7, 1e-30},
                        {Activation::Tanh, 4e-7, 1e-30}};
    std::vector<float> xs;
    for (int k = -60000; k <= 60000; ++k) xs.push_back(static_cast<float>(k) * 5e-4f);  // [-30, 30]
    // Integer division repeats each exponent, from -30 up to 30. Negative k gives negative values
    // that shrink towards zero, the others give growing positive ones: k = 25 gives 4 * 1.7 = 6.8.
    for (int k = -300; k <= 300; ++k) xs.push_back(std::ldexp(1.0f, k / 10) * (k < 0 ? -1.3f : 1.7f));
    for (const Tol& t : tols) {
        std::vector<float> v = xs;
        apply_activation_slice(v, t.act, true);
        double worst = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            const double ref = softmax_reference(t.act, xs[i]);
            const double err = std::abs(v[i] - ref);
            const double bound = t.rel * std::abs(ref) + t.abs;
            worst = std::max(worst, err / bound);
            ASSERT_LE(err, bound) << activation_name(t.act) << "(" << xs[i] << "): got " << v[i] << " want " << ref;
        }
        // With a bound of 0 the ratio above is 0/0, and std::max then keeps the old worst of 0, so
        // Relu has no meaningful fraction to record.
        if (t.act == Activation::Relu) continue;
        RecordProperty(std::string(activation_name(t.act)) + "_worst_fraction_of_bound", std::to_string(worst));
    }
}

// The vector primitives against the standard functions in double.
TEST(Activation, VectorPrimitivesAreAccurate) {
    std::vector<float> xs;
    for (int k = -200000; k <= 200000; ++k) xs.push_back(static_cast<float>(k) * 5e-4f);  // [-100, 100]
    // Measures the error in units of the float spacing at ref: 2^-23 for a reference of 1, 2^-22
    // for 3. The exponent is held at -126 or above, where the spacing stops shrinking, and zero is
    // handled apart because ilogb gives no usable exponent for it.
    auto ulps = [](float got, double ref) {
        const float rf = static_cast<float>(ref);
        const int exponent = rf == 0.0f ? -126 : std::max(std::ilogb(rf), -126);
        return std::abs(got - ref) / std::ldexp(1.0, exponent - 23);
    };
    std::vector<float> e = xs, t = xs, r = xs;
    detail::exp_inplace(e);
    detail::tanh_inplace(t);
    detail::erf_inplace(r);
    double we = 0, wt = 0, wr = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        // exp is judged only where the result is a normal float, roughly x from -87.3 to 88.6.
        // Beyond that it underflows or nears overflow, and an ulp count says little.
        if (std::exp(x) > std::ldexp(1.0, -126) && std::exp(x) < 3e38) we = std::max(we, ulps(e[i], std::exp(x)));
        wt = std::max(wt, ulps(t[i], std::tanh(x)));
        // erf is held to a relative error. The floor of 1e-30 avoids a division by zero at x = 0.
        wr = std::max(wr, std::abs(r[i] - std::erf(x)) / std::max(std::abs(std::erf(x)), 1e-30));
    }
    EXPECT_LE(we, 2.0);
    EXPECT_LE(wt, 5.0);
    EXPECT_LE(wr, 2.0e-7);
    // Special values.
    std::vector<float> sp = {kSoftmaxNaN, kSoftmaxInf, -kSoftmaxInf, 89.0f, -200.0f, 0.0f};
    std::vector<float> se = sp, sr = sp;
    detail::exp_inplace(se);
    detail::erf_inplace(sr);
    EXPECT_TRUE(std::isnan(se[0]));
    EXPECT_EQ(se[1], kSoftmaxInf);
    EXPECT_EQ(se[2], 0.0f);
    // exp(89) is above the largest float, whose logarithm is about 88.72, so it must become
    // infinity; exp(-200) is below the smallest subnormal and must become 0.
    EXPECT_EQ(se[3], kSoftmaxInf);
    EXPECT_EQ(se[4], 0.0f);
    EXPECT_EQ(se[5], 1.0f);
    EXPECT_TRUE(std::isnan(sr[0]));
    EXPECT_EQ(sr[1], 1.0f);
    EXPECT_EQ(sr[2], -1.0f);
    EXPECT_EQ(sr[5], 0.0f);
}

// Whatever the length, the split among threads or the path taken, each
// element gets the value it gets on its own.
TEST(Activation, ElementValueIndependentOfLengthSplitAndThreads) {
    // The lengths include the empty slice, short ones that leave a remainder after whole vectors,
    // the two sides of 16384, and one well above it.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, size_t{17}, size_t{1001}, size_t{16383},
                     size_t{16384}, size_t{40009}}) {
        const std::vector<float> src = random_values(n, 11 + static_cast<uint32_t>(n));
        for (Activation a : kAll) {
            std::vector<float> serial = src, one = src, eight = src;
            apply_activation_slice(serial, a, false);
            pool::with_threads(1, [&] { apply_activation_slice(one, a, true); });
            pool::with_threads(8, [&] { apply_activation_slice(eight, a, true); });
            for (size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(softmax_same_bits(serial[i], one[i]) && softmax_same_bits(serial[i], eight[i])) << n << " " << i;
                // The one-element call is sampled at every 97th index, 11 times for n = 1001.
                // Lengths up to 97 are sampled at index 0 only.
                if (i % 97 == 0) {
                    ASSERT_TRUE(softmax_same_bits(serial[i], apply1(a, src[i])));
                }
            }
        }
    }
}

TEST(Activation, ArraysSmallAndLargeContiguousAndStrided) {
    // The element counts are 10000, 16384 and 17161, so they lie below, at and above 2^14.
    for (size_t side : {size_t{100}, size_t{128}, size_t{131}}) {
        const std::vector<float> src = random_values(side * side, 5);
        for (Activation a : kAll) {
            std::vector<float> want = src;
            apply_activation_slice(want, a, false);
            ArrayF32 arr = ArrayF32::from_vector({side, side}, src);
            pool::with_threads(8, [&] { apply_activation_array2(arr, a); });
            EXPECT_EQ(arr.to_vector(), want) << activation_name(a) << " " << side;

            // A transposed view gets the same per-element results.
            ArrayF32 base = ArrayF32::from_vector({side, side}, src);
            // The transposed view writes through to base. Each element is changed on its own, so
            // base in its storage order must still match want.
            apply_activation_view2(base.t(), a);
            for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(softmax_same_bits(base.data()[i], want[i]));
        }
    }
    // 3-D with odd sizes, permuted and sliced (non-contiguous) on both paths.
    for (Shape s : {Shape{3, 5, 7}, Shape{9, 41, 67}}) {
        const std::vector<float> src = random_values(shape_numel(s), 9);
        std::vector<float> want = src;
        apply_activation_slice(want, Activation::Gelu, false);
        ArrayF32 base = ArrayF32::from_vector(s, src);
        // The view shares storage with base, so the results are read back from base without
        // undoing the permutation.
        ArrayF32 view = base.permute({2, 0, 1});
        apply_activation_view3(view, Activation::Gelu);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(softmax_same_bits(base.data()[i], want[i]));

        ArrayF32 base2 = ArrayF32::from_vector(s, src);
        ArrayF32 part = base2.slice_axis(2, 1, s[2] - 1);  // every row loses its ends
        apply_activation_view3(part, Activation::Silu);
        std::vector<float> want2 = src;
        for (size_t i = 0; i < want2.size(); ++i) {
            // c is the column on the last axis. With 7 columns only 1 to 5 are inside the slice;
            // columns 0 and 6 must keep their source values, which would expose a write outside
            // the view.
            const size_t c = i % s[2];
            if (c != 0 && c != s[2] - 1) want2[i] = apply1(Activation::Silu, want2[i]);
        }
        ASSERT_EQ(base2.to_vector(), want2);
    }
    // Empty arrays and aliasing views.
    ArrayF32 empty = ArrayF32::zeros({0, 4});
    apply_activation_array2(empty, Activation::Relu);
    ArrayF32 one_elem = ArrayF32::full({4}, 1.0f);
    // A stride of 0 on the first axis makes both rows the same memory. An in-place pass would
    // apply Tanh twice to each element, so the view has to be refused.
    EXPECT_THROW(apply_activation_view2(one_elem.strided_view(0, {2, 2}, {0, 1}), Activation::Tanh),
                 InvariantError);
    EXPECT_THROW(apply_activation_view3(one_elem, Activation::Tanh), InvariantError);  // rank
}

// ---- softmax -----------------------------------------------------------

std::vector<double> softmax_ref(const std::vector<float>& v) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for finite
    // scores and the sum is at least 1.
    double m = -INFINITY;
    for (float x : v) m = std::max<double>(m, x);
    std::vector<double> e(v.size());
    double s = 0;
    // One statement stores e[i] and adds it to the sum.
    for (size_t i = 0; i < v.size(); ++i) s += e[i] = std::exp(static_cast<double>(v[i]) - m);
    for (auto& x : e) x /= s;
    return e;
}

TEST(Softmax, TableOfRows) {
    std::vector<float> v = {1, 2, 3};
    softmax_inplace(v);
    EXPECT_NEAR(v[0], 0.0900306f, 2e-7);
    EXPECT_NEAR(v[1], 0.2447285f, 2e-7);
    EXPECT_NEAR(v[2], 0.6652410f, 2e-7);

    for (size_t n : {size_t{1}, size_t{5}, size_t{13}, size_t{64}}) {
        // Equal scores of -1e9 must still give 1/n. Without subtracting the maximum each exp would
        // be 0 and the row would end as 0/0.
        std::vector<float> masked(n, -1e9f);
        softmax_inplace(masked);
        for (float x : masked) EXPECT_FLOAT_EQ(x, 1.0f / static_cast<float>(n));

        // Here the maximum is itself minus infinity, and the difference of two equal infinities is
        // NaN, so the whole row becomes NaN.
        std::vector<float> ninf(n, -kSoftmaxInf);
        softmax_inplace(ninf);
        for (float x : ninf) EXPECT_TRUE(std::isnan(x));
    }
    // Finite scores minus infinity give exp = 0, and the infinite one gives NaN. Dividing by a NaN
    // sum would spoil the zeros too, so the zeros expected below mean the row is left undivided.
    std::vector<float> pinf = {1, kSoftmaxInf, 3, 0, 0, 0, 0, 0, 0, 0, 7};
    softmax_inplace(pinf);
    for (size_t i = 0; i < pinf.size(); ++i) {
        if (i == 1) {
            EXPECT_TRUE(std::isnan(pinf[i]));
        } else {
            EXPECT_EQ(pinf[i], 0.0f);
        }
    }
    // A NaN leaves the row unnormalised: the other values are exp(x - max).
    std::vector<float> nan_row = {0, kSoftmaxNaN, -1, 0, 0, 0, 0, 0, 0, -2};
    // The maximum has to pass over the NaN and come out as 0, which is why the first value is
    // exp(0) = 1.
    softmax_inplace(nan_row);
    EXPECT_TRUE(std::isnan(nan_row[1]));
    EXPECT_EQ(nan_row[0], 1.0f);
    EXPECT_NEAR(nan_row[2], std::exp(-1.0), 1e-7);
    EXPECT_NEAR(nan_row[9], std::exp(-2.0), 1e-7);

    std::vector<float> empty;
    softmax_inplace(empty);
    ArrayF32 z = ArrayF32::full({2, 0, 3, 4}, 5.0f);
    softmax_last_axis(z);
    ArrayF32 z2 = ArrayF32::full({2, 3, 1, 4}, 5.0f);
    // An empty slice of a filled array: the call must do nothing, and the fives underneath show
    // whether it wrote anything.
    softmax_last_axis_view(z2.slice_axis(3, 0, 0));
    for (float x : z2.to_vector()) EXPECT_EQ(x, 5.0f);
}

TEST(Softmax, RandomRowsMatchDoubleReference) {
    std::mt19937 rng(21);
    for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{9}, size_t{31}, size_t{33}, size_t{511}, size_t{2049},
                     size_t{32003}}) {
        std::vector<float> v = random_values(n, static_cast<uint32_t>(n), -30, 30);
        // Taken before the kernel runs, because softmax_inplace overwrites the scores.
        const auto ref = softmax_ref(v);
        softmax_inplace(v);
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
            // Scores span up to 60, so a probability can be as small as about e^-60. The 1e-12
            // covers such entries, and the relative part governs the larger ones.
            ASSERT_NEAR(v[i], ref[i], 2e-6 * ref[i] + 1e-12) << n << " " << i;
            sum += v[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST(Softmax, FourDimensionalContiguousAndStrided) {
    for (Shape s : {Shape{1, 1, 1, 1}, Shape{2, 3, 5, 7}, Shape{3, 2, 4, 33}}) {
        const std::vector<float> src = random_values(shape_numel(s), 4, -8, 8);
        ArrayF32 a = ArrayF32::from_vector(s, src);
        softmax_last_axis(a);
        const size_t n = s[3];
        for (size_t r = 0; r < src.size() / n; ++r) {
            // Rows are cut from src, since a already holds the results.
            const std::vector<float> row(src.begin() + r * n, src.begin() + (r + 1) * n);
            const auto ref = softmax_ref(row);
            for (size_t j = 0; j < n; ++j) ASSERT_NEAR(a.data()[r * n + j], ref[j], 2e-6 * ref[j] + 1e-12);
        }
        // The same scores stored transposed in the last two axes: rows are strided.
        ArrayF32 t = ArrayF32::from_vector(s, src).swap_axes(2, 3).to_owned().swap_axes(2, 3);
        // Swapping, copying and swapping back keeps the logical shape but spaces neighbours in a
        // row s[2] floats apart, 5 for {2, 3, 5, 7}. With s[2] == 1 the swap leaves the layout
        // unchanged, so there is nothing to assert.
        if (s[2] > 1) {
            ASSERT_FALSE(t.is_standard_layout());
        }
        softmax_last_axis_view(t);
        const auto got = t.to_vector();
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], a.data()[i], 2e-7 + 1e-6 * a.data()[i]);
    }
    // softmax_1d on a strided array.
    ArrayF32 m = ArrayF32::from_vector({3, 2}, {1, 9, 2, 9, 3, 9});
    // The column is a view of 1, 2, 3 with a stride of 2 that writes through to m; the nines
    // between them must survive.
    ArrayF32 col = m.index_axis(1, 0);
    softmax_1d(col);
    EXPECT_NEAR(m(0, 0), 0.0900306f, 2e-7);
    EXPECT_NEAR(m(2, 0), 0.6652410f, 2e-7);
    EXPECT_EQ(m(1, 1), 9.0f);
}

// Attention's fused row gives the bits of scaling, masking (a key of mask 0.0
// becomes minus infinity) and softmax_inplace, and zeros when no key is left.
TEST(Softmax, ScaledMaskedRowEqualsScalingMaskingThenSoftmax) {
    // Inside this test kAll hides the array of activations with the same name. kEveryThird drops
    // the keys with j % 3 == 1 and marks the rest with -2.0, which shows that any nonzero mask
    // value keeps a key, even a negative one.
    enum Mask { kAll, kNone, kEveryThird, kFirst, kLast };
    struct Case {
        const char* name;
        float special;  // put at index 2 when the row is long enough (0: none)
    };
    const Case cases[] = {{"plain", 0.0f}, {"nan", kSoftmaxNaN}, {"inf", kSoftmaxInf},
                          {"-inf", -kSoftmaxInf}};
    // Lengths cluster around 16, 32 and 128, one below and one above each, so that whole blocks
    // and remainders are both covered.
    for (size_t n : {1, 2, 7, 15, 16, 17, 31, 32, 33, 64, 127, 128, 129})
        for (const Case& c : cases)
            for (Mask mk : {kAll, kNone, kEveryThird, kFirst, kLast}) {
                std::vector<float> row = random_values(n, uint32_t(n), -30, 30);
                if (c.special != 0.0f && n > 2) row[2] = c.special;
                std::vector<float> keep(n);
                for (size_t j = 0; j < n; ++j)
                    keep[j] = mk == kAll          ? 1.0f
                              : mk == kNone       ? 0.0f
                              : mk == kEveryThird ? (j % 3 == 1 ? 0.0f : -2.0f)
                              : mk == kFirst      ? (j == 0 ? 1.0f : 0.0f)
                                                  : (j + 1 == n ? 1.0f : 0.0f);
                const float scale = 0.17677669f;
                std::vector<float> want(n);
                bool any = false;
                for (size_t j = 0; j < n; ++j) {
                    want[j] = keep[j] != 0.0f ? row[j] * scale : -kSoftmaxInf;
                    any = any || keep[j] != 0.0f;
                }
                // softmax_inplace would turn a row of minus infinities into NaN, so the expected
                // zeros for a fully masked row are filled in by hand.
                if (any)
                    softmax_inplace(want);
                else
                    std::fill(want.begin(), want.end(), 0.0f);
                std::vector<float> got = row;
                // The mask is passed as a bare pointer without a length, so it must hold at least
                // as many values as the row.
                softmax_scaled_masked_inplace(got, keep.data(), scale);
                // Comparing bits lets the rows with a NaN or an infinity be checked like the plain
                // ones, as matching NaN results count as equal.
                for (size_t j = 0; j < n; ++j)
                    ASSERT_TRUE(softmax_same_bits(got[j], want[j]))
                        << c.name << " n=" << n << " mask=" << mk << " j=" << j << ": " << got[j]
                        << " vs " << want[j];
            }
}

}  // namespace
}  // namespace vemrix
