// Products of several layers over one input in one parallel region: every
// output equals the layer's own product bit for bit, whatever the mix of
// block kinds, biases, row counts and thread counts; the gated row equals
// the separate steps; the work split hands every feature to exactly one unit.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/work_split.h"
#include "engine/cpu/linear_layer/shared_input_products.h"

namespace vemrix {
namespace {

ArrayF32 shared_input_random(std::mt19937& rng, size_t r, size_t c) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(r * c);
    for (auto& x : v) x = g(rng);
    return ArrayF32::from_vector({r, c}, v);
}

template <typename B>
QuantizedMatrix<B> shared_input_blocks(std::mt19937& rng, size_t rows, size_t cols) {
    QuantizedMatrix<B> m;
    m.rows = rows;
    m.cols = cols;
    m.blocks.resize(rows * cols / kBlockValues<B>);
    auto* bytes = reinterpret_cast<uint8_t*>(m.blocks.data());
    for (size_t i = 0; i < m.blocks.size() * sizeof(B); ++i) bytes[i] = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> u(0.001f, 0.02f);
    for (auto& b : m.blocks) {
        b.d = f16_from_f32(u(rng));
        if constexpr (std::is_same_v<B, BlockQ4_K>) b.dmin = f16_from_f32(u(rng));
    }
    return m;
}

bool shared_input_same_bits(const ArrayF32& a, const ArrayF32& b) {
    if (!(a.shape() == b.shape())) return false;
    const auto va = a.to_vector(), vb = b.to_vector();
    return va.empty() || std::memcmp(va.data(), vb.data(), va.size() * 4) == 0;
}

TEST(SharedInputProducts, EqualEachLayersOwnProductForEveryMixAndThreadCount) {
    std::mt19937 rng(77);
    const size_t k = 512;
    const std::vector<LinearLayer> layers = {
        LinearLayer::new_q4_k(shared_input_blocks<BlockQ4_K>(rng, 200, k), std::nullopt),
        LinearLayer::new_q6_k(shared_input_blocks<BlockQ6_K>(rng, 40, k), shared_input_random(rng, 1, 40).row(0).to_owned()),
        LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(rng, 67, k), std::nullopt),
        LinearLayer::new_q4_k(shared_input_blocks<BlockQ4_K>(rng, 9, k), shared_input_random(rng, 1, 9).row(0).to_owned()),
        LinearLayer::new_f32(shared_input_random(rng, 13, k), std::nullopt),  // runs its own product
    };
    // Query/key/value-like triples of one kind, a mixed K-quant pair, all
    // block kinds together, and a list with a dense layer in it.
    const std::vector<std::vector<size_t>> mixes = {{0, 3}, {0, 1}, {2}, {0, 1, 2, 3}, {0, 4, 2}};
    for (size_t m : {1u, 3u, 21u}) {
        const ArrayF32 x = shared_input_random(rng, m, k);
        for (const auto& mix : mixes) {
            std::vector<const LinearLayer*> ls;
            for (size_t i : mix) ls.push_back(&layers[i]);
            for (size_t threads : {1u, 3u, 8u}) {
                const auto outs = pool::with_threads(threads, [&] { return matmul_shared_input(x, ls); });
                ASSERT_EQ(outs.size(), ls.size());
                for (size_t i = 0; i < ls.size(); ++i)
                    EXPECT_TRUE(shared_input_same_bits(outs[i], ls[i]->matmul(x)))
                        << "rows " << m << " layer " << mix[i] << " threads " << threads;
            }
        }
    }
}

// The gated row (activation of the gate product times the up product, in
// one region) equals the separate steps bit for bit, for every pair of block
// kinds, a biased gate, widths that end in small units, every activation and
// thread count; anything it cannot take (several rows, a dense layer,
// different widths) is left to the caller.
TEST(SharedInputProducts, GatedRowEqualsSeparateStepsAndDeclinesWhatItCannotTake) {
    std::mt19937 rng(79);
    const size_t k = 512;
    for (size_t n : {16u, 200u, 1000u}) {
        const LinearLayer q4 = LinearLayer::new_q4_k(shared_input_blocks<BlockQ4_K>(rng, n, k),
                                                     shared_input_random(rng, 1, n).row(0).to_owned());
        const LinearLayer q6 = LinearLayer::new_q6_k(shared_input_blocks<BlockQ6_K>(rng, n, k), std::nullopt);
        const LinearLayer q8 = LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(rng, n, k), std::nullopt);
        const ArrayF32 x = shared_input_random(rng, 1, k);
        const std::pair<const LinearLayer*, const LinearLayer*> pairs[] = {{&q4, &q4}, {&q4, &q6}, {&q8, &q4}, {&q8, &q8}};
        for (const auto& pair : pairs)
            for (Activation act : {Activation::Silu, Activation::Gelu, Activation::GeluNew}) {
                const LinearLayer *gate = pair.first, *up = pair.second;
                ArrayF32 want = gate->matmul(x);
                apply_activation_array2(want, act);
                const std::vector<float> u = up->matmul(x).to_vector();
                for (size_t j = 0; j < n; ++j) want.data()[j] *= u[j];
                for (size_t threads : {1u, 3u, 8u}) {
                    const auto got = pool::with_threads(threads, [&] { return gated_product_row(x, *gate, *up, act); });
                    ASSERT_TRUE(got.has_value());
                    EXPECT_TRUE(shared_input_same_bits(*got, want))
                        << "n " << n << " activation " << static_cast<int>(act) << " threads " << threads;
                }
            }
        EXPECT_FALSE(gated_product_row(shared_input_random(rng, 2, k), q4, q4, Activation::Silu).has_value());
        const LinearLayer dense = LinearLayer::new_f32(shared_input_random(rng, n, k), std::nullopt);
        EXPECT_FALSE(gated_product_row(x, dense, q4, Activation::Silu).has_value());
    }
    std::mt19937 r2(80);
    const LinearLayer a = LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(r2, 32, k), std::nullopt);
    const LinearLayer b = LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(r2, 48, k), std::nullopt);
    EXPECT_FALSE(gated_product_row(shared_input_random(r2, 1, k), a, b, Activation::Silu).has_value());
}

Array<bf16> shared_input_bf16(std::mt19937& rng, size_t rows, size_t cols) {
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<bf16> v(rows * cols);
    for (auto& w : v) w = bf16_from_f32(g(rng));
    return Array<bf16>::from_vector({rows, cols}, v);
}

// One-row products of bf16 layers join the shared region (alone or beside
// block kinds) and the gated row; each output still equals the layer's own
// product bit for bit, for widths with a tail past the 16-value steps, row
// counts off the kernels' groups, a biased layer, several rows (their own
// products) and every thread count.
TEST(SharedInputProducts, Bf16LayersEqualTheirOwnProducts) {
    struct Case {
        size_t k;
        std::vector<size_t> rows;  // one bf16 layer per entry; the second has a bias
        bool with_q8_0;            // a Q8_0 layer of 40 rows beside them
    };
    const Case cases[] = {{300, {13, 200, 37}, false}, {2051, {67, 9}, false}, {512, {8, 70}, true}, {16, {1, 24}, false}};
    std::mt19937 rng(81);
    for (const Case& c : cases) {
        std::vector<LinearLayer> layers;
        for (size_t i = 0; i < c.rows.size(); ++i)
            layers.push_back(LinearLayer::new_bf16(
                shared_input_bf16(rng, c.rows[i], c.k),
                i == 1 ? std::optional(shared_input_random(rng, 1, c.rows[i]).row(0).to_owned()) : std::nullopt));
        if (c.with_q8_0) layers.push_back(LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(rng, 40, c.k), std::nullopt));
        std::vector<const LinearLayer*> ls;
        for (const auto& l : layers) ls.push_back(&l);
        for (size_t m : {1u, 3u, 20u}) {
            const ArrayF32 x = shared_input_random(rng, m, c.k);
            for (size_t threads : {1u, 3u, 8u}) {
                const auto outs = pool::with_threads(threads, [&] { return matmul_shared_input(x, ls); });
                ASSERT_EQ(outs.size(), ls.size());
                for (size_t i = 0; i < ls.size(); ++i)
                    EXPECT_TRUE(shared_input_same_bits(outs[i], ls[i]->matmul(x)))
                        << "k " << c.k << " rows " << m << " layer " << i << " threads " << threads;
            }
            // The bf16 layers' outputs (several rows in one region of their
            // own, without a block kind beside them) against the scalar order.
            if (c.with_q8_0) continue;
            const auto outs = pool::with_threads(4, [&] { return matmul_shared_input(x, ls); });
            for (size_t i = 0; i < ls.size(); ++i) {
                const Array<bf16>& w = **ls[i]->weights.bf16_weights();
                for (size_t r = 0; r < m; ++r)
                    for (size_t j = 0; j < c.rows[i]; ++j) {
                        float want = ref::lane_dot_bf16(x.data() + r * c.k, w.data() + j * c.k, c.k);
                        if (ls[i]->bias) want = want + ls[i]->bias->data()[j];
                        ASSERT_EQ(std::bit_cast<uint32_t>(outs[i].data()[r * c.rows[i] + j]), std::bit_cast<uint32_t>(want))
                            << "k " << c.k << " rows " << m << " layer " << i << " at " << r << "," << j;
                    }
            }
        }
        // The gated row over two bf16 layers of one width.
        const LinearLayer gate = LinearLayer::new_bf16(shared_input_bf16(rng, c.rows.back(), c.k), std::nullopt);
        const LinearLayer up = LinearLayer::new_bf16(shared_input_bf16(rng, c.rows.back(), c.k), std::nullopt);
        const ArrayF32 x = shared_input_random(rng, 1, c.k);
        ArrayF32 want = gate.matmul(x);
        apply_activation_array2(want, Activation::Silu);
        const std::vector<float> u = up.matmul(x).to_vector();
        for (size_t j = 0; j < u.size(); ++j) want.data()[j] *= u[j];
        for (size_t threads : {1u, 3u, 8u}) {
            const auto got = pool::with_threads(threads, [&] { return gated_product_row(x, gate, up, Activation::Silu); });
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(shared_input_same_bits(*got, want)) << "k " << c.k << " threads " << threads;
        }
    }
}

TEST(SharedInputProducts, RefusesWhatTheLayersOwnProductRefuses) {
    std::mt19937 rng(78);
    const LinearLayer good = LinearLayer::new_q4_k(shared_input_blocks<BlockQ4_K>(rng, 8, 256), std::nullopt);
    const LinearLayer other_width = LinearLayer::new_q8_0(shared_input_blocks<BlockQ8_0>(rng, 8, 512), std::nullopt);
    const LinearLayer* ls[2] = {&good, &other_width};
    const ArrayF32 x = shared_input_random(rng, 1, 256);
    EXPECT_THROW(matmul_shared_input(x, ls), InvariantError);
    EXPECT_TRUE(matmul_shared_input(x, std::span<const LinearLayer* const>()).empty());
}

TEST(SharedInputProducts, WorkSplitCoversEveryFeatureOnce) {
    EXPECT_EQ(matmul_split::unit_rows(128256, 8), 64u);
    EXPECT_EQ(matmul_split::unit_rows(512, 8), 16u);
    EXPECT_EQ(matmul_split::unit_rows(7, 8), 16u);  // whole sixteen-row groups
    const std::vector<std::vector<size_t>> size_lists = {{2048, 512, 513, 1, 0, 77}, {77, 0, 4096}, {128256}, {8}};
    for (size_t threads : {1u, 2u, 8u}) {
        for (const auto& sizes : size_lists) {
            size_t total = 0;
            for (size_t n : sizes) total += n;
            const size_t rows = matmul_split::unit_rows(total, threads);
            std::vector<std::vector<std::atomic<int>>> seen;
            for (size_t n : sizes) seen.emplace_back(n);
            std::atomic<size_t> tail_max{0};  // largest unit among the last product's final rows
            pool::with_threads(threads, [&] {
                matmul_split::for_each_feature_chunk_multi(sizes, [&](size_t p, size_t lo, size_t hi) {
                    ASSERT_LT(lo, hi);
                    ASSERT_LE(hi - lo, rows);
                    for (size_t j = lo; j < hi; ++j) seen[p][j].fetch_add(1);
                    if (p + 1 == sizes.size() && hi + threads * rows / 2 > sizes[p]) {
                        size_t cur = tail_max.load();
                        while (hi - lo > cur && !tail_max.compare_exchange_weak(cur, hi - lo)) {
                        }
                    }
                });
            });
            for (size_t p = 0; p < sizes.size(); ++p)
                for (size_t j = 0; j < sizes[p]; ++j) ASSERT_EQ(seen[p][j].load(), 1) << p << " " << j;
            // With several threads the region ends in small units (a quarter
            // of a full one, at least 16 rows).
            if (threads > 1) {
                EXPECT_LE(tail_max.load(), std::max<size_t>(16, rows / 4)) << threads << " " << total;
            }
        }
        // The one-product split covers every feature once too.
        std::vector<std::atomic<int>> single(3000);
        pool::with_threads(threads, [&] {
            matmul_split::for_each_feature_chunk(single.size(), [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) single[j].fetch_add(1);
            });
        });
        for (const auto& v : single) ASSERT_EQ(v.load(), 1);
        // The splits that name each thread's next unit: every feature once,
        // and the unit named next is the one that thread runs next.
        for (const auto& sizes : size_lists) {
            std::vector<std::vector<std::atomic<int>>> seen;
            for (size_t n : sizes) seen.emplace_back(n);
            std::atomic<size_t> wrong_next{0}, last_units{0};
            pool::with_threads(threads, [&] {
                matmul_split::for_each_feature_chunk_multi_ahead(
                    sizes, [&](size_t p, size_t lo, size_t hi, size_t np, size_t nlo, size_t nhi) {
                        thread_local size_t want_p = SIZE_MAX, want_lo = 0;
                        if (want_p != SIZE_MAX && (want_p != p || want_lo != lo)) wrong_next.fetch_add(1);
                        for (size_t j = lo; j < hi; ++j) seen[p][j].fetch_add(1);
                        if (np == sizes.size()) last_units.fetch_add(1);
                        else EXPECT_LT(nlo, nhi);
                        want_p = np == sizes.size() ? SIZE_MAX : np;
                        want_lo = nlo;
                    });
            });
            for (size_t p = 0; p < sizes.size(); ++p)
                for (size_t j = 0; j < sizes[p]; ++j) ASSERT_EQ(seen[p][j].load(), 1) << p << " " << j;
            EXPECT_EQ(wrong_next.load(), 0u);
            EXPECT_GE(last_units.load(), 1u);  // each taking thread ends on a unit without a next one
            EXPECT_LE(last_units.load(), threads);
        }
        std::vector<std::atomic<int>> single_ahead(3000);
        pool::with_threads(threads, [&] {
            matmul_split::for_each_feature_chunk_ahead(single_ahead.size(), [&](size_t lo, size_t hi, size_t, size_t) {
                for (size_t j = lo; j < hi; ++j) single_ahead[j].fetch_add(1);
            });
        });
        for (const auto& v : single_ahead) ASSERT_EQ(v.load(), 1);
        std::vector<std::atomic<int>> tiles(21 * 300);
        const std::vector<size_t> tsizes = {300}, blocks = {64};
        pool::with_threads(threads, [&] {
            matmul_split::for_each_tile_multi(21, tsizes, 16, blocks, [&](size_t, size_t r0, size_t r1, size_t j0, size_t j1) {
                for (size_t r = r0; r < r1; ++r)
                    for (size_t j = j0; j < j1; ++j) tiles[r * 300 + j].fetch_add(1);
            });
        });
        for (const auto& t : tiles) ASSERT_EQ(t.load(), 1);
    }
}

}  // namespace
}  // namespace vemrix
