// The Q8_0 row product in every instruction set this build carries, against
// the scalar form bit for bit: many block and row counts (full lane groups,
// partial ones, tails), extreme quants, scales and activations, and the
// pool-parallel driver at several thread counts.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/matmul/matmul.h"
#include "support/float_bits.h"
#include "support/target_checks.h"
#include "support/random_arrays.h"
#include "support/random_blocks.h"

namespace vemrix {
namespace {

void q8rows_expect_matches_ref(const std::vector<float>& x, const std::vector<BlockQ8_0>& w, size_t rows, size_t k,
                               const std::string& what) {
    std::vector<float> got(rows, -1.0f), want(rows, -2.0f);
    matvec_q8_0(got, x, w, k);
    ref::matvec_q8_0(want, x, w, k);
    for (size_t r = 0; r < rows; ++r) EXPECT_TRUE(vemrix::testing::same_float_bits(got[r], want[r])) << what << " row " << r;
}

TEST(Q8_0Rows, EveryTargetMatchesScalarFormAtManyShapes) {
    std::mt19937 rng(41);
    // Blocks per weight row around the 8- and 16-block groups, and the
    // activation's blocks (all of them, or fewer than a row holds).
    struct Shape {
        size_t bpr, used;
    };
    const Shape shapes[] = {{1, 1},   {7, 7},   {8, 8},   {9, 9},   {15, 15}, {16, 16}, {17, 17},
                            {24, 24}, {31, 31}, {33, 33}, {64, 64}, {67, 67}, {40, 17}, {64, 48}};
    // Row counts below, at and past the sixteen rows read side by side.
    const size_t row_counts[] = {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 35};
    vemrix::testing::for_each_hwy_target([&](const std::string& target) {
        for (const Shape& s : shapes)
            for (size_t rows : row_counts) {
                const auto w = vemrix::testing::random_q8_0_blocks(rng, rows * s.bpr);
                const auto x = vemrix::testing::normal_random_floats(rng, s.used * QK8_0);
                q8rows_expect_matches_ref(x, w, rows, s.bpr * QK8_0,
                                          target + " bpr " + std::to_string(s.bpr) + " used " +
                                              std::to_string(s.used) + " rows " + std::to_string(rows));
            }
    });
}

TEST(Q8_0Rows, ExtremeQuantsScalesAndActivationsMatchScalarForm) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // f16 scale bits: largest finite (+-65504), smallest subnormal, zero and
    // minus zero, infinities, a NaN.
    const uint16_t scales[] = {0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x3C00};
    struct Quants {
        const char* name;
        int fill;  // every quant this value, or the position pattern below when 1000
    };
    const Quants quants[] = {{"all -128", -128}, {"all 127", 127}, {"all 0", 0}, {"mixed", 1000}};
    struct Acts {
        const char* name;
        float value;  // every activation this value, or normal random values with spikes when 0
    };
    const Acts acts[] = {{"random with spikes", 0.0f}, {"3e38", 3e38f}, {"-1e-40", -1e-40f}, {"nan", nan},
                         {"inf", inf}};
    const size_t bpr = 37, rows = 19, k = bpr * QK8_0;  // two 16-block groups and a tail; 16 rows and 3
    std::mt19937 rng(42);
    vemrix::testing::for_each_hwy_target([&](const std::string& target) {
        for (const Quants& q : quants)
            for (const Acts& a : acts) {
                // Every row meets every scale in some block, among ordinary ones.
                std::vector<BlockQ8_0> w = vemrix::testing::random_q8_0_blocks(rng, rows * bpr);
                for (size_t r = 0; r < rows; ++r)
                    for (size_t b = 0; b < bpr; ++b) {
                        BlockQ8_0& blk = w[r * bpr + b];
                        if ((r + b) % 3 == 0) blk.d = f16::from_bits(scales[(r * 7 + b) % std::size(scales)]);
                        for (size_t j = 0; j < QK8_0; ++j)
                            blk.qs[j] = static_cast<int8_t>(
                                q.fill == 1000 ? (j % 4 == 0 ? -128 : j % 4 == 1 ? 127 : j % 4 == 2 ? 0 : blk.qs[j])
                                               : q.fill);
                    }
                std::vector<float> x(k, a.value);
                if (a.value == 0.0f) {
                    x = vemrix::testing::normal_random_floats(rng, k, 100.0f);
                    x[3] = 3e38f;
                    x[70] = -3e38f;
                    x[500] = -0.0f;
                    x[900] = 1e-45f;
                }
                q8rows_expect_matches_ref(x, w, rows, k, target + " quants " + q.name + " activations " + a.name);
            }
        // A NaN or infinite activation among finite ones, and a row whose
        // sum overflows only in its last block.
        std::vector<BlockQ8_0> w = vemrix::testing::random_q8_0_blocks(rng, rows * bpr);
        for (float special : {nan, inf, -inf}) {
            auto x = vemrix::testing::normal_random_floats(rng, k);
            x[k / 2 + 5] = special;
            q8rows_expect_matches_ref(x, w, rows, k, target + " one special activation");
        }
        for (size_t j = 0; j < QK8_0; ++j) w[bpr - 1].qs[j] = 127;
        w[bpr - 1].d = f16::from_bits(0x7BFF);
        std::vector<float> x(k, 1.0f);
        for (size_t j = k - QK8_0; j < k; ++j) x[j] = 3e38f;
        q8rows_expect_matches_ref(x, w, rows, k, target + " overflow in the last block");
    });
}

// The matrix driver (one activation row: dynamic units of weight rows; a few
// rows: the shared-decoding form) gives every output the scalar value
// whatever the thread count.
TEST(Q8_0Rows, DriverMatchesScalarFormAtEveryThreadCount) {
    std::mt19937 rng(43);
    const size_t k = 2048, n = 300;  // units of several sizes and a ragged last one
    const auto w = vemrix::testing::random_q8_0_blocks(rng, n * (k / QK8_0));
    for (size_t m : {1u, 3u}) {
        const auto xv = vemrix::testing::normal_random_floats(rng, m * k);
        std::vector<float> want(m * n);
        for (size_t r = 0; r < m; ++r)
            ref::matvec_q8_0(std::span(want).subspan(r * n, n), std::span(xv).subspan(r * k, k), w, k);
        const ArrayF32 x = ArrayF32::from_vector({m, k}, xv);
        vemrix::testing::for_each_hwy_target([&](const std::string& target) {
            for (size_t threads : {1u, 2u, 8u}) {
                const ArrayF32 y = pool::with_threads(threads, [&] { return matmul_q8_0(x, w); });
                ASSERT_EQ(y.size(), m * n);
                for (size_t i = 0; i < m * n; ++i)
                    ASSERT_TRUE(vemrix::testing::same_float_bits(y.data()[i], want[i]))
                        << target << " m " << m << " threads " << threads << " output " << i;
            }
        });
    }
}

}  // namespace
}  // namespace vemrix
