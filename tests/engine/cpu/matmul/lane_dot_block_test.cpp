// The multi-row bf16 lane products hold every output to the one-row four-lane
// order bit for bit, under every instruction set compiled in, from packed
// rows and from rows read in place: row counts around the row blocks (4 to 6
// rows) and their splits, feature counts around the strips (4 with AVX2, 16
// with AVX-512), widths with and without a tail and across the 256-value
// chunks and their widening pieces, and non-trivial row strides.
#include "engine/cpu/matmul/lane_dot_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/half.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/bf16_prompt_products.h"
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
    const BlockCase cases[] = {{1, 1, 16},    {2, 3, 5},     {5, 17, 20},   {6, 16, 256},  {7, 4, 300},
                               {12, 33, 47},  {13, 5, 1030}, {64, 64, 512}, {3, 31, 0},    {11, 20, 784},
                               {8, 18, 272},  {9, 48, 528},  {19, 7, 1036}, {26, 50, 128}, {4, 1, 64}};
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
            // As for this product alone (rows in place where the form reads
            // them so), and as for one of many weight rows (packed).
            for (size_t features : {c.n, size_t{1} << 20}) {
                std::vector<float> got(c.m * ldo, -7.0f);
                lane_dot_bf16_block(x.data(), ldx, c.m, w.data(), ldw, c.n, c.k, got.data(), ldo, features);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(testing::same_float_bits(got[i], want[i]))
                        << target << " m=" << c.m << " n=" << c.n << " k=" << c.k << " features " << features
                        << " at " << i / ldo << "," << i % ldo;
            }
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

// Row blocks: consecutive, 4 to 6 rows from 8 rows on, covering every row.
TEST(LaneDotBlock, RowBlocksCoverTheRowsInBlocksOfFourToSix) {
    for (size_t m : {0u, 1u, 3u, 6u, 7u, 8u, 13u, 128u, 130u, 2047u}) {
        const std::vector<size_t> starts = bf16_row_blocks(m);
        ASSERT_EQ(starts.front(), 0u);
        ASSERT_EQ(starts.back(), m);
        for (size_t b = 0; b + 1 < starts.size(); ++b) {
            const size_t rows = starts[b + 1] - starts[b];
            EXPECT_LE(rows, 6u) << "m=" << m;
            if (m >= 8) {
                EXPECT_GE(rows, 4u) << "m=" << m;
            }
            EXPECT_GE(rows, 1u) << "m=" << m;
        }
    }
}

// The packed rows lie as documented (chunk c from 4 m C c, C the chunk's
// groups in each form, block b of it from 4 starts[b] nq, group q of the
// block's row r at 4 (R q + r) from there), in a buffer aligned for streamed
// stores or not.
TEST(LaneDotBlock, PackedRowsFollowTheirLayoutWhereverTheBufferLies) {
    std::mt19937 rng(36);
    // 41 rows: six blocks of 6 and one of 5; 1040 values: chunks of 64 (or
    // 128) groups and one of 4; 896 values: one chunk (AVX2) or chunks of 64
    // groups; padded rows.
    const size_t m = 41;
    for (const size_t k : {size_t{1040}, size_t{896}}) {
        const size_t ldx = k + 3, k16 = k / 16 * 16, groups = k16 / 4;
        const std::vector<float> x = testing::normal_random_floats(rng, m * ldx);
        const std::vector<size_t> starts = bf16_row_blocks(m);
        testing::for_each_hwy_target([&](const std::string& target) {
            const size_t chunk = bf16_chunk_groups(k);
            ASSERT_TRUE(chunk == 64 || chunk == 128 || (chunk == groups && groups <= 224)) << target << " k " << k;
            std::vector<float> want(m * k16, 0.0f);
            for (size_t c = 0; c * chunk < groups; ++c) {
                const size_t q0 = chunk * c, nq = std::min(chunk, groups - q0);
                for (size_t b = 0; b + 1 < starts.size(); ++b) {
                    const size_t rows = starts[b + 1] - starts[b];
                    for (size_t r = 0; r < rows; ++r)
                        for (size_t q = 0; q < nq; ++q)
                            for (size_t i = 0; i < 4; ++i)
                                want[4 * m * q0 + 4 * starts[b] * nq + 4 * (rows * q + r) + i] =
                                    x[ldx * (starts[b] + r) + 4 * (q0 + q) + i];
                }
            }
            // Room for a start 64-byte aligned and one a float past it.
            std::vector<float> buffer(m * k16 + 32);
            float* aligned = buffer.data() + (16 - reinterpret_cast<uintptr_t>(buffer.data()) / 4 % 16) % 16;
            for (float* packed : {aligned, aligned + 1}) {
                std::fill(buffer.begin(), buffer.end(), -7.0f);
                bf16_pack_rows(x.data(), ldx, m, k, starts.data(), 0, starts.size() - 1, packed);
                ASSERT_EQ(std::memcmp(packed, want.data(), want.size() * sizeof(float)), 0)
                    << target << " k " << k << ": buffer at " << (packed - aligned)
                    << " floats past a 64-byte boundary";
            }
        });
    }
}

// Several products of one input in one region (query, key and value; gate
// and up), with and without a bias: each output is the scalar lane order of
// its rows plus its bias, for every thread count and every Highway target,
// with bands of row blocks and of features cut off their full sizes, the rows
// packed (230, 130, 160 and 512 features) or read in place (102, 128 and
// 40), in widths of one chunk (up to 896 values with AVX2, in bands of up to
// 128 features) or several.
TEST(LaneDotBlock, PromptProductsShareTheRowsAndAddTheBias) {
    std::mt19937 rng(34);
    struct Case {
        size_t m, k;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {{150, 272, {70, 16, 16}}, {9, 1030, {130}}, {300, 48, {33, 200}},
                          {40, 2048, {64, 64}},     {130, 896, {160}}, {20, 912, {40}},
                          {24, 896, {512}}};
    for (const Case& c : cases) {
        const std::vector<float> x = testing::normal_random_floats(rng, c.m * c.k);
        std::vector<std::vector<bf16>> ws;
        std::vector<std::vector<float>> biases;
        for (size_t n : c.sizes) {
            const std::vector<float> wf = testing::normal_random_floats(rng, n * c.k, 0.05f);
            std::vector<bf16> w(wf.size());
            for (size_t i = 0; i < wf.size(); ++i) w[i] = bf16_from_f32(wf[i]);
            ws.push_back(std::move(w));
            biases.push_back(testing::normal_random_floats(rng, n));
        }
        testing::for_each_hwy_target([&](const std::string& target) {
            for (size_t threads : {1u, 3u, 4u}) {
                std::vector<std::vector<float>> outs;
                for (size_t n : c.sizes) outs.emplace_back(c.m * n, -7.0f);
                std::vector<Bf16Product> prods;
                for (size_t p = 0; p < c.sizes.size(); ++p)
                    prods.push_back({ws[p].data(), c.sizes[p], outs[p].data(), c.sizes[p],
                                     p == 1 ? nullptr : biases[p].data()});
                pool::with_threads(threads, [&] {
                    size_t features = 0;
                    for (size_t n : c.sizes) features += n;
                    const Bf16PromptRows rows(x.data(), c.k, c.m, c.k, features);
                    bf16_prompt_products(rows, prods);
                });
                for (size_t p = 0; p < c.sizes.size(); ++p)
                    for (size_t r = 0; r < c.m; ++r)
                        for (size_t j = 0; j < c.sizes[p]; ++j) {
                            float want = ref::lane_dot_bf16(&x[r * c.k], &ws[p][j * c.k], c.k);
                            if (p != 1) want = want + biases[p][j];
                            ASSERT_TRUE(testing::same_float_bits(outs[p][r * c.sizes[p] + j], want))
                                << target << " threads " << threads << " product " << p << " at " << r << "," << j;
                        }
            }
        });
    }
}

// Blocks of one unit shared by several threads (widths of one chunk): each
// block runs once, on whichever thread takes it, with its tail values and its
// bias added once; blocks taken before, or a word that names another unit,
// leave their outputs alone; wider widths refuse to share.
TEST(LaneDotBlock, SharedBlocksRunOnceWhicheverThreadTakesThem) {
    std::mt19937 rng(36);
    for (const size_t k : {size_t{896}, size_t{900}, size_t{48}, size_t{8}}) {
        const size_t m = 150, n = 40, ldo = n;
        const std::vector<float> x = testing::normal_random_floats(rng, m * k);
        const std::vector<float> wf = testing::normal_random_floats(rng, n * k, 0.05f);
        const std::vector<float> bias = testing::normal_random_floats(rng, n);
        std::vector<bf16> w(wf.size());
        for (size_t i = 0; i < wf.size(); ++i) w[i] = bf16_from_f32(wf[i]);
        const std::vector<size_t> starts = bf16_row_blocks(m);
        const size_t blocks = starts.size() - 1, skipped = 5;
        std::vector<float> want(m * ldo);
        for (size_t r = 0; r < m; ++r)
            for (size_t j = 0; j < n; ++j) want[r * ldo + j] = ref::lane_dot_bf16(&x[r * k], &w[j * k], k) + bias[j];
        testing::for_each_hwy_target([&](const std::string& target) {
            if (bf16_chunk_groups(k) < k / 16 * 4) {
                std::atomic<uint64_t> word{Bf16BlockClaims::start(1, 0)};
                const Bf16BlockClaims claims{&word, 1};
                std::vector<float> got(m * ldo);
                EXPECT_THROW(lane_dot_bf16_block_packed(nullptr, x.data(), k, m, k, starts.data(), 0, blocks, w.data(),
                                                        k, n, got.data(), ldo, nullptr, 0, bias.data(), &claims),
                             InvariantError)
                    << target << " k=" << k;
                return;
            }
            for (const bool packed_rows : {true, false}) {
                if (!packed_rows && !bf16_rows_in_place(n)) continue;
                std::vector<float> packed(m * (k / 16 * 16) + 1);
                if (packed_rows) bf16_pack_rows(x.data(), k, m, k, starts.data(), 0, blocks, packed.data());
                const float* rows = packed_rows ? packed.data() : nullptr;
                // Three threads on one word whose first blocks were taken.
                std::atomic<uint64_t> word{Bf16BlockClaims::start(7, skipped)};
                const Bf16BlockClaims claims{&word, 7};
                std::vector<float> got(m * ldo, -7.0f);
                auto share = [&] {
                    lane_dot_bf16_block_packed(rows, x.data(), k, m, k, starts.data(), 0, blocks, w.data(), k, n,
                                               got.data(), ldo, nullptr, 0, bias.data(), &claims);
                };
                std::thread a(share), b(share);
                share();
                a.join();
                b.join();
                EXPECT_EQ(claims.left(blocks), 0u);
                for (size_t r = 0; r < m; ++r)
                    for (size_t j = 0; j < n; ++j) {
                        const float g = got[r * ldo + j];
                        ASSERT_TRUE(r < starts[skipped] ? g == -7.0f : testing::same_float_bits(g, want[r * ldo + j]))
                            << target << " k=" << k << " packed " << packed_rows << " at " << r << "," << j;
                    }
                // A word that has moved on to another unit: nothing runs.
                const Bf16BlockClaims stale{&word, 6};
                std::vector<float> untouched(m * ldo, -7.0f);
                word = Bf16BlockClaims::start(7, 0);
                lane_dot_bf16_block_packed(rows, x.data(), k, m, k, starts.data(), 0, blocks, w.data(), k, n,
                                           untouched.data(), ldo, nullptr, 0, bias.data(), &stale);
                EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float v) { return v == -7.0f; }));
                EXPECT_EQ(claims.left(blocks), blocks);
            }
        });
    }
}

// The units cover every product's features and keep every thread busy when
// there is enough work: lanes that wait between chunks of at most 288 rows
// by 64 features (taller bands for narrower ones), bands of all the rows on
// one thread where the width is one chunk, feature bands that fill whole
// register strips (multiples of bf16_feature_step), bands wider than 64
// features only for widths whose panel the form holds and with four units a
// thread, a unit for every thread where the products allow it. Rows read in
// place, dearer to read again, never get narrower feature bands than packed
// rows.
TEST(LaneDotBlock, PromptUnitsFitTheThreads) {
    struct Case {
        size_t blocks;
        std::vector<size_t> sizes;
        size_t k, threads;
    };
    const Case cases[] = {{22, {896, 128, 128}, 2048, 4}, {22, {896}, 2048, 4}, {86, {2048}, 2048, 2},
                          {342, {8192, 8192}, 2048, 4},  {2, {16}, 2048, 8},   {22, {128}, 2048, 4},
                          {86, {128}, 2048, 4},          {342, {128}, 2048, 4}, {342, {896, 128, 128}, 896, 4},
                          {342, {128}, 896, 1},          {86, {4864}, 896, 4},  {22, {128}, 896, 4},
                          {22, {896}, 896, 4},           {86, {4864}, 896, 2},  {4, {512}, 896, 1}};
    for (const Case& c : cases) {
        const bool lanes_wait = bf16_chunk_groups(c.k) < c.k / 16 * 4;
        const Bf16Units packed = bf16_prompt_units(c.blocks, c.sizes, c.k, c.threads, false);
        const Bf16Units in_place = bf16_prompt_units(c.blocks, c.sizes, c.k, c.threads, true);
        EXPECT_GE(in_place.features, packed.features) << c.blocks << " blocks";
        for (const Bf16Units& u : {packed, in_place}) {
            ASSERT_GT(u.units, 0u);
            if (lanes_wait) {
                EXPECT_LE(u.band_blocks * 6 * u.features, 288u * 64u);
            } else if (c.threads == 1) {
                EXPECT_EQ(u.band_blocks, c.blocks);
            }
            EXPECT_EQ(u.features % bf16_feature_step(), 0u);
            EXPECT_EQ(bf16_feature_step() % 8, 0u);
            EXPECT_LE(u.features, bf16_widest_band(c.k));
            if (u.features > 64) {
                EXPECT_GE(u.units, 4 * c.threads) << c.blocks << " blocks";
            }
            EXPECT_EQ(u.bands, (c.blocks + u.band_blocks - 1) / u.band_blocks);
            size_t units = 0;
            for (size_t n : c.sizes) units += u.bands * ((n + u.features - 1) / u.features);
            EXPECT_EQ(u.units, units);
            size_t most = 0;
            for (size_t n : c.sizes) most += c.blocks * ((n + 15) / 16);
            EXPECT_GE(u.units, std::min(most, c.threads)) << c.blocks << " blocks";
        }
    }
}

// Where the lanes wait between chunks and every thread has several units'
// worth of work, a unit takes more rows or features than half the lanes'
// budget (144 rows by 64 features), so that it lays out its weights for as
// many rows as the second-level cache allows: projections of Llama-3.2-1B
// and Qwen2.5-0.5B over 512 and 2048 rows, on two and four threads.
TEST(LaneDotBlock, PromptUnitsFillTheLanesBudget) {
    struct Case {
        size_t blocks;
        std::vector<size_t> sizes;
        size_t k, threads;
    };
    const Case cases[] = {{342, {2048}, 2048, 4},  {342, {512}, 2048, 4},           {342, {2048}, 8192, 4},
                          {342, {896}, 4864, 4},   {86, {2048}, 2048, 2},           {86, {896}, 4864, 4},
                          {342, {8192}, 2048, 2},  {342, {2048, 512, 512}, 2048, 4}};
    for (const Case& c : cases) {
        if (bf16_chunk_groups(c.k) >= c.k / 16 * 4) continue;  // one chunk: no lanes wait
        const Bf16Units u = bf16_prompt_units(c.blocks, c.sizes, c.k, c.threads, false);
        EXPECT_GT(u.band_blocks * 6 * u.features, 144u * 64u)
            << c.blocks << " blocks, k " << c.k << ", " << c.threads << " threads: " << u.band_blocks << " x "
            << u.features;
    }
}

// Long units are not left one a thread, where a thread that joins late or
// runs slow would hold up the call with nothing left to share out: 128
// features over 512 and 2048 rows on two threads take two units a thread.
// Short ones (128 rows) stay one a thread, as they ran fastest.
TEST(LaneDotBlock, PromptUnitsShareLongRoundsOut) {
    struct Case {
        size_t blocks, threads, least_units, most_units;
    };
    const Case cases[] = {{342, 2, 4, ~size_t(0)}, {86, 2, 4, ~size_t(0)}, {22, 2, 2, 2}};
    for (const Case& c : cases)
        for (bool in_place : {false, true}) {
            const Bf16Units u = bf16_prompt_units(c.blocks, std::vector<size_t>{128}, 896, c.threads, in_place);
            EXPECT_GE(u.units, c.least_units) << c.blocks << " blocks, in place " << in_place;
            EXPECT_LE(u.units, c.most_units) << c.blocks << " blocks, in place " << in_place;
        }
    // One thread has no one to wait for: where the lanes never wait between
    // chunks, the rows stay one band.
    if (bf16_chunk_groups(896) >= 896 / 4) {
        EXPECT_EQ(bf16_prompt_units(342, std::vector<size_t>{128}, 896, 1, true).band_blocks, 342u);
    }
}

}  // namespace
}  // namespace vemrix
