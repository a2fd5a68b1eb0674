// Prompt attention: the vector row kernels against their scalar forms bit for
// bit under every instruction set the dispatch can be forced to (lengths off
// the vector width, one key, padding that holds NaN); the whole causal pass
// against a plain double-precision attention over the full score array
// (masks, rows at the causal edge, fully masked rows, a cache with earlier
// positions, grouped heads); thread-count independence; keys stored
// position-minor read in place or copied alike; mask shape errors.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/attention/prompt_attention.h"
#include "engine/cpu/attention/masks.h"
#include "engine/cpu/kernels/softmax.h"
#include "support/float_bits.h"
#include "support/random_arrays.h"

namespace vemrix {
namespace {

struct PromptAttnTargetScope {
    explicit PromptAttnTargetScope(int64_t target) { hwy::SetSupportedTargetsForTest(target); }
    ~PromptAttnTargetScope() { hwy::SetSupportedTargetsForTest(0); }
};

TEST(PromptAttentionKernels, RowKernelsMatchScalarFormsUnderEveryTarget) {
    struct Case {
        size_t rows, d, n;
    };
    const Case cases[] = {{1, 64, 1},  {4, 64, 512}, {4, 64, 17},  {3, 64, 33}, {5, 40, 130},
                          {2, 7, 16},  {1, 128, 95}, {7, 64, 200}, {4, 80, 9},  {1, 3, 300}};
    std::mt19937 rng(2024);
    size_t targets_run = 0;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        const PromptAttnTargetScope scope(target);
        ++targets_run;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << prompt_attention_target() << " rows " << c.rows << " d " << c.d
                                            << " n " << c.n);
            const size_t ldk = (c.n + kAttentionKeyPad - 1) / kAttentionKeyPad * kAttentionKeyPad + 16;
            const size_t ldq = c.d + 3, ldv = c.d + 5, ldo = ldk;
            const std::vector<float> q = vemrix::testing::normal_random_floats(rng, c.rows * ldq);
            std::vector<float> kt = vemrix::testing::normal_random_floats(rng, c.d * ldk);
            // Padding past n is scratch: NaN there must not reach the outputs.
            for (size_t x = 0; x < c.d; ++x)
                for (size_t j = c.n; j < ldk; ++j) kt[x * ldk + j] = std::numeric_limits<float>::quiet_NaN();
            std::vector<float> got(c.rows * ldo, 0.0f), want(c.rows * ldo, 0.0f);
            attention_scores_rows(q.data(), ldq, c.rows, kt.data(), ldk, c.d, c.n, 0.125f, got.data(), ldo);
            ref::attention_scores_rows(q.data(), ldq, c.rows, kt.data(), ldk, c.d, c.n, 0.125f, want.data(), ldo);
            for (size_t r = 0; r < c.rows; ++r)
                for (size_t j = 0; j < c.n; ++j)
                    ASSERT_EQ(vemrix::testing::float_bits(got[r * ldo + j]), vemrix::testing::float_bits(want[r * ldo + j]))
                        << "score " << r << "," << j;

            const std::vector<float> p = vemrix::testing::normal_random_floats(rng, c.rows * ldk, 0.1f);
            const std::vector<float> v = vemrix::testing::normal_random_floats(rng, c.n * ldv);
            const size_t ldc = c.d + 2;
            std::vector<float> cg(c.rows * ldc, -1.0f), cw(c.rows * ldc, -1.0f);
            attention_context_rows(p.data(), ldk, c.rows, c.n, v.data(), ldv, c.d, cg.data(), ldc);
            ref::attention_context_rows(p.data(), ldk, c.rows, c.n, v.data(), ldv, c.d, cw.data(), ldc);
            for (size_t i = 0; i < cg.size(); ++i)
                ASSERT_EQ(vemrix::testing::float_bits(cg[i]), vemrix::testing::float_bits(cw[i])) << "context value " << i;
        }
    }
    EXPECT_GT(targets_run, 0u);
}

// Very peaked weight rows hold subnormal weights, which the vector context
// kernel multiplies in another exact form (rows of subnormal weights alone
// keep every product's bits in their sums): against value rows of ordinary,
// tiny (below 2^-103), subnormal, zero, infinite and NaN values, at the first
// and last key, on runs of keys and lone ones, in some rows of a group and not
// in others, the results are the scalar form's bits under every target.
TEST(PromptAttentionKernels, ContextOfSubnormalWeightsMatchesScalarFormUnderEveryTarget) {
    struct Case {
        size_t rows, d, n;
        int values;  // 0 ordinary, 1 tiny / subnormal / zero / infinite / NaN values at some keys
    };
    const Case cases[] = {{4, 64, 512, 0}, {4, 64, 512, 1}, {1, 64, 77, 1}, {2, 64, 33, 0},
                          {3, 40, 130, 1}, {7, 64, 200, 1}, {5, 7, 45, 1},  {4, 128, 17, 0}};
    auto from_bits = [](uint32_t b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    std::mt19937 rng(77);
    std::uniform_int_distribution<uint32_t> mantissa(1, 0x007FFFFFu);
    std::uniform_int_distribution<int> kind(0, 9);
    for (const Case& c : cases) {
        const size_t ldp = c.n + 3, ldv = c.d + 1, ldo = c.d + 2;
        std::vector<float> p = vemrix::testing::normal_random_floats(rng, c.rows * ldp, 0.1f);
        for (size_t r = 0; r < c.rows; ++r)
            for (size_t j = 0; j < c.n; ++j) {
                float& w = p[r * ldp + j];
                const int k = (j == 0 || j + 1 == c.n || (j >= 20 && j < 28)) && r % 2 == 0 ? 0 : kind(rng);
                const uint32_t sign = rng() % 2 ? 0x80000000u : 0u;
                if (k <= 2) w = from_bits(sign | mantissa(rng));  // subnormal
                if (k == 3) w = from_bits(sign | (rng() % 2 ? 1u : 0x007FFFFFu));  // smallest, largest subnormal
                if (k == 4) w = 0.0f;
                if (k == 5) w = from_bits(sign | 0x00800000u | mantissa(rng));  // smallest normals
                if (k == 6) w = from_bits(sign | (22u << 23) | mantissa(rng));  // near 2^-105: sums a subnormal term still moves
                // Rows without a normal weight: their sums add subnormal
                // products only, where a product rounded twice would show.
                if (r % 3 == 1 && k > 4) w = from_bits(sign | mantissa(rng));
                if (r % 3 == 2 && k > 6) w = from_bits(sign | (22u << 23) | mantissa(rng));
            }
        std::vector<float> v = vemrix::testing::normal_random_floats(rng, c.n * ldv);
        if (c.values == 1)
            for (size_t j = 0; j < c.n; j += 5) {
                float* row = v.data() + j * ldv;
                row[(j / 5) % c.d] = 0x1p-110f;                    // tiny normal
                row[(j / 5 + 3) % c.d] = from_bits(mantissa(rng));  // subnormal
                row[(j / 5 + 5) % c.d] = j % 2 ? -0.0f : 0.0f;
            }
        if (c.values == 1 && c.d > 2) {
            v[(c.n / 2) * ldv + 1] = std::numeric_limits<float>::infinity();  // one per column
            v[(c.n / 3) * ldv + 2] = std::numeric_limits<float>::quiet_NaN();
        }
        for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
            const PromptAttnTargetScope scope(target);
            SCOPED_TRACE(::testing::Message() << prompt_attention_target() << " rows " << c.rows << " d " << c.d
                                              << " n " << c.n << " values " << c.values);
            std::vector<float> got(c.rows * ldo, -1.0f), want(c.rows * ldo, -1.0f);
            attention_context_rows(p.data(), ldp, c.rows, c.n, v.data(), ldv, c.d, got.data(), ldo);
            ref::attention_context_rows(p.data(), ldp, c.rows, c.n, v.data(), ldv, c.d, want.data(), ldo);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(vemrix::testing::float_bits(got[i]), vemrix::testing::float_bits(want[i])) << "value " << i;
            // The same sums continued over spans of keys (values of each
            // span from its first key on), of a block's length and of odd ones.
            for (size_t span : {size_t{64}, size_t{37}, size_t{1}}) {
                std::vector<float> spans(c.rows * ldo, -1.0f);
                for (size_t j0 = 0; j0 < c.n; j0 += span)
                    attention_context_span(p.data(), ldp, c.rows, j0, std::min(c.n, j0 + span), v.data() + j0 * ldv, ldv,
                                           c.d, spans.data(), ldo, j0 == 0);
                for (size_t i = 0; i < spans.size(); ++i)
                    ASSERT_EQ(vemrix::testing::float_bits(spans[i]), vemrix::testing::float_bits(want[i]))
                        << "span " << span << " value " << i;
            }
        }
    }
}

// Plain attention in double over the full [S, T] score rows of every head:
// blocked (mask 0.0 or past the causal edge) scores become kMaskedScore.
std::vector<double> prompt_attn_naive(const std::vector<float>& q, const std::vector<float>& k,
                                      const std::vector<float>& v, size_t B, size_t S, size_t T, size_t H, size_t G,
                                      size_t D, const std::vector<float>* mask, size_t m0, size_t m1) {
    const size_t past = T - S, rep = H / G;
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    std::vector<double> out(B * S * H * D);
    std::vector<double> sc(T);
    for (size_t b = 0; b < B; ++b)
        for (size_t i = 0; i < S; ++i)
            for (size_t h = 0; h < H; ++h) {
                const size_t g = h / rep;
                const float* qr = q.data() + ((b * S + i) * H + h) * D;
                double mx = -1e300;
                for (size_t j = 0; j < T; ++j) {
                    const float* kr = k.data() + ((b * T + j) * G + g) * D;
                    double s = 0;
                    for (size_t c = 0; c < D; ++c) s += static_cast<double>(qr[c]) * kr[c];
                    s *= scale;
                    const bool blocked =
                        j > past + i || (mask && (*mask)[(m0 == 1 ? 0 : i) * m1 + (m1 == 1 ? 0 : j)] == 0.0f);
                    sc[j] = blocked ? static_cast<double>(kMaskedScore) : s;
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0;
                for (size_t j = 0; j < T; ++j) sum += (sc[j] = std::exp(sc[j] - mx));
                for (size_t c = 0; c < D; ++c) {
                    double acc = 0;
                    for (size_t j = 0; j < T; ++j) acc += sc[j] / sum * v[((b * T + j) * G + g) * D + c];
                    out[((b * S + i) * H + h) * D + c] = acc;
                }
            }
    return out;
}

struct PromptAttnCase {
    const char* name;
    size_t B, S, past, H, G, D;
    int mask_kind;  // 0 none, 1 causal [S, T], 2 [1, T] blocking key 0, 3 [S, 1] blocking query 2, 4 [S, T] blocking all of row 1,
                    // 5 [S, T] blocking keys 70, 129 and 131 (past the first 64 of a row)
};

class PromptAttentionCases : public ::testing::TestWithParam<PromptAttnCase> {};

TEST_P(PromptAttentionCases, MatchesPlainAttentionAndIgnoresThreadCount) {
    const PromptAttnCase& c = GetParam();
    const size_t T = c.past + c.S;
    std::mt19937 rng(77 + c.S + c.past);
    const std::vector<float> q = vemrix::testing::normal_random_floats(rng, c.B * c.S * c.H * c.D);
    const std::vector<float> k = vemrix::testing::normal_random_floats(rng, c.B * T * c.G * c.D);
    const std::vector<float> v = vemrix::testing::normal_random_floats(rng, c.B * T * c.G * c.D);
    size_t m0 = 0, m1 = 0;
    std::vector<float> mask;
    switch (c.mask_kind) {
        case 1: m0 = c.S, m1 = T; break;
        case 2: m0 = 1, m1 = T; break;
        case 3: m0 = c.S, m1 = 1; break;
        case 4: m0 = c.S, m1 = T; break;
        case 5: m0 = c.S, m1 = T; break;
        default: break;
    }
    mask.assign(m0 * m1, 1.0f);
    if (c.mask_kind == 1)
        for (size_t i = 0; i < c.S; ++i)
            for (size_t j = c.past + i + 1; j < T; ++j) mask[i * T + j] = 0.0f;
    if (c.mask_kind == 2) mask[0] = 0.0f;
    if (c.mask_kind == 3) mask[2] = -0.0f;  // -0.0 blocks as well
    if (c.mask_kind == 4)
        for (size_t j = 0; j < T; ++j) mask[1 * T + j] = 0.0f;
    if (c.mask_kind == 5)
        for (size_t i = 0; i < c.S; ++i) {
            mask[i * T + 70] = 0.0f;
            mask[i * T + 129] = -0.0f;
            mask[i * T + 131] = 0.0f;
        }

    const ArrayF32 qa = ArrayF32::from_vector({c.B, c.S, c.H * c.D}, q);
    // The cache views are slices of a longer cache, as in the decoder.
    std::vector<float> kc(c.B * (T + 3) * c.G * c.D, 9.0f), vc(kc.size(), 9.0f);
    for (size_t b = 0; b < c.B; ++b)
        for (size_t j = 0; j < T; ++j)
            for (size_t x = 0; x < c.G * c.D; ++x) {
                kc[(b * (T + 3) + j) * c.G * c.D + x] = k[(b * T + j) * c.G * c.D + x];
                vc[(b * (T + 3) + j) * c.G * c.D + x] = v[(b * T + j) * c.G * c.D + x];
            }
    const ArrayF32 kfull = ArrayF32::from_vector({c.B, T + 3, c.G * c.D}, kc);
    const ArrayF32 vfull = ArrayF32::from_vector({c.B, T + 3, c.G * c.D}, vc);
    const ArrayF32 kview = kfull.slice_axis(1, 0, T), vview = vfull.slice_axis(1, 0, T);
    const ArrayF32 ma = c.mask_kind ? ArrayF32::from_vector({m0, m1}, mask) : ArrayF32();
    const PromptAttentionHeads heads{c.H, c.G, 1.0f / std::sqrt(static_cast<float>(c.D))};

    auto run = [&](size_t threads, const ArrayF32& keys) {
        return pool::with_threads(threads, [&] {
            auto r = prompt_attention(qa, keys, vview, c.mask_kind ? &ma : nullptr, heads);
            EXPECT_TRUE(r.ok());
            return r.ok() ? r.value().to_vector() : std::vector<float>{};
        });
    };
    const std::vector<float> one = run(1, kview), three = run(3, kview);
    ASSERT_EQ(one.size(), c.B * c.S * c.H * c.D);
    ASSERT_EQ(three.size(), one.size());
    for (size_t x = 0; x < one.size(); ++x) ASSERT_EQ(vemrix::testing::float_bits(one[x]), vemrix::testing::float_bits(three[x])) << x;

    // Keys stored position-minor ([B, G·D, stride] seen as [B, T, G·D]), as
    // the CPU cache keeps them: read in place where the stride leaves room for
    // the kernels' padded reads (the padding holds NaN, which must not reach
    // any output), copied where it does not (a stride of exactly T); the
    // same bits either way.
    const size_t w = c.G * c.D;
    for (size_t stride : {T, (T + 15) / 16 * 16 + 16}) {
        std::vector<float> kt(c.B * w * stride, std::numeric_limits<float>::quiet_NaN());
        for (size_t b = 0; b < c.B; ++b)
            for (size_t j = 0; j < T; ++j)
                for (size_t x = 0; x < w; ++x) kt[(b * w + x) * stride + j] = k[(b * T + j) * w + x];
        const ArrayF32 store = ArrayF32::from_vector({c.B, w, stride}, kt);
        const ArrayF32 keys = store.strided_view(
            0, {c.B, T, w}, {static_cast<ptrdiff_t>(w * stride), 1, static_cast<ptrdiff_t>(stride)});
        const std::vector<float> minor = run(2, keys);
        ASSERT_EQ(minor.size(), one.size());
        for (size_t x = 0; x < one.size(); ++x)
            ASSERT_EQ(vemrix::testing::float_bits(minor[x]), vemrix::testing::float_bits(one[x]))
                << "stride " << stride << " value " << x;
    }

    const std::vector<double> want =
        prompt_attn_naive(q, k, v, c.B, c.S, T, c.H, c.G, c.D, c.mask_kind ? &mask : nullptr, m0, m1);
    for (size_t x = 0; x < one.size(); ++x) ASSERT_NEAR(one[x], want[x], 2e-5) << x;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PromptAttentionCases,
    ::testing::Values(PromptAttnCase{"one_token", 1, 1, 0, 4, 2, 16, 0},
                      PromptAttnCase{"prompt_gqa", 1, 37, 0, 8, 2, 64, 0},
                      PromptAttnCase{"causal_mask", 1, 21, 0, 4, 4, 64, 1},
                      PromptAttnCase{"after_past", 2, 19, 13, 6, 2, 40, 1},
                      PromptAttnCase{"first_key_blocked", 1, 18, 5, 3, 1, 24, 2},
                      PromptAttnCase{"query_blocked", 1, 9, 0, 2, 1, 8, 3},
                      PromptAttnCase{"row_fully_masked", 1, 12, 2, 4, 1, 17, 4},
                      PromptAttnCase{"long_odd", 1, 131, 0, 5, 5, 20, 1},
                      PromptAttnCase{"keys_blocked_past_64", 1, 40, 100, 4, 2, 16, 5}),
    [](const ::testing::TestParamInfo<PromptAttnCase>& i) { return std::string(i.param.name); });

// The whole pass, which takes a unit's keys and values a block at a time,
// gives each output the bits of the row kernels' scalar forms run over the
// full rows (scores, softmax, context) of every query position and head:
// many blocks, a block's edge within the causal edge, grouped heads of 7 (as
// Qwen2.5), widths off the vector width, and peaked rows whose weights are
// subnormal, and a cache long enough that a unit's positions take several
// passes.
TEST(PromptAttention, EqualsTheRowKernelsScalarFormsBitForBit) {
    struct Case {
        size_t B, S, past, H, G, D;
        float peak;
    };
    const Case cases[] = {{1, 150, 70, 8, 2, 64, 1.0f}, {1, 40, 0, 14, 2, 64, 256.0f}, {2, 9, 130, 7, 7, 20, 1.0f},
                          {1, 66, 0, 4, 1, 64, 30.0f}, {1, 40, 2400, 14, 2, 16, 1.0f}};
    std::mt19937 rng(91);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "S " << c.S << " past " << c.past << " H " << c.H << " G " << c.G);
        const size_t T = c.past + c.S, w = c.G * c.D, rep = c.H / c.G;
        std::vector<float> q = vemrix::testing::normal_random_floats(rng, c.B * c.S * c.H * c.D);
        for (float& x : q) x *= c.peak;
        const std::vector<float> k = vemrix::testing::normal_random_floats(rng, c.B * T * w);
        const std::vector<float> v = vemrix::testing::normal_random_floats(rng, c.B * T * w);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
        const auto got = prompt_attention(ArrayF32::from_vector({c.B, c.S, c.H * c.D}, q),
                                          ArrayF32::from_vector({c.B, T, w}, k), ArrayF32::from_vector({c.B, T, w}, v),
                                          nullptr, PromptAttentionHeads{c.H, c.G, scale});
        ASSERT_TRUE(got.ok());
        const std::vector<float> out = got.value().to_vector();
        size_t subnormal_weights = 0;
        std::vector<float> kt(c.D * T), sc(T), ctx(c.D);
        for (size_t b = 0; b < c.B; ++b)
            for (size_t g = 0; g < c.G; ++g) {
                for (size_t j = 0; j < T; ++j)
                    for (size_t x = 0; x < c.D; ++x) kt[x * T + j] = k[(b * T + j) * w + g * c.D + x];
                for (size_t i = 0; i < c.S; ++i)
                    for (size_t r = 0; r < rep; ++r) {
                        const size_t h = g * rep + r, n = c.past + i + 1;
                        const float* qr = q.data() + ((b * c.S + i) * c.H + h) * c.D;
                        ref::attention_scores_rows(qr, c.D, 1, kt.data(), T, c.D, n, scale, sc.data(), T);
                        softmax_inplace(std::span<float>(sc.data(), n));
                        for (size_t j = 0; j < n; ++j) subnormal_weights += std::fpclassify(sc[j]) == FP_SUBNORMAL;
                        ref::attention_context_rows(sc.data(), T, 1, n, v.data() + b * T * w + g * c.D, w, c.D,
                                                    ctx.data(), c.D);
                        for (size_t x = 0; x < c.D; ++x)
                            ASSERT_EQ(vemrix::testing::float_bits(out[((b * c.S + i) * c.H + h) * c.D + x]),
                                      vemrix::testing::float_bits(ctx[x]))
                                << "position " << i << " head " << h << " value " << x;
                    }
            }
        if (c.peak > 100.0f) {
            EXPECT_GT(subnormal_weights, 0u);
        }
    }
}

TEST(PromptAttention, MaskThatDoesNotFitIsAnError) {
    const ArrayF32 q = ArrayF32::zeros({1, 4, 8});
    const ArrayF32 k = ArrayF32::zeros({1, 6, 4});
    const ArrayF32 bad = ArrayF32::full({3, 6}, 1.0f);
    auto r = prompt_attention(q, k, k, &bad, PromptAttentionHeads{2, 1, 0.5f});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "attention mask of shape [3, 6] does not fit scores of shape [1, 2, 4, 6]");
}

}  // namespace
}  // namespace vemrix
