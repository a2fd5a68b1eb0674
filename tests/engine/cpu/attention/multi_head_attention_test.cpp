/*
 * Compares multi-head attention with a slow double-precision version written out in loops. Blocks
 * get random weights, and the reference reads them back from the block, so both sides compute from
 * the same numbers. The main test runs a sequence in one pass, then again as a prefill followed by
 * single tokens through a key/value cache, and expects matching outputs and keys. Further tests
 * cover a padding mask, the shape checks on cached keys and values, and the head counts refused at
 * creation.
 */
#include "engine/cpu/attention/multi_head_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/kv_cache/cpu_kv_cache.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

ArrayF32 mha_random(const Shape& shape, std::mt19937& rng, float scale = 0.5f) {
    return testing::uniform_random_array(shape, rng, -scale, scale);
}

struct Block {
    size_t hidden, heads, kv_heads;
    MultiHeadAttention attn;
};

// Grouped heads narrow the key and value projections: hidden 16 with 4 heads and 2 key/value heads
// gives d = 4 and kv = 8, so those weights are [16, 8]. C++ leaves the evaluation order of the
// arguments open, so which array gets which random numbers may vary by compiler; tests should read
// weights from the block and not assume them.
Block make_block(size_t hidden, size_t heads, size_t kv_heads, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t d = hidden / heads, kv = kv_heads * d;
    auto r = MultiHeadAttention::create(
        hidden, heads, mha_random({hidden, hidden}, rng), mha_random({hidden}, rng),
        mha_random({hidden, kv}, rng), mha_random({kv}, rng), mha_random({hidden, kv}, rng),
        mha_random({kv}, rng), mha_random({hidden, hidden}, rng), mha_random({hidden}, rng),
        kv_heads);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.ok());
    return Block{hidden, heads, kv_heads, std::move(r.value())};
}

// Plain causal attention over x [1, S, hidden], in double, written from the
// definition: query head h reads key/value head h / (H / G).
std::vector<double> naive(const MultiHeadAttention& m, const ArrayF32& x,
                          const std::vector<float>* mask) {
    const size_t s = x.dim(1), hid = x.dim(2), h = m.num_heads, g = m.num_kv_heads, d = m.head_dim;
    auto proj = [&](const ArrayF32& w, const ArrayF32& b, size_t t, size_t j) {
        // An empty bias array counts as no bias. The output bias further down is read without this
        // test, so a block passed here must have one.
        double acc = b.size() ? b(j) : 0.0;
        for (size_t i = 0; i < hid; ++i) acc += double(x(0, t, i)) * w(i, j);
        return acc;
    };
    std::vector<double> q(s * h * d), k(s * g * d), v(s * g * d), ctx(s * h * d, 0.0);
    for (size_t t = 0; t < s; ++t) {
        for (size_t j = 0; j < h * d; ++j) q[t * h * d + j] = proj(m.q_weight, m.q_bias, t, j);
        for (size_t j = 0; j < g * d; ++j) {
            k[t * g * d + j] = proj(m.k_weight, m.k_bias, t, j);
            v[t * g * d + j] = proj(m.v_weight, m.v_bias, t, j);
        }
    }
    for (size_t hh = 0; hh < h; ++hh) {
        // With 12 query heads and 4 key/value heads the group size is 3: heads 0 to 2 read
        // key/value head 0, heads 3 to 5 read head 1. The head counts must divide evenly.
        const size_t kh = hh / (h / g);
        for (size_t i = 0; i < s; ++i) {
            // Holds keys 0 to i only, which makes the pass causal without a separate mask.
            std::vector<double> w(i + 1);
            double mx = -1e300, sum = 0;
            for (size_t j = 0; j <= i; ++j) {
                double dot = 0;
                for (size_t e = 0; e < d; ++e)
                    dot += q[i * h * d + hh * d + e] * k[j * g * d + kh * d + e];
                w[j] = (mask && (*mask)[j] == 0.0f) ? -1e9 : dot / std::sqrt(double(d));
                mx = std::max(mx, w[j]);
            }
            // Subtracting the largest score keeps every exponential at or below 1 and leaves the
            // ratios unchanged. A blocked key then gets weight 0, unless all keys of the row are
            // blocked: they share the maximum, and each gets exp(0) = 1 before the division.
            for (auto& z : w) sum += (z = std::exp(z - mx));
            for (size_t j = 0; j <= i; ++j)
                for (size_t e = 0; e < d; ++e)
                    ctx[i * h * d + hh * d + e] += w[j] / sum * v[j * g * d + kh * d + e];
        }
    }
    std::vector<double> out(s * hid);
    for (size_t t = 0; t < s; ++t)
        for (size_t j = 0; j < hid; ++j) {
            double acc = m.o_bias(j);
            for (size_t i = 0; i < h * d; ++i) acc += ctx[t * h * d + i] * m.o_weight(i, j);
            out[t * hid + j] = acc;
        }
    return out;
}

struct Case {
    // prefill has to lie between 1 and seq. At 0 the stepping loop would never advance, and above
    // seq the first slice would run past the input.
    size_t hidden, heads, kv_heads, seq, prefill;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameters of a
// failing case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "hidden=" << c.hidden << " H=" << c.heads << " KVH=" << c.kv_heads << " S=" << c.seq
        << " prefill=" << c.prefill;
}

class MhaCases : public ::testing::TestWithParam<Case> {};

TEST_P(MhaCases, FullPassMatchesNaiveAndStepsMatchFullPass) {
    const Case c = GetParam();
    Block blk = make_block(c.hidden, c.heads, c.kv_heads, 7 + c.seq);
    std::mt19937 rng(99);
    ArrayF32 x = mha_random({1, c.seq, c.hidden}, rng, 1.0f);

    auto full = blk.attn.forward(x, nullptr, nullptr);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    const auto ref = naive(blk.attn, x, nullptr);
    const auto got = full->output.to_vector();
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-4) << i;
    EXPECT_EQ(full->new_k.shape(), (Shape{1, c.seq, c.kv_heads * (c.hidden / c.heads)}));

    // Prefill P tokens, then one token at a time through the cache, with the
    // GPT-2 protocol: rows written by update after the layer, length advanced.
    CpuKVCache cache(1, 1, c.seq, c.kv_heads * (c.hidden / c.heads));
    std::vector<float> stepped;
    size_t pos = 0;
    while (pos < c.seq) {
        // With seq = 7 and prefill = 3 the chunks are 3, 1, 1, 1 and 1 tokens long.
        const size_t n = pos == 0 ? c.prefill : 1;
        const ArrayF32 chunk = x.slice_axis(1, pos, pos + n).to_owned();
        const auto past = *cache.get_layer(0);
        // The mask covers the cached positions as well as the chunk, so it grows with pos: lengths
        // 3, 4, 5, 6 and 7 in that example.
        const ArrayF32 mask = ArrayF32::full(Shape{1, pos + n}, 1.0f);
        auto r = blk.attn.forward(chunk, &mask, pos == 0 ? nullptr : &past);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // Both cache calls must finish before the next turn, whose get_layer has to return these n
        // rows as part of the past.
        ASSERT_TRUE(cache.update(0, r->new_k, r->new_v).ok());
        ASSERT_TRUE(cache.increment_len(n).ok());
        for (float f : r->output.to_vector()) stepped.push_back(f);
        pos += n;
    }
    ASSERT_EQ(stepped.size(), got.size());
    // Tighter than the bound against the reference, since both sides here come from the same float
    // implementation.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(stepped[i], got[i], 1e-5) << i;
    // The cache holds exactly the keys of the full pass.
    const auto keys = cache.get_layer(0)->first.to_vector();
    const auto full_keys = full->new_k.to_vector();
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_NEAR(keys[i], full_keys[i], 1e-5);
}

// Covers one key/value head per query head (4 and 4), groups of two and three, and a single
// key/value head shared by both query heads. Head widths are 4, 4, 2 and 10.
INSTANTIATE_TEST_SUITE_P(Shapes, MhaCases,
                         ::testing::Values(Case{16, 4, 4, 7, 3}, Case{16, 4, 2, 6, 1},
                                           Case{24, 12, 4, 5, 2}, Case{20, 2, 1, 9, 4}));

TEST(MultiHeadAttention, PaddingMaskZeroBlocksThatPosition) {
    Block blk = make_block(16, 4, 2, 3);
    std::mt19937 rng(5);
    ArrayF32 x = mha_random({1, 5, 16}, rng, 1.0f);
    // Only the exact zero blocks its key; the 0.5 must act just like a 1.
    std::vector<float> m = {0.0f, 1.0f, 0.5f, 1.0f, 1.0f};
    const ArrayF32 mask = ArrayF32::from_vector(Shape{1, 5}, m);
    auto r = blk.attn.forward(x, &mask, nullptr);
    ASSERT_TRUE(r.ok());
    const auto ref = naive(blk.attn, x, &m);
    const auto got = r->output.to_vector();
    // Row 0 sees only the masked key: uniform over it (finite, not NaN).
    for (size_t i = 16; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-4) << i;
    for (size_t i = 0; i < 16; ++i) ASSERT_TRUE(std::isfinite(got[i]));
}

TEST(MultiHeadAttention, AttendChecksShapes) {
    Block blk = make_block(8, 2, 2, 1);
    auto z = [](Shape s) { return ArrayF32::zeros(s); };
    const ArrayF32 q = z({1, 2, 8});
    struct Bad {
        ArrayF32 k, v, mask;
        bool with_mask;
        const char* message;
    };
    // Each case breaks one rule against a query of batch 1 and length 2: value length 3 against
    // key length 2, cache batch 2, mask batch 2, then mask length 3 for two keys.
    const Bad cases[] = {
        {z({1, 2, 8}), z({1, 3, 8}), {}, false, "k and v cache shapes must match"},
        {z({2, 2, 8}), z({2, 2, 8}), {}, false, "batch sizes of query and cache must match"},
        {z({1, 2, 8}), z({1, 2, 8}), z({2, 2}), true, "mask batch size does not match input"},
        {z({1, 2, 8}), z({1, 2, 8}), z({1, 3}), true,
         "mask length does not match total key/value sequence length"},
    };
    for (const auto& c : cases) {
        auto r = blk.attn.attend(q, c.k, c.v, c.with_mask ? &c.mask : nullptr, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    // A projection width that does not split into heads is a shape error.
    auto r = blk.attn.attend(z({1, 2, 7}), z({1, 2, 7}), z({1, 2, 7}), nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("ShapeError"), std::string::npos) << r.error().to_string();
}

TEST(MultiHeadAttention, BadHeadCountsAreRefused) {
    auto z = [](Shape s) { return ArrayF32::zeros(s); };
    EXPECT_FALSE(
        MultiHeadAttention::create(8, 0, z({8, 8}), {}, z({8, 8}), {}, z({8, 8}), {}, z({8, 8}), {})
            .ok());
    // The width 6 agrees with three heads of size 2, so what is wrong is that 3 does not divide
    // the 4 query heads.
    EXPECT_FALSE(MultiHeadAttention::create(8, 4, z({8, 8}), {}, z({8, 6}), {}, z({8, 6}), {},
                                            z({8, 8}), {}, 3)
                     .ok());
    // Zero key/value heads are refused even though the zero width is consistent with them.
    EXPECT_FALSE(MultiHeadAttention::create(8, 4, z({8, 8}), {}, z({8, 0}), {}, z({8, 0}), {},
                                            z({8, 8}), {}, 0)
                     .ok());
    // The valid counterpart: the head size is 8 / 4 = 2, so two key/value heads need width 4. It
    // also shows that all four biases may be left empty.
    auto ok = MultiHeadAttention::create(8, 4, z({8, 8}), {}, z({8, 4}), {}, z({8, 4}), {},
                                         z({8, 8}), {}, 2);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->head_dim, 2u);
    EXPECT_FLOAT_EQ(ok->scale, 1.0f / std::sqrt(2.0f));
}

}  // namespace
}  // namespace vemrix
