/*
 * Checks the attention forward pass against references computed in other ways: a double-precision
 * version for values within a tolerance, and a chain of whole-array passes for a bit-exact decode
 * step. Runs through a cache take views extended by the new tokens, call forward, which writes
 * keys and values into those views, and then advance the cache length before the next chunk.
 * Further tests cover the pre-norm decoder layer, masks, head grouping, shape errors and batches.
 * Inputs come from seeded generators, and expected values are derived from the same layer under
 * test.
 */
#include "engine/cpu/decoder/decoder_attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cpu/attention/masks.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/cpu/kernels/softmax.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/decoder/rope_decoder_layer.h"

#include "support/float_bits.h"
#include "support/random_arrays.h"

namespace vemrix {
namespace {

// Shared by the reference rotation and the RoPE objects built here; if the two differed, the
// angles would no longer match.
constexpr float kTheta = 10000.0f;

// Values lie between -scale and scale. Each call advances rng, so adding or moving a call changes
// the arrays drawn after it.
ArrayF32 dec_attn_random(const Shape& shape, std::mt19937& rng, float scale = 0.5f) {
    return testing::uniform_random_array(shape, rng, -scale, scale);
}

// kv_heads has to divide heads, or from_layers refuses the layer. {4, 2, 8} gives hidden width 4 *
// 8 = 32 and key/value width 2 * 8 = 16.
struct Geometry {
    size_t heads, kv_heads, head_dim;
    size_t hidden() const { return heads * head_dim; }
    size_t kv_dim() const { return kv_heads * head_dim; }
};

// Builds q, k, v and o with random weights. C++ leaves the evaluation order of the four lin
// arguments open, so which draws land in which projection can vary between compilers. Expected
// values therefore have to be computed from the returned layer, not stored as constants.
DecoderAttention make_attention(const Geometry& g, std::mt19937& rng, bool with_bias) {
    auto lin = [&](size_t out, size_t in) {
        std::optional<ArrayF32> b;
        if (with_bias) b = dec_attn_random({out}, rng, 0.2f);
        return LinearLayer::new_f32(dec_attn_random({out, in}, rng), std::move(b));
    };
    auto r = DecoderAttention::from_layers(lin(g.hidden(), g.hidden()), lin(g.kv_dim(), g.hidden()),
                                           lin(g.kv_dim(), g.hidden()), lin(g.hidden(), g.hidden()),
                                           {g.hidden(), g.heads, g.kv_heads});
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
}

// Reference computed from the definitions in double precision.
struct Naive {
    std::vector<double> out;   // [S, hidden]
    std::vector<double> keys;  // rotated keys [S, kv_dim]
};

// Computes W x + b for each row of x. Weights are indexed (output, input), and x and the result
// are flat row-major arrays, so the output o of row r sits at r * out + o.
std::vector<double> linear(const LinearLayer& l, const std::vector<double>& x, size_t rows) {
    const ArrayF32 w = l.f32_weights();
    const size_t out = w.dim(0), in = w.dim(1);
    std::vector<double> y(rows * out);
    for (size_t r = 0; r < rows; ++r)
        for (size_t o = 0; o < out; ++o) {
            double acc = l.bias ? (*l.bias)(o) : 0.0;
            for (size_t i = 0; i < in; ++i) acc += x[r * in + i] * w(o, i);
            y[r * out + o] = acc;
        }
    return y;
}

// Rotates in place, pairing component i with i + d/2 rather than with its neighbour. For d = 8 the
// frequencies are 1, 0.1, 0.01 and 0.001, multiplied by the absolute position. With odd d the last
// component has no partner and stays as it is: for d = 5, half is 2 and component 4 is untouched.
void rotate(std::vector<double>& v, size_t rows, size_t heads, size_t d, size_t offset) {
    const size_t half = d / 2;
    for (size_t r = 0; r < rows; ++r)
        for (size_t h = 0; h < heads; ++h)
            for (size_t i = 0; i < half; ++i) {
                const double freq = 1.0 / std::pow(double(kTheta), double(2 * i) / double(d));
                const double a = double(r + offset) * freq;
                double& x0 = v[(r * heads + h) * d + i];
                double& x1 = v[(r * heads + h) * d + i + half];
                // x0 and x1 refer into v, so both results have to be computed before either is
                // stored.
                const double y0 = x0 * std::cos(a) - x1 * std::sin(a);
                const double y1 = x1 * std::cos(a) + x0 * std::sin(a);
                x0 = y0;
                x1 = y1;
            }
}

// x: all T tokens [T, hidden] from position 0; returns outputs of all tokens.
Naive dec_attn_naive(const DecoderAttention& a, const std::vector<double>& x, size_t t, bool use_rope,
            const std::vector<float>* mask = nullptr) {
    const size_t h = a.num_heads, g = a.num_kv_heads, d = a.head_dim;
    auto q = linear(a.q_proj, x, t), k = linear(a.k_proj, x, t), v = linear(a.v_proj, x, t);
    if (use_rope) {
        rotate(q, t, h, d, 0);
        rotate(k, t, g, d, 0);
    }
    std::vector<double> ctx(t * h * d, 0.0);
    for (size_t hh = 0; hh < h; ++hh) {
        // Consecutive query heads share a key/value head. With 4 heads over 2, h / g is 2, so
        // heads 0 and 1 read kh 0, and heads 2 and 3 read kh 1.
        const size_t kh = hh / (h / g);
        for (size_t i = 0; i < t; ++i) {
            // Token i scores keys 0 to i and no later ones, which makes the reference causal
            // without a mask.
            std::vector<double> w(i + 1);
            double mx = -1e300, sum = 0;
            for (size_t j = 0; j <= i; ++j) {
                double dot = 0;
                for (size_t e = 0; e < d; ++e)
                    dot += q[(i * h + hh) * d + e] * k[(j * g + kh) * d + e];
                // The mask has one flag per key position. A blocked score becomes -1e9, which
                // vanishes in the softmax as long as some other key in reach is open.
                w[j] = (mask && (*mask)[j] == 0.0f) ? -1e9 : dot / std::sqrt(double(d));
                mx = std::max(mx, w[j]);
            }
            // Subtracting the maximum keeps the exponentials at or below 1, so none overflows. The
            // assignment inside stores the unnormalised weight while it is being summed.
            for (auto& z : w) sum += (z = std::exp(z - mx));
            for (size_t j = 0; j <= i; ++j)
                for (size_t e = 0; e < d; ++e)
                    ctx[(i * h + hh) * d + e] += w[j] / sum * v[(j * g + kh) * d + e];
        }
    }
    // k is returned after the rotation, because that is the form the cache holds. Without rope it
    // is the raw projection.
    return Naive{linear(a.o_proj, ctx, t), k};
}

std::vector<double> to_double(const ArrayF32& a) {
    std::vector<double> v;
    for (float f : a.to_vector()) v.push_back(f);
    return v;
}

// Runs `a` over x [1, T, hidden] in chunks through a cache, the Llama way:
// extended views, forward, then the length advanced once per pass.
std::vector<float> run_chunks(const DecoderAttention& a, const ArrayF32& x,
                              const std::vector<size_t>& chunks, CpuKVCache& cache,
                              const RoPE* rope) {
    std::vector<float> out;
    // x is indexed by absolute position, so it has to contain any tokens the cache already holds.
    // With an empty cache this starts at 0.
    size_t pos = cache.seq_length();
    for (size_t n : chunks) {
        auto views = cache.layer_views_extended(0, n);
        EXPECT_TRUE(views.ok());
        // The slice is copied with to_owned because forward rejects a hidden array that is not
        // contiguous.
        auto r = a.forward(x.slice_axis(1, pos, pos + n).to_owned(), nullptr, views->first,
                           views->second, pos, rope);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_TRUE(cache.increment_len(n).ok());
        // With batch size 1, appending the chunks in order gives the same layout as one pass over
        // the whole sequence.
        for (float f : r->to_vector()) out.push_back(f);
        pos += n;
    }
    return out;
}

struct DecAttnCase {
    Geometry g;
    std::vector<size_t> chunks;  // prefill sizes then decode steps
    bool rope;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter,
// for example "H=4 KVH=2 D=8 chunks=3,1, rope".
void PrintTo(const DecAttnCase& c, std::ostream* os) {
    *os << "H=" << c.g.heads << " KVH=" << c.g.kv_heads << " D=" << c.g.head_dim << " chunks=";
    for (size_t n : c.chunks) *os << n << ",";
    *os << (c.rope ? " rope" : " no rope");
}

class DecoderAttentionCases : public ::testing::TestWithParam<DecAttnCase> {};

TEST_P(DecoderAttentionCases, ChunkedThroughCacheMatchesNaive) {
    const DecAttnCase c = GetParam();
    std::mt19937 rng(11 + c.g.heads * 7 + c.chunks.size());
    const DecoderAttention a = make_attention(c.g, rng, true);
    size_t t = 0;
    for (size_t n : c.chunks) t += n;
    const ArrayF32 x = dec_attn_random({1, t, c.g.hidden()}, rng, 1.0f);
    const RoPE rope = RoPE::new_rope(c.g.head_dim, 64, nullptr, kTheta);
    // Two positions beyond t stay unused, so the views have to follow the filled length and not
    // the capacity.
    CpuKVCache cache(1, 1, t + 2, c.g.kv_dim());
    const auto got = run_chunks(a, x, c.chunks, cache, c.rope ? &rope : nullptr);
    // The reference sees the whole sequence at once, so agreement means that splitting it into
    // chunks changes nothing beyond rounding.
    const Naive ref = dec_attn_naive(a, to_double(x), t, c.rope);
    ASSERT_EQ(got.size(), ref.out.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], ref.out[i], 2e-4) << "element " << i;
    // The cache holds the (rotated) keys; values are the raw projections.
    const auto keys = cache.get_layer(0)->first.to_vector();
    // Equal sizes show that get_layer returns the t filled positions and not the t + 2 allocated
    // ones.
    ASSERT_EQ(keys.size(), ref.keys.size());
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_NEAR(keys[i], ref.keys[i], 1e-4) << "key " << i;
}

// The chunk lists cover a single pass, decoding from an empty cache, and multi-token chunks after
// earlier ones. The geometries include ungrouped heads {4, 4, 8} and a single key/value head with
// odd width {3, 1, 5}; one case runs without rope.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DecoderAttentionCases,
    ::testing::Values(DecAttnCase{{4, 2, 8}, {4}, true}, DecAttnCase{{4, 2, 8}, {3, 1}, true},
                      DecAttnCase{{4, 2, 8}, {1, 1, 1, 1}, true}, DecAttnCase{{12, 4, 4}, {5, 1, 1}, true},
                      DecAttnCase{{8, 2, 6}, {2, 1, 3, 1}, true}, DecAttnCase{{4, 4, 8}, {3, 1}, true},
                      DecAttnCase{{4, 2, 8}, {6, 4}, true}, DecAttnCase{{4, 2, 8}, {3, 1}, false},
                      DecAttnCase{{3, 1, 5}, {2, 2, 1}, true}));

// One layer prefill of 4 equals prefill of 3 plus one decode step.
TEST(RopeDecoderLayer, PrefillEqualsPrefillPlusDecode) {
    const Geometry g{4, 2, 8};
    std::mt19937 rng(21);
    const size_t hid = g.hidden(), inter = 24;
    auto lin = [&](size_t out, size_t in) {
        return LinearLayer::new_f32(dec_attn_random({out, in}, rng), std::nullopt);
    };
    RopeDecoderLayer layer{
        make_attention(g, rng, false),
        SwiGluFeedForward{lin(inter, hid), lin(inter, hid), lin(hid, inter), Activation::Silu},
        std::make_shared<const RoPE>(RoPE::new_rope(g.head_dim, 32, nullptr, kTheta)),
        RMSNorm(dec_attn_random({hid}, rng, 1.0f), 1e-5f),
        RMSNorm(dec_attn_random({hid}, rng, 1.0f), 1e-5f)};
    const ArrayF32 x = dec_attn_random({1, 4, hid}, rng, 1.0f);

    // Starts at position 0, so the cache passed in has to be empty.
    auto run = [&](const std::vector<size_t>& chunks, CpuKVCache& cache) {
        std::vector<float> out;
        size_t pos = 0;
        for (size_t n : chunks) {
            auto v = cache.layer_views_extended(0, n);
            EXPECT_TRUE(v.ok());
            auto r = layer.forward(x.slice_axis(1, pos, pos + n).to_owned(), nullptr, pos, v->first,
                                   v->second);
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(cache.increment_len(n).ok());
            for (float f : r->to_vector()) out.push_back(f);
            pos += n;
        }
        return out;
    };
    // The capacity is exactly the 4 tokens, so both caches end up full; the overflow check at the
    // end depends on that.
    CpuKVCache one(1, 1, 4, g.kv_dim()), two(1, 1, 4, g.kv_dim());
    const auto a = run({4}, one), b = run({3, 1}, two);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << i;
    const auto ka = one.get_layer(0)->first.to_vector(), kb = two.get_layer(0)->first.to_vector();
    for (size_t i = 0; i < ka.size(); ++i) ASSERT_NEAR(ka[i], kb[i], 1e-5);
    // The block is pre-norm with two residuals: h = x + attn(norm1(x)),
    // out = h + ffn(norm2(h)), composed here from its parts.
    CpuKVCache parts(1, 1, 4, g.kv_dim());
    // The parts run on a cache of their own, because forward writes into the views it is given and
    // the other two have already been filled.
    auto pv = parts.layer_views_extended(0, 4);
    auto att = layer.self_attn.forward(layer.attn_norm.forward(x), nullptr, pv->first, pv->second, 0,
                                       layer.rope.get());
    ASSERT_TRUE(att.ok());
    std::vector<float> h = x.to_vector(), av = att->to_vector();
    for (size_t i = 0; i < h.size(); ++i) h[i] += av[i];
    const ArrayF32 h_arr = ArrayF32::from_vector(Shape{1, 4, hid}, h);
    auto ff = layer.feed_forward.forward(layer.ffn_norm.forward(h_arr));
    ASSERT_TRUE(ff.ok());
    const auto fv = ff->to_vector();
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], h[i] + fv[i], 1e-5) << i;

    // The cache is full now: one more token is refused before anything runs.
    auto over = one.layer_views_extended(0, 1);
    ASSERT_FALSE(over.ok());
    // The 5 is the total length asked for, 4 cached plus 1 new. The refusal comes from taking the
    // views, so forward is not reached.
    EXPECT_EQ(over.error().to_string(), "cache overflow: 5 > capacity");
}

TEST(DecoderAttention, PaddingMaskBlocksFirstKey) {
    const Geometry g{4, 2, 8};
    std::mt19937 rng(4);
    const DecoderAttention a = make_attention(g, rng, false);
    const ArrayF32 x = dec_attn_random({1, 4, g.hidden()}, rng, 1.0f);
    const RoPE rope = RoPE::new_rope(g.head_dim, 16, nullptr, kTheta);
    // Key 0 is blocked for the whole sequence, as left padding would be; the other three stay
    // open.
    std::vector<float> m = {0.0f, 1.0f, 1.0f, 1.0f};
    const ArrayF32 mask = ArrayF32::from_vector(Shape{1, 4}, m);
    CpuKVCache cache(1, 1, 4, g.kv_dim());
    auto v = cache.layer_views_extended(0, 4);
    auto r = a.forward(x, &mask, v->first, v->second, 0, &rope);
    ASSERT_TRUE(r.ok());
    const Naive ref = dec_attn_naive(a, to_double(x), 4, true, &m);
    const auto got = r->to_vector();
    // The comparison starts at token 1. Token 0 can reach just key 0, which is blocked, so its row
    // has no open key: the reference then has the maximum equal to -1e9 and gives that key weight
    // exp(0) = 1, which says nothing about masking.
    for (size_t i = g.hidden(); i < got.size(); ++i) ASSERT_NEAR(got[i], ref.out[i], 2e-4) << i;
}

TEST(DecoderAttention, MaskThatDoesNotFitIsAnError) {
    const Geometry g{4, 2, 8};
    std::mt19937 rng(5);
    const DecoderAttention a = make_attention(g, rng, false);
    const ArrayF32 x = dec_attn_random({1, 4, g.hidden()}, rng, 1.0f);
    const RoPE rope = RoPE::new_rope(g.head_dim, 16, nullptr, kTheta);
    // A causal mask [S, T] and a row mask [1, T] fit; [3, T] and [1, T + 1] do not.
    const ArrayF32 causal = create_causal_mask(4, 4);
    // The scores have 4 rows and 4 columns in their last two axes. Three rows can neither match 4
    // nor broadcast to it, and in the next mask 5 columns cannot match 4 keys.
    const ArrayF32 rows3 = ArrayF32::full(Shape{3, 4}, 1.0f);
    const ArrayF32 wide = ArrayF32::full(Shape{1, 5}, 1.0f);
    for (const ArrayF32* m : {&causal, &rows3, &wide}) {
        CpuKVCache cache(1, 1, 4, g.kv_dim());
        auto v = cache.layer_views_extended(0, 4);
        auto r = a.forward(x, m, v->first, v->second, 0, &rope);
        // Pointer identity picks out the one mask that fits; the other two must fail with the
        // shape message.
        if (m == &causal) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("does not fit scores of shape"));
        }
    }
}

TEST(DecoderAttention, RepeatKvGroupsConsecutiveHeads) {
    const Geometry g{8, 2, 3};
    std::mt19937 rng(8);
    const DecoderAttention a = make_attention(g, rng, false);
    const ArrayF32 kv = dec_attn_random({1, 5, g.kv_dim()}, rng);
    // The input [1, 5, 6] becomes [1, 8, 5, 3]: 8 / 2 = 4 consecutive heads share a group. Head 5,
    // component 2 reads input column (5 / 4) * 3 + 2 = 5.
    auto r = a.repeat_kv(kv, 1);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->shape(), (Shape{1, 8, 5, 3}));
    for (size_t h = 0; h < 8; ++h)
        for (size_t t = 0; t < 5; ++t)
            for (size_t e = 0; e < 3; ++e) ASSERT_EQ((*r)(0, h, t, e), kv(0, t, (h / 4) * 3 + e));
    // A last axis of 5 cannot be split into 2 heads of width 3.
    EXPECT_FALSE(a.repeat_kv(dec_attn_random({1, 5, 5}, rng), 1).ok());
}

TEST(DecoderAttention, ShapeFaultsAreErrors) {
    const Geometry g{4, 2, 8};
    std::mt19937 rng(2);
    const DecoderAttention a = make_attention(g, rng, false);
    CpuKVCache cache(1, 1, 4, g.kv_dim());
    auto v = cache.layer_views_extended(0, 2);
    // Hidden width that is not H·D.
    auto r = a.forward(dec_attn_random({1, 2, 31}, rng), nullptr, v->first, v->second, 0, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("ShapeError/IncompatibleShape"), std::string::npos);
    // A non-contiguous hidden array.
    const ArrayF32 t = dec_attn_random({1, 32, 2}, rng).permute({0, 2, 1});
    r = a.forward(t, nullptr, v->first, v->second, 0, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("ShapeError/IncompatibleLayout"), std::string::npos);
    // Heads that do not group are refused at construction.
    auto bad = DecoderAttention::from_layers(a.q_proj, a.k_proj, a.v_proj, a.o_proj, {32, 4, 3});
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(
        DecoderAttention::from_layers(a.q_proj, a.k_proj, a.v_proj, a.o_proj, {32, 0, 0}).ok());
    // Checks the derived numbers alone: 4096 / 32 = 128 and 1 / sqrt(128) = 0.0883883. The
    // projections are still the 32-wide ones, so this layer is not run.
    auto ok = DecoderAttention::from_layers(a.q_proj, a.k_proj, a.v_proj, a.o_proj, {4096, 32, 8});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->head_dim, 128u);
    EXPECT_NEAR(ok->scale, 0.0883883f, 1e-6);
}

TEST(DecoderAttention, DecodeMatchesAcrossBatchRows) {
    // Batch 2: the single-token path reads the cache through strided views.
    const Geometry g{4, 2, 8};
    std::mt19937 rng(31);
    const DecoderAttention a = make_attention(g, rng, true);
    const RoPE rope = RoPE::new_rope(g.head_dim, 16, nullptr, kTheta);
    const ArrayF32 x = dec_attn_random({2, 4, g.hidden()}, rng, 1.0f);
    CpuKVCache cache(1, 2, 6, g.kv_dim());
    // Each output is [2, n, hidden], so appending whole chunks would interleave the two sequences.
    // Collecting by row keeps tokens 0 to 3 of each sequence together.
    std::vector<std::vector<float>> per_row(2);
    size_t pos = 0;
    for (size_t n : {3u, 1u}) {
        auto v = cache.layer_views_extended(0, n);
        auto r = a.forward(x.slice_axis(1, pos, pos + n).to_owned(), nullptr, v->first, v->second,
                           pos, &rope);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_TRUE(cache.increment_len(n).ok());
        for (size_t b = 0; b < 2; ++b)
            for (float f : r->index_axis(0, b).to_vector()) per_row[b].push_back(f);
        pos += n;
    }
    // The reference handles one sequence, so each batch row is checked by itself; values leaking
    // between rows would show here.
    for (size_t b = 0; b < 2; ++b) {
        const Naive ref = dec_attn_naive(a, to_double(x.index_axis(0, b).to_owned()), 4, true);
        for (size_t i = 0; i < ref.out.size(); ++i)
            ASSERT_NEAR(per_row[b][i], ref.out[i], 2e-4) << b << "/" << i;
    }
}


// The decode step (one new token per sequence over the cache) composed from
// the separate whole-array passes: projections, rotation, cache write, scores
// of all heads, scale, mask, softmax, context, output projection.
ArrayF32 dec_fused_separate_passes(const DecoderAttention& a, const ArrayF32& x, const ArrayF32* mask,
                                   const ArrayF32& k_view, const ArrayF32& v_view, size_t pos, const RoPE& rope) {
    const size_t b = x.dim(0), h = a.num_heads, g = a.num_kv_heads, d = a.head_dim, t = k_view.dim(1);
    const ArrayF32 x2 = *x.reshape(Shape{b, h * d});
    auto rotated = rope.apply(*a.q_proj.matmul(x2).reshape(Shape{b, 1, h * d}),
                              *a.k_proj.matmul(x2).reshape(Shape{b, 1, g * d}), h, g, pos);
    EXPECT_TRUE(rotated.ok());
    // The views are one position longer than pos, so this slice holds just the new token. It has
    // to be written before the scores are taken, because the token also attends to itself.
    k_view.slice_axis(1, pos, t).assign(rotated->second);
    v_view.slice_axis(1, pos, t).assign(*a.v_proj.matmul(x2).reshape(Shape{b, 1, g * d}));
    const ArrayF32 qh = rotated->first.reshape(Shape{b, 1, h, d})->permute({0, 2, 1, 3}).to_owned();
    const ptrdiff_t kc = k_view.stride(2);  // whatever order the cache keeps its keys in
    // Reads the keys as [b, g, d, t] without copying: kc steps between components, d * kc between
    // heads and stride(1) between positions. For d = 8, component 3 of head 1 lies (8 + 3) * kc
    // from the start of its position.
    const ArrayF32 kt = k_view.strided_view(
        0, Shape{b, g, d, t}, Strides{k_view.stride(0), static_cast<ptrdiff_t>(d) * kc, kc, k_view.stride(1)});
    const ArrayF32 vt = v_view.strided_view(0, Shape{b, g, t, d},
                                            Strides{v_view.stride(0), static_cast<ptrdiff_t>(d), v_view.stride(1), 1});
    // h / g tells the product how many query heads share a key/value head, so the keys are not
    // repeated. The result is [b, h, 1, t].
    ArrayF32 scores = matmul_4d_rows(qh, kt, h / g);
    // Scaling, masking and softmax stay separate and in this order, since the test compares bits
    // and the mask acts on scaled scores. No causal mask is needed: the new token is the last
    // position.
    scores.for_each([&](float& v) { v *= a.scale; });
    if (mask) scores = *apply_broadcast_mask(std::move(scores), *mask);
    softmax_last_axis(scores);
    const ArrayF32 ctx = matmul_4d_rows_t(scores, vt, h / g).permute({0, 2, 1, 3}).to_owned();
    return *a.o_proj.matmul(*ctx.reshape(Shape{b, h * d})).reshape(Shape{b, 1, h * d});
}

// The decode step gives exactly the values of the separate passes, with and
// without masks, for batches, long caches and any thread count.
TEST(DecoderAttention, DecodeStepEqualsSeparatePassesBitForBit) {
    struct Case {
        Geometry g;
        size_t batch, cached;
    };
    // Besides plain grouped heads, the cases cover batches of two, ungrouped heads over a cache of
    // 300, and a first token with nothing cached.
    const Case cases[] = {{{4, 2, 8}, 1, 5}, {{12, 4, 4}, 2, 3}, {{8, 8, 6}, 1, 300}, {{6, 2, 4}, 2, 0},
                          {{32, 8, 4}, 1, 40}};
    enum MaskKind { kNone, kOnes, kSomeBlocked, kSingleValue };
    for (const Case& c : cases) {
        std::mt19937 rng(61 + c.cached);
        const DecoderAttention a = make_attention(c.g, rng, true);
        const RoPE rope = RoPE::new_rope(c.g.head_dim, 512, nullptr, kTheta);
        const size_t t = c.cached + 1;
        // With nothing cached the prompt still gets one token, which avoids an empty array; that
        // prompt is not run.
        const ArrayF32 prompt = dec_attn_random({c.batch, std::max<size_t>(c.cached, 1), c.g.hidden()}, rng, 1.0f);
        const ArrayF32 x = dec_attn_random({c.batch, 1, c.g.hidden()}, rng, 1.0f);
        for (MaskKind mk : {kNone, kOnes, kSomeBlocked, kSingleValue}) {
            std::vector<float> m(t, 1.0f);
            // Blocks positions 0, 3, 6 and so on. With 3 cached tokens t is 4, so the new token's
            // own key at position 3 is blocked too; with none cached the sole key is blocked, and
            // both sides must still agree.
            if (mk == kSomeBlocked)
                for (size_t j = 0; j < t; j += 3) m[j] = 0.0f;
            // The [1, 1] mask has to broadcast over all t keys.
            const ArrayF32 mask = mk == kSingleValue ? ArrayF32::full(Shape{1, 1}, 1.0f)
                                                     : ArrayF32::from_vector(Shape{1, t}, m);
            const ArrayF32* mp = mk == kNone ? nullptr : &mask;
            for (size_t threads : {1u, 2u, 8u}) {
                // Two caches filled alike by the same prompt.
                CpuKVCache got_cache(1, c.batch, t, c.g.kv_dim()), want_cache(1, c.batch, t, c.g.kv_dim());
                for (CpuKVCache* cache : {&got_cache, &want_cache}) {
                    if (c.cached == 0) continue;
                    auto v = cache->layer_views_extended(0, c.cached);
                    ASSERT_TRUE(a.forward(prompt, nullptr, v->first, v->second, 0, &rope).ok());
                    ASSERT_TRUE(cache->increment_len(c.cached).ok());
                }
                // Both computations write the new token into their views, so they need separate
                // caches with equal contents.
                auto gv = got_cache.layer_views_extended(0, 1);
                auto wv = want_cache.layer_views_extended(0, 1);
                // The thread count applies to the step under test; the reference runs outside it,
                // so a result that depended on the split would differ.
                const auto got = pool::with_threads(
                    threads, [&] { return a.forward(x, mp, gv->first, gv->second, c.cached, &rope); });
                ASSERT_TRUE(got.ok()) << got.error().to_string();
                const ArrayF32 want = dec_fused_separate_passes(a, x, mp, wv->first, wv->second, c.cached, rope);
                ASSERT_EQ(got->shape(), want.shape());
                // The step left the new position's keys and values in the cache.
                for (size_t l : {0u, 1u})
                    ASSERT_EQ((l ? gv->second : gv->first).to_vector(), (l ? wv->second : wv->first).to_vector());
                const auto gvec = got->to_vector(), wvec = want.to_vector();
                for (size_t i = 0; i < gvec.size(); ++i)
                    ASSERT_EQ(testing::float_bits(gvec[i]), testing::float_bits(wvec[i]))
                        << "heads " << c.g.heads << " batch " << c.batch << " cached " << c.cached << " mask " << mk
                        << " threads " << threads << " element " << i;
            }
        }
    }
}

}  // namespace
}  // namespace vemrix
