// Block kernels: layouts, quantizers, and the dispatching (SIMD) forms against
// the scalar forms and against exact integer sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/error.h"
#include "engine/tensor/dequantize.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "support/float_bits.h"
#include "support/random_arrays.h"
#include "support/random_blocks.h"

namespace vemrix {
namespace {

// Checks the quantized block kernels bit for bit: dot products, activation quantizing and
// unpacking. Generators draw weight blocks from a seeded engine, per-value accessors read single
// quants, and the exact sums rebuild a product from them in 64-bit integers, so a dispatching
// kernel can be held against both its ref:: scalar form and the formula. Weights go straight into
// a product, while K-quant activations first pass through quantize_row_q8_k, whose 16-value sums
// feed the Q4_K minimum term. The later tests force one Highway target at a time through
// process-wide state, so they must end by setting it back to 0.
std::vector<BlockQ4_K> random_q4k(std::mt19937& rng, size_t n) {
    std::vector<BlockQ4_K> v(n);
    std::uniform_int_distribution<int> byte(0, 255);
    // The range stays above half precision's smallest normal, about 0.00006, so a random block has
    // no zero, infinite or NaN scale.
    std::uniform_real_distribution<float> sc(0.0005f, 0.05f);
    // The order of the draws is part of the fixture: moving a field changes the data that follows
    // for the same seed.
    for (auto& b : v) {
        b.d = f16_from_f32(sc(rng));
        b.dmin = f16_from_f32(sc(rng));
        for (auto& s : b.scales) s = static_cast<uint8_t>(byte(rng));
        for (auto& q : b.qs) q = static_cast<uint8_t>(byte(rng));
    }
    return v;
}

std::vector<BlockQ6_K> random_q6k(std::mt19937& rng, size_t n) {
    std::vector<BlockQ6_K> v(n);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> sc(0.0005f, 0.05f);
    for (auto& b : v) {
        for (auto& q : b.ql) q = static_cast<uint8_t>(byte(rng));
        for (auto& q : b.qh) q = static_cast<uint8_t>(byte(rng));
        // Shifting 0..255 down by 128 covers the full int8 range, so negative scales and -128
        // itself turn up.
        for (auto& s : b.scales) s = static_cast<int8_t>(byte(rng) - 128);
        b.d = f16_from_f32(sc(rng));
    }
    return v;
}


// Quant of value i of a Q4_K block straight from the data-model indexing.
int q4_of(const BlockQ4_K& b, size_t i) {
    // Two neighbouring groups of 32 values share 32 bytes, the even group in the low nibbles and
    // the odd one in the high. Value 40 has j = 1, l = 8 and is the high nibble of byte 8; value
    // 70 has j = 2, l = 6 and is the low nibble of byte 38.
    const size_t j = i / 32, l = i % 32;
    const uint8_t byte = b.qs[32 * (j / 2) + l];
    return (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
}
// Joins four low bits from ql and two high bits from qh into an unsigned quant of 0..63. The
// result still carries the offset, so callers subtract 32.
int q6_of(const BlockQ6_K& b, size_t i) {
    // Each half of 128 values splits into four quarters of 32. Value 200 gives h = 1, k = 2, l =
    // 8: the high nibble of ql[72], and bits 4 and 5 of qh[40].
    const size_t h = i / 128, k = (i % 128) / 32, l = i % 32;
    // Quarters 0 and 1 are the low nibbles of the two 32-byte runs, and quarters 2 and 3 are the
    // high nibbles of the same runs.
    const uint8_t lb = b.ql[64 * h + l + ((k == 1 || k == 3) ? 32 : 0)];
    const int low = (k <= 1) ? (lb & 0x0F) : (lb >> 4);
    const int high = (b.qh[32 * h + l] >> (2 * k)) & 3;
    return low | (high << 4);
}

// The documented per-block formula with the integer sums done in 64 bits.
float exact_q4k(const std::vector<BlockQ4_K>& x, const BlockVec<BlockQ8_K>& y, size_t nb) {
    // Only the sums inside a block are integers. Blocks are added in float in index order, so that
    // order is part of the expected bits.
    float acc = 0.0f;
    for (size_t i = 0; i < nb; ++i) {
        int64_t sumi = 0, summ = 0;
        for (size_t v = 0; v < QK_K; ++v) {
            uint8_t sc, m;
            q4k_scale_min(x[i].scales, v / 32, sc, m);
            sumi += int64_t{sc} * q4_of(x[i], v) * y[i].qs[v];
        }
        for (size_t j = 0; j < 8; ++j) {
            uint8_t sc, m;
            q4k_scale_min(x[i].scales, j, sc, m);
            // One minimum covers 32 values, which is two neighbouring 16-value sums. They are
            // taken as stored and not recomputed from qs, so a hand-made y must keep the two
            // consistent.
            summ += int64_t{m} * (y[i].bsums[2 * j] + y[i].bsums[2 * j + 1]);
        }
        // Each integer sum is converted to float once, and the difference is formed before it
        // joins acc. Regrouping these operations could round differently and break the bit
        // comparison.
        acc = acc + ((to_f32(x[i].d) * y[i].d) * static_cast<float>(sumi) -
                     (to_f32(x[i].dmin) * y[i].d) * static_cast<float>(summ));
    }
    return acc;
}
// Q6_K has no minimum term: the offset of 32 comes off each quant before multiplying, so bsums is
// not read. Each of the 16 signed scales covers 16 values.
float exact_q6k(const std::vector<BlockQ6_K>& x, const BlockVec<BlockQ8_K>& y, size_t nb) {
    float acc = 0.0f;
    for (size_t i = 0; i < nb; ++i) {
        int64_t sumi = 0;
        for (size_t v = 0; v < QK_K; ++v)
            sumi += int64_t{x[i].scales[v / 16]} * (q6_of(x[i], v) - 32) * y[i].qs[v];
        // The sum can reach 256 * 128 * 32 * 128 = 2^27 in magnitude, past the 2^24 up to which
        // float holds every integer, so it must stay an integer until this single conversion.
        acc = acc + (to_f32(x[i].d) * y[i].d) * static_cast<float>(sumi);
    }
    return acc;
}

// Results are compared as bit patterns, so a difference in the last bit or in the sign of a zero
// fails.
TEST(QuantKernels, KQuantDotProductsMatchExactIntegerSums) {
    std::mt19937 rng(7);
    for (size_t nb : {1u, 2u, 3u, 8u, 32u}) {
        for (int rep = 0; rep < 20; ++rep) {
            const auto x4 = random_q4k(rng, nb);
            const auto x6 = random_q6k(rng, nb);
            const auto act = vemrix::testing::normal_random_floats(rng, nb * QK_K, rep % 2 ? 1.0f : 40.0f);
            const auto y = quantize_row_q8_k(act);
            const size_t n = nb * QK_K;
            const float e4 = exact_q4k(x4, y, nb), e6 = exact_q6k(x6, y, nb);
            EXPECT_EQ(vemrix::testing::float_bits(ref::vec_dot_q4_k_q8_k(n, x4, y)), vemrix::testing::float_bits(e4));
            EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q4_k_q8_k(n, x4, y)), vemrix::testing::float_bits(e4)) << quant_kernels_target();
            EXPECT_EQ(vemrix::testing::float_bits(ref::vec_dot_q6_k_q8_k(n, x6, y)), vemrix::testing::float_bits(e6));
            EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q6_k_q8_k(n, x6, y)), vemrix::testing::float_bits(e6)) << quant_kernels_target();
        }
    }
}

TEST(QuantKernels, KQuantDotExtremeQuantsStayExact) {
    // Largest magnitudes everywhere: the integer sums must not overflow or saturate.
    std::vector<BlockQ4_K> x4(2);
    std::vector<BlockQ6_K> x6(2);
    for (auto& b : x4) {
        b.d = f16_from_f32(1.0f);
        b.dmin = f16_from_f32(1.0f);
        // All-ones bytes unpack to scale 63, minimum 63 and quant 15. Against activations of -128
        // a block sums to 256 * 63 * 15 * -128 = -30965760.
        std::memset(b.scales, 0xFF, sizeof b.scales);
        std::memset(b.qs, 0xFF, sizeof b.qs);
    }
    for (auto& b : x6) {
        std::memset(b.ql, 0x00, sizeof b.ql);
        std::memset(b.qh, 0x00, sizeof b.qh);  // q = 0 -> -32
        // With quants at -32 and activations at -128, each product is -128 * -32 * -128 = -524288,
        // and a block reaches -134217728.
        for (auto& s : b.scales) s = -128;
        b.d = f16_from_f32(1.0f);
    }
    BlockVec<BlockQ8_K> y(2);
    for (auto& b : y) {
        b.d = 1.0f;
        for (auto& q : b.qs) q = -128;
        // Sixteen quants of -128 add up to -2048, which keeps the sums in step with the quants for
        // the Q4_K minimum term.
        for (auto& s : b.bsums) s = -2048;
    }
    EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q4_k_q8_k(512, x4, y)), vemrix::testing::float_bits(exact_q4k(x4, y, 2)));
    EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q6_k_q8_k(512, x6, y)), vemrix::testing::float_bits(exact_q6k(x6, y, 2)));
    // Flipping the activations to 127 drives the Q6_K sum to the positive side: 256 * 4096 * 127 =
    // 133169152 per block.
    for (auto& b : y) {
        for (auto& q : b.qs) q = 127;
        for (auto& s : b.bsums) s = 127 * 16;
    }
    EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q6_k_q8_k(512, x6, y)), vemrix::testing::float_bits(exact_q6k(x6, y, 2)));
    // The Q6_K product reads the activation quants, not their 16-value sums.
    for (auto& b : y)
        for (auto& s : b.bsums) s = 1234;
    // The true sums here would be 127 * 16 = 2032, so a kernel that applied the -32 offset through
    // bsums would now give another result.
    EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q6_k_q8_k(512, x6, y)), vemrix::testing::float_bits(exact_q6k(x6, y, 2)));
}

// The length counts values and is cut down to whole blocks of 256: 255 gives none, 511 gives one
// and 512 gives two, one more than these spans hold.
TEST(QuantKernels, DotProductsIgnoreAPartialBlockAndCheckSpans) {
    std::mt19937 rng(3);
    const auto x4 = random_q4k(rng, 1);
    const auto x6 = random_q6k(rng, 1);
    const auto y = quantize_row_q8_k(vemrix::testing::normal_random_floats(rng, 256));
    // n = 255 reads nothing, even from empty spans.
    EXPECT_EQ(vec_dot_q4_k_q8_k(255, {}, {}), 0.0f);
    EXPECT_EQ(vec_dot_q6_k_q8_k(255, {}, {}), 0.0f);
    // n = 511 uses the first block only.
    EXPECT_EQ(vec_dot_q4_k_q8_k(511, x4, y), vec_dot_q4_k_q8_k(256, x4, y));
    EXPECT_EQ(vec_dot_q6_k_q8_k(511, x6, y), vec_dot_q6_k_q8_k(256, x6, y));
    // Spans shorter than n/256 blocks stop instead of reading past them.
    EXPECT_THROW(vec_dot_q4_k_q8_k(512, x4, y), InvariantError);
    EXPECT_THROW(vec_dot_q6_k_q8_k(512, x6, y), InvariantError);
    EXPECT_THROW(ref::vec_dot_q4_k_q8_k(512, x4, y), InvariantError);
}

TEST(QuantKernels, MatvecQ8_0MatchesScalarFormAndInOrderSum) {
    std::mt19937 rng(11);
    // Multiples of eight blocks (8 and 64) are mixed with counts that leave 1, 3 or 4 over, such
    // as 9, 67 and 28, so remainder handling is exercised too.
    for (size_t bpr : {1u, 3u, 8u, 9u, 28u, 64u, 67u}) {
        const size_t k = bpr * QK8_0;
        for (size_t rows : {1u, 5u, 16u}) {
            const auto w = vemrix::testing::random_q8_0_blocks(rng, rows * bpr);
            const auto x = vemrix::testing::normal_random_floats(rng, k);
            std::vector<float> got(rows), want(rows);
            matvec_q8_0(got, x, w, k);
            ref::matvec_q8_0(want, x, w, k);
            for (size_t r = 0; r < rows; ++r) {
                ASSERT_EQ(vemrix::testing::float_bits(got[r]), vemrix::testing::float_bits(want[r])) << "bpr " << bpr << " row " << r;
                // The documented order: per block an in-order sum, then per block.
                float acc = 0.0f;
                for (size_t b = 0; b < bpr; ++b) {
                    // Weight rows lie one after another: with 3 blocks per row, row 2 starts at
                    // block 6.
                    const BlockQ8_0& blk = w[r * bpr + b];
                    float s = 0.0f;
                    // The scale is multiplied into the quant first and the activation last;
                    // another grouping could change the rounding.
                    for (size_t j = 0; j < 32; ++j)
                        s = s + x[32 * b + j] * (to_f32(blk.d) * static_cast<float>(blk.qs[j]));
                    // A block's sum is finished before it joins the row total. One running sum
                    // over the whole row would round differently.
                    acc = acc + s;
                }
                EXPECT_EQ(vemrix::testing::float_bits(got[r]), vemrix::testing::float_bits(acc));
            }
        }
    }
}

TEST(QuantKernels, MatvecQ8_0RowLayoutAndShortInputs) {
    std::mt19937 rng(5);
    const auto w = vemrix::testing::random_q8_0_blocks(rng, 4);
    const auto x = vemrix::testing::normal_random_floats(rng, 64);
    std::vector<float> out(2);
    // The output length sets the number of rows, and 64 values make two blocks per row, so the
    // four blocks are used up exactly.
    matvec_q8_0(out, x, w, 64);
    std::vector<float> o0(1), o1(1);
    ref::matvec_q8_0(o0, x, std::span(w).subspan(0, 2), 64);
    ref::matvec_q8_0(o1, x, std::span(w).subspan(2, 2), 64);
    EXPECT_EQ(out[0], o0[0]);  // blocks 0 and 1
    EXPECT_EQ(out[1], o1[0]);  // blocks 2 and 3
    // Fewer than 32 activation values: every output is 0.
    std::vector<float> z(2, 5.0f);
    // The outputs start at 5, so zeros afterwards prove they were written and not just left alone.
    matvec_q8_0(z, std::span(x).first(31), w, 64);
    EXPECT_EQ(z, (std::vector<float>{0.0f, 0.0f}));
    // A row running past the weight span stops.
    std::vector<float> three(3);
    // Three rows of two blocks need six, and the span has four.
    EXPECT_THROW(matvec_q8_0(three, x, w, 64), InvariantError);
}

TEST(QuantKernels, QuantizeRowQ8K) {
    std::vector<float> zeros(256, 0.0f);
    // A block of zeros has no largest magnitude to scale by; it must come out as zero scale and
    // zero quants, not as NaN from a division.
    const auto z = quantize_row_q8_k(zeros);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].d, 0.0f);
    for (auto q : z[0].qs) EXPECT_EQ(q, 0);
    for (auto s : z[0].bsums) EXPECT_EQ(s, 0);

    std::vector<float> x(512);
    std::mt19937 rng(1);
    x = vemrix::testing::normal_random_floats(rng, 512);
    x[3] = 10.0f;  // largest magnitude, positive
    // This ties with index 3 in magnitude but has the opposite sign; the scale must stay positive
    // and this value must land on -127.
    x[4] = -10.0f;
    // A NaN must neither become the block's scale nor spoil its neighbours; it quantizes to 0.
    x[5] = std::numeric_limits<float>::quiet_NaN();
    const auto b = quantize_row_q8_k(x);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].d, 10.0f / 127.0f);
    EXPECT_EQ(b[0].qs[3], 127);
    EXPECT_EQ(b[0].qs[4], -127);
    EXPECT_EQ(b[0].qs[5], 0);
    for (size_t i = 0; i < 2; ++i)
        for (size_t g = 0; g < 16; ++g) {
            int s = 0;
            for (size_t j = 0; j < 16; ++j) s += b[i].qs[16 * g + j];
            // The expected sum comes from the stored quants, so this checks bsums against qs
            // whatever the rounding did. Group 2, for example, covers quants 32 to 47.
            EXPECT_EQ(b[i].bsums[g], s);
        }
    // Halves round away from zero: 2.5 -> 3 and -2.5 -> -3 (iscale = 1 exactly).
    std::vector<float> h(256, 0.0f);
    // A largest magnitude of 127 makes the scale 1, so 2.5 reaches the rounding step unchanged.
    // Rounding halves to even would give 2 and -2 instead.
    h[0] = 127.0f;
    h[1] = 2.5f;
    h[2] = -2.5f;
    const auto hb = quantize_row_q8_k(h);
    EXPECT_EQ(hb[0].qs[1], 3);
    EXPECT_EQ(hb[0].qs[2], -3);

    // Zero is a multiple of 256, so empty input gives an empty result and no error.
    EXPECT_TRUE(quantize_row_q8_k({}).empty());
    std::vector<float> bad(300, 1.0f);
    // The message is checked as well as the type, hence the explicit catch. The 44 it must report
    // is 300 - 256, the values left after the last whole block.
    try {
        quantize_row_q8_k(bad);
        FAIL() << "expected a stop";
    } catch (const InvariantError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("Input length must be multiple of 256 (QK_K)"), std::string::npos) << m;
        EXPECT_NE(m.find("left: 44"), std::string::npos) << m;
    }
}

TEST(QuantKernels, DequantizeQ6KEdgeCases) {
    BlockQ6_K b{};
    b.d = f16_from_f32(0.5f);
    // The scales run from -8 to 7, covering both signs and zero. The subtraction wraps in size_t
    // for i below 8, and the cast to int8_t brings the negative value back.
    for (size_t i = 0; i < 16; ++i) b.scales[i] = static_cast<int8_t>(i - 8);
    std::vector<float> out(256), want(256);
    dequantize_q6_k(b, out);  // all quants 0
    // Worked for value 0: -32 * 0.5 * -8 = 128. The comparison is by value, so the -0.0 that a
    // zero scale produces still equals 0.0.
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(out[i], -32.0f * 0.5f * b.scales[i / 16]) << i;
    std::memset(b.ql, 0xFF, sizeof b.ql);
    std::memset(b.qh, 0xFF, sizeof b.qh);  // all quants 63
    dequantize_q6_k(b, out);
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(out[i], 31.0f * 0.5f * b.scales[i / 16]) << i;
    std::memset(b.ql, 0, sizeof b.ql);
    // 0x20 sets bit 5 alone. Quarter 2 reads bits 4 and 5, gets 2 and so has quant 2 << 4 = 32,
    // which the offset turns into 0; the other quarters read 0 and stay at -32.
    std::memset(b.qh, 0x20, sizeof b.qh);  // q = 32 at quarter k = 2
    dequantize_q6_k(b, out);
    for (size_t i = 0; i < 256; ++i) {
        // Quarter 2 is values 64 to 95 of each half, so the second range is the first moved up by
        // 128.
        const bool zero = (i >= 64 && i < 96) || (i >= 192 && i < 224);
        EXPECT_EQ(out[i], zero ? 0.0f : -32.0f * 0.5f * b.scales[i / 16]) << i;
    }
    // Random blocks: the dispatching form, the scalar form and the per-value formula agree.
    std::mt19937 rng(9);
    for (const auto& blk : random_q6k(rng, 20)) {
        dequantize_q6_k(blk, out);
        ref::dequantize_q6_k(blk, want);
        for (size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(vemrix::testing::float_bits(out[i]), vemrix::testing::float_bits(want[i]));
            // The block scale meets the quant first and the group scale last. The bits are
            // compared, so this order matters.
            const float v = (to_f32(blk.d) * static_cast<float>(q6_of(blk, i) - 32)) *
                            static_cast<float>(blk.scales[i / 16]);
            ASSERT_EQ(vemrix::testing::float_bits(out[i]), vemrix::testing::float_bits(v));
        }
    }
    std::vector<float> shorter(255);
    // One value short of a block must be refused.
    EXPECT_THROW(dequantize_q6_k(b, shorter), InvariantError);
}

TEST(QuantKernels, Q4KScaleUnpacking) {
    uint8_t s[12] = {};
    // 0xC5 is 11 000101 in binary: the low six bits are the scale of group 0, which is 5, and the
    // top two belong to group 4 as 3 << 4 = 48.
    s[0] = 0xC5;
    // The low nibble, 10, completes the scale of group 4: 48 + 10 = 58.
    s[8] = 0x0A;
    uint8_t sc, m;
    q4k_scale_min(s, 0, sc, m);
    EXPECT_EQ(sc, 5);
    q4k_scale_min(s, 4, sc, m);
    EXPECT_EQ(sc, 58);
}

}  // namespace
}  // namespace vemrix

#include <hwy/targets.h>

#include <set>

#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/matmul/tiled.h"

namespace vemrix {
namespace {

// Every instruction set compiled in and usable here (AVX2, SSE4, ... on a
// machine with AVX-512) gives the scalar forms' results.
TEST(QuantKernels, EveryCompiledTargetMatchesScalarForms) {
    std::mt19937 rng(21);
    const size_t nb = 3, k = nb * QK_K;
    const auto x4 = random_q4k(rng, nb);
    const auto x6 = random_q6k(rng, nb);
    // Sized for the longer row below: 864 values are 27 blocks, so five rows need 135. The shorter
    // row of 768 values uses the first 120.
    const auto w8 = vemrix::testing::random_q8_0_blocks(rng, 5 * (k / 32 + 3) );
    const auto act = vemrix::testing::normal_random_floats(rng, k + 96);
    // The quantizer takes only whole blocks of 256, so the 96 extra values are left to the Q8_0
    // product.
    const auto y = quantize_row_q8_k(std::span(act).first(k));
    const auto dense = vemrix::testing::normal_random_floats(rng, 13 * 37);
    const auto wide = vemrix::testing::normal_random_floats(rng, 11 * 53);
    std::vector<bf16> wide_bf;
    for (float v : wide) wide_bf.push_back(bf16_from_f32(v));
    std::vector<std::string> seen;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        // From here to the next call the dispatching forms run on this one target; the name
        // recorded next shows that the switch took effect.
        hwy::SetSupportedTargetsForTest(target);
        seen.push_back(quant_kernels_target());
        EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q4_k_q8_k(k, x4, y)), vemrix::testing::float_bits(ref::vec_dot_q4_k_q8_k(k, x4, y))) << seen.back();
        EXPECT_EQ(vemrix::testing::float_bits(vec_dot_q6_k_q8_k(k, x6, y)), vemrix::testing::float_bits(ref::vec_dot_q6_k_q8_k(k, x6, y))) << seen.back();
        for (size_t kk : {k, k + 96}) {
            std::vector<float> got(5), want(5);
            matvec_q8_0(got, std::span(act).first(kk), w8, kk);
            ref::matvec_q8_0(want, std::span(act).first(kk), w8, kk);
            for (size_t r = 0; r < 5; ++r) EXPECT_EQ(vemrix::testing::float_bits(got[r]), vemrix::testing::float_bits(want[r])) << seen.back();
        }
        // Dense four-lane dots over 11 weight rows (paired, grouped and single rows).
        for (size_t kk : {0u, 16u, 20u, 53u}) {
            float rows[11], brows[11];
            lane_dot_f32_rows(act.data(), wide.data(), 53, 11, kk, rows);
            lane_dot_bf16_rows(act.data(), wide_bf.data(), 53, 11, kk, brows);
            for (size_t j = 0; j < 11; ++j) {
                EXPECT_EQ(vemrix::testing::float_bits(rows[j]), vemrix::testing::float_bits(ref::lane_dot_f32(act.data(), wide.data() + 53 * j, kk))) << seen.back();
                EXPECT_EQ(vemrix::testing::float_bits(brows[j]), vemrix::testing::float_bits(ref::lane_dot_bf16(act.data(), wide_bf.data() + 53 * j, kk)))
                    << seen.back();
            }
        }
        // The matrix drivers (multi-row paths share weight decoding) against
        // per-pair scalar products.
        {
            const size_t m = 9, n = 5, kk = 512;
            // Rows of 512 values take two K-quant blocks or sixteen Q8_0 blocks, which gives the
            // offsets 2 * j and 16 * j used below.
            const auto w4 = random_q4k(rng, n * 2);
            const auto w6 = random_q6k(rng, n * 2);
            const auto wq8 = vemrix::testing::random_q8_0_blocks(rng, n * 16);
            const auto xv = vemrix::testing::normal_random_floats(rng, m * kk);
            const ArrayF32 x = ArrayF32::from_vector({m, kk}, xv);
            const ArrayF32 y4 = matmul_q4_k(x, w4), y6 = matmul_q6_k(x, w6), y8 = matmul_q8_0(x, wq8);
            for (size_t r = 0; r < m; ++r) {
                const std::span<const float> row(xv.data() + r * kk, kk);
                // Each activation row is quantized alone, so a driver that let one row's scale
                // affect another would not match.
                const auto q = quantize_row_q8_k(row);
                for (size_t j = 0; j < n; ++j) {
                    ASSERT_EQ(vemrix::testing::float_bits(y4(r, j)), vemrix::testing::float_bits(ref::vec_dot_q4_k_q8_k(kk, std::span(w4).subspan(2 * j, 2), q))) << seen.back();
                    ASSERT_EQ(vemrix::testing::float_bits(y6(r, j)), vemrix::testing::float_bits(ref::vec_dot_q6_k_q8_k(kk, std::span(w6).subspan(2 * j, 2), q))) << seen.back();
                    float o;
                    ref::matvec_q8_0(std::span(&o, 1), row, std::span(wq8).subspan(16 * j, 16), kk);
                    ASSERT_EQ(vemrix::testing::float_bits(y8(r, j)), vemrix::testing::float_bits(o)) << seen.back();
                }
            }
        }
        {
            auto qx = vemrix::testing::normal_random_floats(rng, 768, 3.0f);
            qx[5] = std::numeric_limits<float>::quiet_NaN();
            // This value dwarfs the rest of the second block, so its neighbours quantize to 0.
            qx[300] = 1e30f;
            for (size_t i = 512; i < 768; ++i) qx[i] = 0.0f;
            // As the largest magnitude of the third block, 127 makes its scale 1, so the next
            // three values test rounding directly.
            qx[600] = 127.0f;
            qx[601] = 2.5f;
            qx[602] = -2.5f;
            // This is the largest float below 0.5. Adding 0.5 in float rounds up to 1, so rounding
            // by adding a half and truncating would give 1 where 0 is nearest.
            qx[603] = 0.49999997f;
            BlockVec<BlockQ8_K> got(3), want(3);
            quantize_row_q8_k_into(qx, got);
            ref::quantize_row_q8_k_into(qx, want);
            // Comparing bytes covers scales, quants and sums at once.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), 3 * sizeof(BlockQ8_K)), 0) << seen.back();
        }
        std::vector<float> dq(256), dr(256);
        for (const auto& blk : x6) {
            dequantize_q6_k(blk, dq);
            ref::dequantize_q6_k(blk, dr);
            for (size_t i = 0; i < 256; ++i) ASSERT_EQ(vemrix::testing::float_bits(dq[i]), vemrix::testing::float_bits(dr[i])) << seen.back();
        }
        // Tiled kernel: 19 rows (a partial lane group), 13 features (8 + 4 + 1).
        std::vector<float> t_got(19 * 13), t_want(19 * 13);
        // Runs without a bias and then with the first 13 dense values as one. The cast gives both
        // list entries the same type, without which the loop would not compile.
        for (const float* bias : {static_cast<const float*>(nullptr), dense.data()}) {
            tiled_f32_block(act.data(), 19, 37, dense.data(), 13, bias, t_got.data(), 13);
            ref::tiled_f32_block(act.data(), 19, 37, dense.data(), 13, bias, t_want.data(), 13);
            for (size_t i = 0; i < t_got.size(); ++i) ASSERT_EQ(vemrix::testing::float_bits(t_got[i]), vemrix::testing::float_bits(t_want[i])) << seen.back();
        }
    }
    // Hands the choice of target back to normal detection; otherwise the last forced target would
    // stay in use for later tests in this process.
    hwy::SetSupportedTargetsForTest(0);
    // Dispatch really switched: one distinct target name per run.
    std::string names;
    for (const auto& n : seen) names += n + " ";
    // If forcing had no effect, the passes would report the same name and the set would be smaller
    // than the list.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << names;
    RecordProperty("targets", names);
}

// A Q8_0 activation row is laid out for the lane count of the instruction set
// in use; reading it under another one stops instead of giving wrong sums.
TEST(QuantKernels, Q8_0ActivationRefusesAnotherInstructionSet) {
    std::mt19937 rng(22);
    const auto act = vemrix::testing::normal_random_floats(rng, 1024);
    const auto w = vemrix::testing::random_q8_0_blocks(rng, 32);
    std::vector<std::pair<int64_t, size_t>> targets;  // (target, group lanes)
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        // The activation is built while its target is forced, so the recorded lane count is the
        // one that target lays rows out for.
        targets.emplace_back(target, Q8_0Activation(act).lanes_for_test());
    }
    // Writing a + 1 < size avoids the unsigned wrap that size - 1 would suffer on an empty list.
    for (size_t a = 0; a + 1 < targets.size(); ++a) {
        // Equal lane counts give no mismatch to refuse, so only neighbours that differ are tested.
        if (targets[a].second == targets[a + 1].second) continue;
        hwy::SetSupportedTargetsForTest(targets[a].first);
        // The row must be laid out before the switch below, so that its layout and the active
        // target disagree when matvec runs.
        const Q8_0Activation row(act);
        hwy::SetSupportedTargetsForTest(targets[a + 1].first);
        float out[1];
        EXPECT_THROW(row.matvec(std::span(out, 1), w, 1024), InvariantError);
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace vemrix
