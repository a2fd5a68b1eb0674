// CPU matrix products against a plain double-precision x·Wᵀ (+ b), the
// documented summation orders, thread-count independence and stop messages.
#include "engine/cpu/matmul/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/tensor/dequantize.h"
#include "support/random_arrays.h"

namespace vemrix {
namespace {

// Draws advance the shared generator, so inserting, removing or reordering a call changes the data
// of each later call in the same test.
ArrayF32 matmul_random(std::mt19937& rng, size_t r, size_t c, float scale = 1.0f) {
    return testing::normal_random_matrix(rng, r, c, scale);
}

// Dense weights as doubles [n][k] plus a per-element tolerance model.
struct Dense {
    // Row-major: weight i of output feature j is w[j * k + i].
    size_t n, k;
    std::vector<double> w;
};

// Reads through b(j, i) instead of the raw data pointer, so the order is logical whatever the
// strides of b; float to double is exact.
Dense dense_of(const ArrayF32& b) {
    Dense d{b.dim(0), b.dim(1), {}};
    for (size_t j = 0; j < d.n; ++j)
        for (size_t i = 0; i < d.k; ++i) d.w.push_back(b(j, i));
    return d;
}

// Decodes the blocks in storage order. Flat block j covers values j * kBlockValues<B> onwards,
// which lines up with rows of k values when each row is a whole number of blocks. The caller must
// supply at least n * k / kBlockValues<B> blocks, as the count is not checked here.
template <typename B>
Dense dense_of_blocks(const std::vector<B>& blocks, size_t n, size_t k) {
    Dense d{n, k, std::vector<double>(n * k)};
    // Scratch for the Q6_K branch; the other two formats write straight into d.w.
    std::vector<float> tmp(kBlockValues<B>);
    for (size_t j = 0; j < n * k / kBlockValues<B>; ++j) {
        if constexpr (std::is_same_v<B, BlockQ8_0>) {
            // One scale per block of 32 signed values. The product is formed in double, so the
            // reference adds no float rounding of its own.
            for (size_t i = 0; i < 32; ++i)
                d.w[j * 32 + i] = static_cast<double>(to_f32(blocks[j].d)) * blocks[j].qs[i];
        } else if constexpr (std::is_same_v<B, BlockQ4_K>) {
            const BlockQ4_K& b = blocks[j];
            for (size_t i = 0; i < 256; ++i) {
                uint8_t sc, m;
                // Each run of 32 values in the block has its own small scale and minimum, both
                // still to be multiplied by the block-wide d and dmin.
                q4k_scale_min(b.scales, i / 32, sc, m);
                // Values lie in groups of 64 that share 32 bytes: the first 32 in the low nibbles,
                // the next 32 in the high ones. For i = 70 that is byte 32 * 1 + 6 = 38, low
                // nibble (70 / 32 = 2, even); for i = 100 it is byte 32 * 1 + 4 = 36, high nibble
                // (100 / 32 = 3, odd).
                const uint8_t byte = b.qs[32 * (i / 64) + i % 32];
                const int q = ((i / 32) % 2 == 0) ? (byte & 15) : (byte >> 4);
                // The minimum is subtracted, so a nibble of 0 stands for -dmin * m and not for
                // zero.
                d.w[j * 256 + i] = double(to_f32(b.d)) * sc * q - double(to_f32(b.dmin)) * m;
            }
        } else {
            // Q6_K goes through the engine's own dequantize_q6_k, so the product is held to that
            // decoder, while the two formats above are decoded by hand here.
            dequantize_q6_k(blocks[j], tmp);
            for (size_t i = 0; i < 256; ++i) d.w[j * 256 + i] = tmp[i];
        }
    }
    return d;
}

// Selects the error allowance in matmul_expect_close: None for products held to the float
// summation bound alone, Q8K for those whose activations are first rounded to 8 bits.
enum class ActQuant { None, Q8K };

// |y - ref| <= (k + 8) * 2^-24 * sum|x||w| (the f32 summation bound), plus for Q8_K activations
// half a quantization step of each activation times |w|.
void matmul_expect_close(const ArrayF32& y, const ArrayF32& x, const Dense& w, const float* bias,
                  ActQuant aq, const std::string& what) {
    const size_t m = x.dim(0);
    // A failed ASSERT returns from this helper only and the calling test goes on. Checking the
    // shape first keeps y(r, j) below within its bounds.
    ASSERT_EQ(y.dim(0), m) << what;
    ASSERT_EQ(y.dim(1), w.n) << what;
    for (size_t r = 0; r < m; ++r) {
        // Stays all zero for ActQuant::None, which makes qerr vanish without a second code path.
        std::vector<double> step(w.k, 0.0);
        // Works in whole blocks of 256, so with Q8K the width has to be a multiple of 256; values
        // past the last whole block would get no allowance.
        if (aq == ActQuant::Q8K)
            for (size_t b = 0; b < w.k / 256; ++b) {
                double amax = 0;
                for (size_t i = 0; i < 256; ++i) amax = std::max(amax, std::fabs(double(x(r, b * 256 + i))));
                // The largest magnitude of a block maps to 127, so one step is amax / 127 and
                // rounding moves a value by at most half of it; 1.001 leaves room for rounding in
                // the scale itself. With amax = 2.54 the step is 0.02 and the allowance 0.01001.
                for (size_t i = 0; i < 256; ++i) step[b * 256 + i] = amax / 127.0 * 0.5 * 1.001;
            }
        for (size_t j = 0; j < w.n; ++j) {
            // mag sums the magnitudes of the products, because rounding error grows with these and
            // not with the result, which may be close to zero after cancellation.
            double ref = bias ? bias[j] : 0.0, mag = 0.0, qerr = 0.0;
            for (size_t i = 0; i < w.k; ++i) {
                const double p = double(x(r, i)) * w.w[j * w.k + i];
                ref += p;
                mag += std::fabs(p);
                qerr += step[i] * std::fabs(w.w[j * w.k + i]);
            }
            // For k = 96 the first factor is 104 * 2^-24, about 6.2e-6 of mag. The bias is not
            // part of mag and so has its own relative term; 1e-30 is an absolute floor for when
            // all the other terms are zero.
            const double tol = double(w.k + 8) * 0x1p-24 * mag + qerr + 1e-6 * (bias ? std::fabs(bias[j]) : 0.0) + 1e-30;
            ASSERT_LE(std::fabs(double(y(r, j)) - ref), tol) << what << " r=" << r << " j=" << j;
        }
    }
}

// Compares logical contents, since to_vector lays both arrays out in order. memcmp is stricter
// than ==: it tells -0 from +0, and it accepts NaNs with equal bits. The shape check guarantees
// equal lengths, and empty arrays return early so that memcmp never gets a null pointer.
bool matmul_same_bits(const ArrayF32& a, const ArrayF32& b) {
    if (!(a.shape() == b.shape())) return false;
    const auto va = a.to_vector(), vb = b.to_vector();
    return va.empty() || std::memcmp(va.data(), vb.data(), va.size() * 4) == 0;
}

template <typename B>
std::vector<B> random_blocks(std::mt19937& rng, size_t count) {
    std::vector<B> v(count);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : v) {
        // Random bytes reach every quantized value and packed scale field, including the extremes
        // that quantizing ordinary floats would seldom give.
        auto* p = reinterpret_cast<uint8_t*>(&b);
        for (size_t i = 0; i < sizeof(B); ++i) p[i] = static_cast<uint8_t>(byte(rng));
        std::uniform_real_distribution<float> sc(0.001f, 0.02f);
        // The half-precision scales are overwritten, since random bits there could be infinite,
        // NaN or so large that no tolerance would mean anything.
        if constexpr (std::is_same_v<B, BlockQ4_K>) {
            b.d = f16_from_f32(sc(rng));
            b.dmin = f16_from_f32(sc(rng));
        } else {
            b.d = f16_from_f32(sc(rng));
        }
    }
    return v;
}

// Rounds each value, so a reference for the bf16 products has to be built from widen() of the
// result and not from the original floats.
Array<bf16> to_bf16(const ArrayF32& a) {
    std::vector<bf16> v;
    for (float x : a.to_vector()) v.push_back(bf16_from_f32(x));
    return Array<bf16>::from_vector(a.shape(), v);
}

// Exact, as every bf16 value is also a float.
ArrayF32 widen(const Array<bf16>& a) {
    std::vector<float> v;
    for (bf16 x : a.to_vector()) v.push_back(bf16_widen(x));
    return ArrayF32::from_vector(a.shape(), v);
}

// 0 leaves only the shape to check; 7 and 9 lie on either side of the eight rows that the tiled
// kernel groups; 65 and 130 leave a remainder past multiples of 64.
const std::vector<size_t> kRowCounts = {0, 1, 7, 9, 64, 65, 130};

TEST(Matmul, DenseKernelsMatchDoubleReference) {
    std::mt19937 rng(1);
    for (size_t k : {1u, 20u, 33u, 96u}) {
        for (size_t n : {1u, 7u, 13u}) {
            const ArrayF32 b = matmul_random(rng, n, k);
            const Array<bf16> bb = to_bf16(b);
            // dwb uses the weights after rounding to bf16. Against dw the test would count that
            // rounding as an error of the product and go beyond the float bound.
            const Dense dw = dense_of(b), dwb = dense_of(widen(bb));
            const ArrayF32 bias = matmul_random(rng, 1, n).row(0);
            // A view into bias, which must outlive it.
            const std::span<const float> bs(bias.data(), n);
            for (size_t m : kRowCounts) {
                const ArrayF32 x = matmul_random(rng, m, k);
                const std::string what = "m=" + std::to_string(m) + " k=" + std::to_string(k) +
                                         " n=" + std::to_string(n);
                matmul_expect_close(matmul_f32_native(x, b), x, dw, nullptr, ActQuant::None, "native " + what);
                matmul_expect_close(matmul_bf16_native(x, bb), x, dwb, nullptr, ActQuant::None, "bf16 " + what);
                matmul_expect_close(matmul_f32_library(x, b), x, dw, nullptr, ActQuant::None, "library " + what);
                matmul_expect_close(matmul_f32_native_bias(x, b, bs), x, dw, bias.data(), ActQuant::None, "bias " + what);
                for (int kind = 0; kind < 3; ++kind) {
                    // Filled with 99 so that an element left unwritten, or added to instead of
                    // overwritten, falls outside the tolerance.
                    ArrayF32 out = ArrayF32::full({m, n}, 99.0f);
                    if (kind == 0) matmul_f32_native_into(x, b, bs, out);
                    if (kind == 1) matmul_f32_tiled_into(x, b, bs, out);
                    if (kind == 2) matmul_f32_library_into(x, b, bs, out);
                    matmul_expect_close(out, x, dw, bias.data(), ActQuant::None, "into" + std::to_string(kind) + " " + what);
                }
            }
        }
    }
}

TEST(Matmul, QuantizedKernelsMatchDoubleReference) {
    std::mt19937 rng(2);
    for (size_t n : {1u, 7u, 13u}) {
        // Both widths are whole numbers of 256-value blocks, as Q4_K and Q6_K need. For n = 13 and
        // k = 512 that makes 208 Q8_0 blocks of 32 values, or 26 blocks of 256.
        for (size_t k : {256u, 512u}) {
            const auto q8 = random_blocks<BlockQ8_0>(rng, n * k / 32);
            const auto q4 = random_blocks<BlockQ4_K>(rng, n * k / 256);
            const auto q6 = random_blocks<BlockQ6_K>(rng, n * k / 256);
            const Dense d8 = dense_of_blocks(q8, n, k), d4 = dense_of_blocks(q4, n, k),
                        d6 = dense_of_blocks(q6, n, k);
            for (size_t m : kRowCounts) {
                const ArrayF32 x = matmul_random(rng, m, k);
                const std::string what = "m=" + std::to_string(m) + " k=" + std::to_string(k) +
                                         " n=" + std::to_string(n);
                // Q8_0 is held to the float bound alone; Q4_K and Q6_K get the extra allowance for
                // rounded activations.
                matmul_expect_close(matmul_q8_0(x, q8), x, d8, nullptr, ActQuant::None, "q8_0 " + what);
                matmul_expect_close(matmul_q4_k(x, q4), x, d4, nullptr, ActQuant::Q8K, "q4_k " + what);
                matmul_expect_close(matmul_q6_k(x, q6), x, d6, nullptr, ActQuant::Q8K, "q6_k " + what);
            }
        }
    }
}

TEST(Matmul, LargeRowCountsAndDecodeShapes) {
    // 511, 512 and 513 rows, plus one row over wide weights (the decode path).
    std::mt19937 rng(3);
    const size_t k = 256, n = 5;
    const ArrayF32 b = matmul_random(rng, n, k);
    // One block for each weight row, because k is exactly one block of 256.
    const auto q4 = random_blocks<BlockQ4_K>(rng, n);
    const Dense dw = dense_of(b), d4 = dense_of_blocks(q4, n, k);
    for (size_t m : {511u, 512u, 513u}) {
        const ArrayF32 x = matmul_random(rng, m, k);
        matmul_expect_close(matmul_f32_native_bias(x, b, std::nullopt), x, dw, nullptr, ActQuant::None, "tiled");
        matmul_expect_close(matmul_q4_k(x, q4), x, d4, nullptr, ActQuant::Q8K, "q4_k");
        ArrayF32 out = ArrayF32::zeros({m, n});
        matmul_f32_library_into(x, b, std::nullopt, out);
        matmul_expect_close(out, x, dw, nullptr, ActQuant::None, "library_into");
    }
    const size_t wide = 1031;
    const auto q8 = random_blocks<BlockQ8_0>(rng, wide * 2048 / 32);
    // 2048 values are 8 blocks of 256, hence 8 for each of the 1031 weight rows.
    const auto q6 = random_blocks<BlockQ6_K>(rng, wide * 8);
    const ArrayF32 x = matmul_random(rng, 1, 2048);
    matmul_expect_close(matmul_q8_0(x, q8), x, dense_of_blocks(q8, wide, 2048), nullptr, ActQuant::None, "q8_0 wide");
    matmul_expect_close(matmul_q6_k(x, q6), x, dense_of_blocks(q6, wide, 2048), nullptr, ActQuant::Q8K, "q6_k wide");
}

TEST(Matmul, ResultsDoNotDependOnThreadCount) {
    std::mt19937 rng(4);
    const size_t k = 512, n = 37;
    const ArrayF32 b = matmul_random(rng, n, k);
    const Array<bf16> bb = to_bf16(b);
    const auto q8 = random_blocks<BlockQ8_0>(rng, n * k / 32);
    const auto q4 = random_blocks<BlockQ4_K>(rng, n * k / 256);
    const auto q6 = random_blocks<BlockQ6_K>(rng, n * k / 256);
    const ArrayF32 bias = matmul_random(rng, 1, n).row(0);
    const std::span<const float> bs(bias.data(), n);
    for (size_t m : {1u, 9u, 70u}) {
        const ArrayF32 x = matmul_random(rng, m, k);
        // The position in this list is the kernel number in the failure message: 0 is
        // matmul_f32_native, 7 and 8 are the native and tiled forms that write into an output. New
        // kernels go at the end if these numbers are to stay put.
        auto all = [&] {
            std::vector<ArrayF32> r;
            r.push_back(matmul_f32_native(x, b));
            r.push_back(matmul_bf16_native(x, bb));
            r.push_back(matmul_q8_0(x, q8));
            r.push_back(matmul_q4_k(x, q4));
            r.push_back(matmul_q6_k(x, q6));
            r.push_back(matmul_f32_native_bias(x, b, bs));
            r.push_back(matmul_f32_library(x, b));
            ArrayF32 o1 = ArrayF32::zeros({m, n}), o2 = ArrayF32::zeros({m, n});
            matmul_f32_native_into(x, b, bs, o1);
            matmul_f32_tiled_into(x, b, bs, o2);
            r.push_back(o1);
            r.push_back(o2);
            return r;
        };
        // Inputs are drawn before either run, so the two differ in the thread count alone.
        const auto one = pool::with_threads(1, all);
        const auto eight = pool::with_threads(8, all);
        for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(matmul_same_bits(one[i], eight[i])) << "kernel " << i << " m=" << m;
    }
}

TEST(Matmul, DocumentedSummationOrders) {
    std::mt19937 rng(5);
    // Four-lane order with k = 20: one 16-value step then four in-order tail additions.
    for (size_t k : {0u, 5u, 16u, 20u, 47u, 300u}) {
        const ArrayF32 x = matmul_random(rng, 1, k), b = matmul_random(rng, 6, k);
        const ArrayF32 y = matmul_f32_native(x, b);
        const ArrayF32 yb = matmul_bf16_native(x, to_bf16(b));
        const Array<bf16> bb = to_bf16(b);
        for (size_t j = 0; j < 6; ++j) {
            // Value t of a step goes to lane t % 4 with a fused multiply-add, rounded once. For k
            // = 47 two steps cover 32 values and 15 are left for the tail; for k = 5 no step runs
            // and the whole sum is tail.
            float lane[4] = {0, 0, 0, 0};
            size_t i = 0;
            for (; i + 16 <= k; i += 16)
                for (size_t t = 0; t < 16; ++t) lane[t % 4] = std::fma(x(0, i + t), b(j, i + t), lane[t % 4]);
            // The lanes are joined in pairs before the tail is added. Float addition is not
            // associative, so another grouping could change the last bits and fail the exact
            // comparison.
            float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
            for (; i < k; ++i) s = s + x(0, i) * b(j, i);
            EXPECT_EQ(y(0, j), s) << "k=" << k;
            EXPECT_EQ(yb(0, j), ref::lane_dot_bf16(x.data(), bb.data() + j * k, k));
        }
    }
    // Tiled kernel: bias + in-order sum, rows 0..7 grouped and row 8 alone.
    const ArrayF32 x = matmul_random(rng, 9, 37), b = matmul_random(rng, 7, 37);
    const ArrayF32 bias = matmul_random(rng, 1, 7).row(0);
    const ArrayF32 y = matmul_f32_native_bias(x, b, std::span<const float>(bias.data(), 7));
    for (size_t r = 0; r < 9; ++r)
        for (size_t j = 0; j < 7; ++j) {
            // The sum starts at zero and the bias joins at the end; starting from the bias would
            // round differently, and EXPECT_EQ allows no difference.
            float s = 0.0f;
            for (size_t i = 0; i < 37; ++i) s = s + x(r, i) * b(j, i);
            EXPECT_EQ(y(r, j), bias(j) + s);
        }
}

TEST(Matmul, TransposedInputsEqualContiguousCopies) {
    std::mt19937 rng(6);
    // The transposed view has neighbouring values of a row three floats apart, so a kernel that
    // walked a row by pointer without copying it would read the wrong values.
    const ArrayF32 xt = matmul_random(rng, 256, 3).t();  // [3, 256], not contiguous
    const ArrayF32 xc = xt.to_owned();
    const ArrayF32 b = matmul_random(rng, 5, 256);
    const auto q8 = random_blocks<BlockQ8_0>(rng, 5 * 8);
    const auto q4 = random_blocks<BlockQ4_K>(rng, 5);
    const auto q6 = random_blocks<BlockQ6_K>(rng, 5);
    EXPECT_TRUE(matmul_same_bits(matmul_f32_native(xt, b), matmul_f32_native(xc, b)));
    EXPECT_TRUE(matmul_same_bits(matmul_bf16_native(xt, to_bf16(b)), matmul_bf16_native(xc, to_bf16(b))));
    EXPECT_TRUE(matmul_same_bits(matmul_q8_0(xt, q8), matmul_q8_0(xc, q8)));
    EXPECT_TRUE(matmul_same_bits(matmul_q4_k(xt, q4), matmul_q4_k(xc, q4)));
    // Q6_K and the library product refuse such rows instead of copying them, unlike the four
    // products above.
    EXPECT_THROW(matmul_q6_k(xt, q6), InvariantError);
    EXPECT_THROW(matmul_f32_library(xt, b), InvariantError);
    // Rows that are contiguous but strided (a column slice) are fine for Q6_K.
    const ArrayF32 wide = matmul_random(rng, 3, 512);
    // Rows of 256 values that start 512 floats apart: each row is contiguous though the array as a
    // whole is not.
    const ArrayF32 sliced = wide.slice_axis(1, 0, 256);
    EXPECT_TRUE(matmul_same_bits(matmul_q6_k(sliced, q6), matmul_q6_k(sliced.to_owned(), q6)));
}

// Returns the text of the InvariantError that f raises, or a marker that matches no expected text
// when f returns normally. Exceptions of other types pass through and fail the test.
std::string matmul_stop_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvariantError& e) {
        return e.what();
    }
    return "<no stop>";
}

TEST(Matmul, StopsWithTheirMessages) {
    std::mt19937 rng(7);
    // Widths 8 and 9 disagree, which sets off the mismatch cases; the later cases draw weights
    // that fit x so that a different check is reached.
    const ArrayF32 x = matmul_random(rng, 2, 8), b = matmul_random(rng, 3, 9);
    const ArrayF32 x1 = matmul_random(rng, 1, 8);
    struct Case {
        std::function<void()> f;
        std::string text;
    };
    // 10 blocks hold 320 values, which divide into 5 rows of 64 for the shape check near the end.
    const auto q8 = random_blocks<BlockQ8_0>(rng, 10);
    // The lambdas capture by reference and run in the loop below, so their random draws happen in
    // list order at that point and not while the list is built.
    const std::vector<Case> cases = {
        {[&] { matmul_f32_native(x, b); }, "Matmul dimension mismatch: A[k] != B[k]"},
        {[&] { matmul_bf16_native(x, to_bf16(b)); }, "Matmul dimension mismatch: A[k] != B[k]"},
        {[&] { matmul_f32_library(x, b); }, "Matmul dimension mismatch"},
        {[&] { matmul_f32_native_bias(x, b, std::nullopt); }, "Matmul dimension mismatch: A[k]=8 != B[k]=9"},
        {[&] {
             // The weights fit x here, so the width check passes and the bias length is what stops
             // the call: 2 values for 3 features.
             const std::vector<float> bias(2);
             matmul_f32_native_bias(x, matmul_random(rng, 3, 8), std::span<const float>(bias));
         },
         "Bias length 2 != out_features 3"},
        {[&] { matmul_q8_0(matmul_random(rng, 2, 48), q8); }, "Input features must be a multiple of the block size"},
        {[&] { matmul_q8_0(matmul_random(rng, 2, 0), q8); }, "divide by zero"},
        {[&] { matmul_q4_k(matmul_random(rng, 1, 300), random_blocks<BlockQ4_K>(rng, 2)); },
         "Input length must be multiple of 256 (QK_K)"},
        {[&] { matmul_q6_k(matmul_random(rng, 1, 100), random_blocks<BlockQ6_K>(rng, 2)); }, "divide by zero"},
        {[&] { matmul_f32_native(x1, ArrayF32::zeros({0, 8})); }, "chunk_size must not be zero"},
        {[&] { matmul_q8_0(matmul_random(rng, 1, 64), std::span<const BlockQ8_0>()); }, "chunk_size must not be zero"},
        {[&] {
             // Transposing gives the right shape, [2, 3], with the wrong strides, so only
             // contiguity can be at fault.
             ArrayF32 out = ArrayF32::zeros({3, 2}).t();
             matmul_f32_tiled_into(x, matmul_random(rng, 3, 8), std::nullopt, out);
         },
         "Output must be contiguous"},
        {[&] {
             // The transposed x is [8, 2] and would need 24 outputs where out has 6, so this case
             // also relies on the input's contiguity being checked before the output's size.
             ArrayF32 out = ArrayF32::zeros({2, 3});
             matmul_f32_library_into(x.t(), matmul_random(rng, 3, 2), std::nullopt, out);
         },
         "input must be contiguous"},
        {[&] {
             // Transposed to [3, 8], the weights match x in width and only their strides are
             // wrong.
             ArrayF32 out = ArrayF32::zeros({2, 3});
             matmul_f32_library_into(x, matmul_random(rng, 8, 3).t(), std::nullopt, out);
         },
         "weights must be contiguous"},
        {[&] {
             ArrayF32 out = ArrayF32::zeros({3, 2}).t();
             matmul_f32_library_into(x, matmul_random(rng, 3, 8), std::nullopt, out);
         },
         "output must be contiguous"},
        {[&] {
             // Contiguous, but with 4 columns for 3 features.
             ArrayF32 out = ArrayF32::zeros({2, 4});
             matmul_f32_native_into(x, matmul_random(rng, 3, 8), std::nullopt, out);
         },
         "output shape"},
    };
    for (const auto& c : cases) {
        const std::string m = matmul_stop_message(c.f);
        // A substring match, so a message may carry more text around the expected part.
        EXPECT_NE(m.find(c.text), std::string::npos) << "got: " << m << "\nwanted: " << c.text;
    }
    // With 10 blocks and k = 64 the Q8_0 product has 5 outputs (trailing blocks ignored).
    EXPECT_EQ(matmul_q8_0(matmul_random(rng, 2, 64), q8).dim(1), 5u);
    // m = 0 gives an empty [0, n] result; k = 0 gives zeros.
    EXPECT_EQ(matmul_q4_k(ArrayF32::zeros({0, 256}), random_blocks<BlockQ4_K>(rng, 3)).dim(1), 3u);
    // Zero width is valid here and gives empty sums, whereas zero weight rows with a single input
    // row stop in the cases above.
    const ArrayF32 z = matmul_f32_native(ArrayF32::zeros({2, 0}), ArrayF32::zeros({3, 0}));
    EXPECT_EQ(z.to_vector(), std::vector<float>(6, 0.0f));
}

TEST(Matmul, LibraryIntoUsesOnlyTheFirstElements) {
    std::mt19937 rng(8);
    const ArrayF32 x = matmul_random(rng, 2, 8), b = matmul_random(rng, 3, 8);
    // A flat array of 10 for a [2, 3] result: this form asks for enough contiguous elements and
    // not for a matching shape, and must leave the last four alone.
    ArrayF32 out = ArrayF32::full({10}, 7.0f);
    const ArrayF32 ref = matmul_f32_library(x, b);
    matmul_f32_library_into(x, b, std::nullopt, out);
    const auto v = out.to_vector();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(v[i], ref.data()[i]);
    for (size_t i = 6; i < 10; ++i) EXPECT_EQ(v[i], 7.0f);
    // One element short of the 6 needed.
    ArrayF32 small = ArrayF32::zeros({5});
    EXPECT_THROW(matmul_f32_library_into(x, b, std::nullopt, small), InvariantError);
}

TEST(Matmul, SingleRowChunking) {
    // n = 7 with 4 threads: chunks of 2, 2, 2, 1 features; results equal one thread's.
    std::mt19937 rng(9);
    const ArrayF32 x = matmul_random(rng, 1, 64), b = matmul_random(rng, 7, 64);
    const auto four = pool::with_threads(4, [&] { return matmul_f32_native(x, b); });
    const auto one = pool::with_threads(1, [&] { return matmul_f32_native(x, b); });
    // Bit equality shows that a feature comes out the same in a chunk of two, in a chunk of one
    // and in the undivided run.
    EXPECT_TRUE(matmul_same_bits(four, one));
}

}  // namespace
}  // namespace vemrix
