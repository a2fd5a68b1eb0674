// The multi-row bf16 lane products hold every output to the one-row four-lane
// order bit for bit, under every instruction set compiled in: row counts
// around the register block (6) and its remainders, feature counts around the
// panel (16) and the four-feature quarters, widths with and without a tail
// and across the 512-value chunks, and non-trivial row strides.
#include "engine/cpu/matmul/lane_dot_block.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/base/half.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/matmul.h"
#include "support/random_arrays.h"
#include "support/target_checks.h"

namespace vemrix {
namespace {

struct BlockCase {
    size_t m, n, k;
};

TEST(LaneDotBlock, EveryOutputIsTheOneRowLaneOrder) {
    std::mt19937 rng(31);
    const BlockCase cases[] = {{1, 1, 16},  {2, 3, 5},    {5, 17, 20},   {6, 16, 256},
                               {7, 4, 300}, {12, 33, 47}, {13, 5, 1030}, {64, 64, 512},
                               {3, 31, 0},  {11, 20, 784}};
    for (const BlockCase& c : cases) {
        // Padded rows: the strides differ from the widths.
        const size_t ldx = c.k + 3, ldw = c.k + 5, ldo = c.n + 2;
        const std::vector<float> x = testing::normal_random_floats(rng, c.m * ldx + 1);
        const std::vector<float> wf = testing::normal_random_floats(rng, c.n * ldw + 1, 0.05f);
        std::vector<bf16> w(wf.size());
        for (size_t i = 0; i < wf.size(); ++i) w[i] = bf16_from_f32(wf[i]);
        std::vector<float> want(c.m * ldo, -7.0f);
        for (size_t r = 0; r < c.m; ++r)
            for (size_t j = 0; j < c.n; ++j)
                want[r * ldo + j] = ref::lane_dot_bf16(&x[r * ldx], &w[j * ldw], c.k);
        testing::for_each_hwy_target([&](const std::string& target) {
            std::vector<float> got(c.m * ldo, -7.0f);
            lane_dot_bf16_block(x.data(), ldx, c.m, w.data(), ldw, c.n, c.k, got.data(), ldo);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(testing::same_float_bits(got[i], want[i]))
                    << target << " m=" << c.m << " n=" << c.n << " k=" << c.k << " at " << i / ldo
                    << "," << i % ldo;
        });
    }
}

// The one-row products (blocks of eight weight rows, the rest in fours and
// singly) against the scalar order, with row counts around the blocks.
TEST(LaneDotBlock, OneRowProductsKeepTheLaneOrder) {
    std::mt19937 rng(33);
    for (size_t k : {16u, 37u, 1030u}) {
        const size_t rows = 19, ldw = k + 2;
        const std::vector<float> x = testing::normal_random_floats(rng, k);
        const std::vector<float> wf = testing::normal_random_floats(rng, rows * ldw, 0.05f);
        std::vector<bf16> w(wf.size());
        for (size_t i = 0; i < wf.size(); ++i) w[i] = bf16_from_f32(wf[i]);
        testing::for_each_hwy_target([&](const std::string& target) {
            for (size_t n : {8u, 12u, 16u, 19u}) {
                std::vector<float> got(n);
                lane_dot_bf16_rows(x.data(), w.data(), ldw, n, k, got.data());
                for (size_t j = 0; j < n; ++j)
                    ASSERT_TRUE(testing::same_float_bits(
                        got[j], ref::lane_dot_bf16(x.data(), &w[j * ldw], k)))
                        << target << " k=" << k << " rows=" << n << " row " << j;
            }
        });
    }
}

// The product of a layer (units of 128 rows by 64 features on the pool) gives
// every row what the same row alone gives.
TEST(LaneDotBlock, ManyRowProductEqualsRowByRow) {
    std::mt19937 rng(32);
    const size_t m = 140, n = 150, k = 536;
    const ArrayF32 x = testing::normal_random_matrix(rng, m, k, 1.0f);
    const ArrayF32 wf = testing::normal_random_matrix(rng, n, k, 0.05f);
    std::vector<bf16> wv;
    for (float v : wf.to_vector()) wv.push_back(bf16_from_f32(v));
    const Array<bf16> w = Array<bf16>::from_vector({n, k}, wv);
    testing::for_each_hwy_target([&](const std::string& target) {
        const ArrayF32 all = pool::with_threads(4, [&] { return matmul_bf16_native(x, w); });
        for (size_t r = 0; r < m; r += 13) {
            const ArrayF32 one = matmul_bf16_native(x.slice_axis(0, r, r + 1).to_owned(), w);
            for (size_t j = 0; j < n; ++j)
                ASSERT_TRUE(testing::same_float_bits(all(r, j), one(0, j)))
                    << target << " row " << r << " feature " << j;
        }
    });
}

}  // namespace
}  // namespace vemrix
