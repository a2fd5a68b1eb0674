// Q8_0 weights held in sixteen-row groups: the packing keeps every block
// (row lookups, dequantization and a copy back to row order give the
// original values), and the products over the groups, in every instruction
// set this build carries, equal the scalar form over the original rows bit for
// bit: row counts that are not multiples of a group, row ranges that cut
// groups, extreme scales and quants, one and many activation rows (the
// row-lane forms), and 1, 2 and 8 threads.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/pool.h"
#include "engine/layer_weights/embedding_tables.h"
#include "engine/cpu/encoder/embed_lookup.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/cpu/linear_layer/shared_input_products.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/typed_tensor.h"
#include "support/float_bits.h"
#include "support/target_checks.h"
#include "support/random_arrays.h"
#include "support/random_blocks.h"

namespace vemrix {
namespace {

QuantizedMatrix<BlockQ8_0> q8groups_matrix(const std::vector<BlockQ8_0>& blocks, size_t rows, size_t k) {
    QuantizedMatrix<BlockQ8_0> m;
    m.rows = rows;
    m.cols = k;
    m.blocks.assign(blocks.begin(), blocks.end());
    return m;
}

// Weights with extreme scales (largest finite, subnormal, zero, infinite,
// NaN) and quants (-128, 127) among ordinary ones.
std::vector<BlockQ8_0> q8groups_extreme_blocks(std::mt19937& rng, size_t rows, size_t bpr) {
    const uint16_t scales[] = {0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x03FF};
    auto w = vemrix::testing::random_q8_0_blocks(rng, rows * bpr);
    for (size_t r = 0; r < rows; ++r)
        for (size_t b = 0; b < bpr; ++b) {
            BlockQ8_0& blk = w[r * bpr + b];
            if ((r + 2 * b) % 5 == 0) blk.d = f16::from_bits(scales[(r * 3 + b) % std::size(scales)]);
            if ((r + b) % 4 == 1)
                for (size_t j = 0; j < QK8_0; ++j) blk.qs[j] = static_cast<int8_t>(j % 2 ? 127 : -128);
        }
    return w;
}

TEST(Q8_0RowGroups, PackingKeepsEveryBlockForEveryReader) {
    std::mt19937 rng(61);
    for (size_t rows : {15u, 16u, 17u, 33u, 48u}) {
        for (size_t bpr : {1u, 3u, 64u}) {
            const size_t k = bpr * QK8_0;
            const auto blocks = q8groups_extreme_blocks(rng, rows, bpr);
            const auto orig = q8groups_matrix(blocks, rows, k);
            auto m = orig;
            q8_0_pack_row_groups(m);
            const std::string what = "rows " + std::to_string(rows) + " bpr " + std::to_string(bpr);
            EXPECT_EQ(m.packed_rows, rows / kQ8GroupRows * kQ8GroupRows) << what;
            ASSERT_EQ(m.blocks.size(), orig.blocks.size()) << what;  // no second copy
            if (rows >= kQ8GroupRows) {
                EXPECT_NE(std::memcmp(m.blocks.data(), orig.blocks.data(), m.blocks.size() * sizeof(BlockQ8_0)), 0)
                    << what;
                EXPECT_THROW(m.row(0), InvariantError) << what;
            }
            // Packing twice changes nothing.
            auto twice = m;
            q8_0_pack_row_groups(twice);
            EXPECT_EQ(std::memcmp(twice.blocks.data(), m.blocks.data(), m.blocks.size() * sizeof(BlockQ8_0)), 0);
            // Back to row order: the same bytes.
            const auto back = q8_0_row_order(m);
            EXPECT_EQ(back.packed_rows, 0u);
            EXPECT_EQ(std::memcmp(back.blocks.data(), orig.blocks.data(), m.blocks.size() * sizeof(BlockQ8_0)), 0)
                << what;
            // Dequantization and row lookups give the original values.
            const ArrayF32 want = *dequantize_matrix(orig);
            const ArrayF32 got = *dequantize_matrix(m);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(vemrix::testing::same_float_bits(got.data()[i], want.data()[i])) << what << " value " << i;
            const EmbeddingTable table(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(m));
            std::vector<float> row(k);
            for (size_t r = 0; r < rows; ++r) {
                table.row_into(r, row.data());
                for (size_t j = 0; j < k; ++j)
                    ASSERT_TRUE(vemrix::testing::same_float_bits(row[j], want.data()[r * k + j])) << what << " row " << r;
            }
            std::vector<uint32_t> id_values;
            for (size_t r = 0; r < rows; r += 5) id_values.push_back(static_cast<uint32_t>(r));
            const auto ids = Array<uint32_t>::from_vector({1, id_values.size()}, id_values);
            const ArrayF32 looked = ArrayF32::zeros({1, id_values.size(), k});
            embed_lookup_q8(looked, ids, m);
            for (size_t t = 0; t < id_values.size(); ++t)
                for (size_t j = 0; j < k; ++j)
                    ASSERT_TRUE(vemrix::testing::same_float_bits(looked.data()[t * k + j], want.data()[id_values[t] * k + j]))
                        << what << " lookup of row " << id_values[t];
        }
    }
}

TEST(Q8_0RowGroups, OneRowProductMatchesScalarFormOnEveryTarget) {
    std::mt19937 rng(62);
    struct Case {
        size_t rows, bpr;
    };
    const Case cases[] = {{16, 1}, {17, 2}, {33, 3}, {32, 8}, {48, 37}, {50, 64}};
    vemrix::testing::for_each_hwy_target([&](const std::string& target) {
        for (const Case& c : cases) {
            const size_t k = c.bpr * QK8_0;
            const auto blocks = q8groups_extreme_blocks(rng, c.rows, c.bpr);
            auto m = q8groups_matrix(blocks, c.rows, k);
            q8_0_pack_row_groups(m);
            for (bool special : {false, true}) {
                auto x = vemrix::testing::normal_random_floats(rng, k, 10.0f);
                if (special) {
                    x[0] = 3e38f;
                    x[k - 1] = -1e-40f;
                    if (k > 40) x[40] = std::numeric_limits<float>::infinity();
                }
                std::vector<float> want(c.rows);
                ref::matvec_q8_0(want, x, blocks, k);
                const Q8_0Activation act(x);
                // The whole matrix and ranges that cut groups.
                const std::pair<size_t, size_t> ranges[] = {{0, c.rows}, {8, c.rows}, {3, 21}, {c.rows - 1, c.rows}};
                for (auto [j0, j1] : ranges) {
                    if (j1 > c.rows || j0 >= j1) continue;
                    std::vector<float> got(j1 - j0, -7.0f);
                    q8_0_grouped_matvec(act, m, j0, j1, got.data());
                    for (size_t j = j0; j < j1; ++j)
                        ASSERT_TRUE(vemrix::testing::same_float_bits(got[j - j0], want[j]))
                            << target << " rows " << c.rows << " bpr " << c.bpr << " range " << j0 << ".." << j1
                            << " row " << j << (special ? " special activations" : "");
                }
            }
        }
    });
}

// The layer's product (one row: dynamic units; a few rows; sixteen and more:
// the row-lane forms) and the shared-input product, at 1, 2 and 8 threads.
TEST(Q8_0RowGroups, LayerProductsMatchScalarFormOnEveryTargetAndThreadCount) {
    std::mt19937 rng(63);
    const size_t k = 320, n = 300;  // an odd block count per row, a ragged last group
    const auto blocks = q8groups_extreme_blocks(rng, n, k / QK8_0);
    const LinearLayer layer = LinearLayer::new_q8_0(q8groups_matrix(blocks, n, k), std::nullopt);
    ASSERT_EQ((**layer.weights.q8_0()).packed_rows, n / kQ8GroupRows * kQ8GroupRows);
    for (size_t m : {1u, 3u, 16u, 37u, 70u}) {
        const auto xv = vemrix::testing::normal_random_floats(rng, m * k, 4.0f);
        std::vector<float> want(m * n);
        for (size_t r = 0; r < m; ++r)
            ref::matvec_q8_0(std::span(want).subspan(r * n, n), std::span(xv).subspan(r * k, k), blocks, k);
        const ArrayF32 x = ArrayF32::from_vector({m, k}, xv);
        // Every form: the row lanes over row groups from 16 rows (8 with AVX2).
        vemrix::testing::for_each_kernel_form([&](const std::string& target) {
            for (size_t threads : {1u, 2u, 8u}) {
                const ArrayF32 y = pool::with_threads(threads, [&] { return layer.matmul(x); });
                ASSERT_EQ(y.size(), m * n);
                for (size_t i = 0; i < m * n; ++i)
                    ASSERT_TRUE(vemrix::testing::same_float_bits(y.data()[i], want[i]))
                        << target << " m " << m << " threads " << threads << " output " << i;
                const LinearLayer* layers[] = {&layer, &layer};
                const auto ys = pool::with_threads(threads, [&] { return matmul_shared_input(x, layers); });
                ASSERT_EQ(ys.size(), 2u);
                for (const ArrayF32& ysh : ys)
                    for (size_t i = 0; i < m * n; ++i)
                        ASSERT_TRUE(vemrix::testing::same_float_bits(ysh.data()[i], want[i]))
                            << target << " shared input m " << m << " threads " << threads << " output " << i;
            }
        });
    }
}

}  // namespace
}  // namespace vemrix
