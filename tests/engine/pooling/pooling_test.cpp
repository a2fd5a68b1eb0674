/*
 * Checks how the hidden states of a sequence are reduced to one row per batch entry by mean, max,
 * first position or last token. Inputs are built so that each position has recognisable values,
 * and the expected rows are worked out from the mask beside the call. The later tests cover
 * weights that cancel, NaN and signed zero, empty shapes, and scaling the pooled rows to unit
 * length.
 */
#include "engine/pooling/pooling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/base/error.h"
#include "engine/cpu/kernels/linear_algebra.h"

namespace vemrix {
namespace {

// hidden[b, p, h] = 10·p + h + 1 (+100·b), so each position is recognisable.
ArrayF32 positions(size_t B, size_t S, size_t H) {
    // With b = 0, p = 2 and h = 1 the value is 20 + 1 + 1 = 22.
    ArrayF32 x = ArrayF32::zeros({B, S, H});
    for (size_t b = 0; b < B; ++b)
        for (size_t p = 0; p < S; ++p)
            for (size_t h = 0; h < H; ++h) x(b, p, h) = float(100 * b + 10 * p + h + 1);
    return x;
}

std::vector<float> row(const ArrayF32& a, size_t b) { return a.row(b).to_vector(); }
std::vector<float> pos(const ArrayF32& x, size_t b, size_t p) {
    return x.index_axis(0, b).row(p).to_vector();
}

struct MaskCase {
    const char* name;
    std::vector<float> mask;  // one row of 4
    // An all-zero mask selects position 0.
    int last_token;           // position last_token_pool selects
};

TEST(Pooling, MaskRowsAcrossStrategies) {
    // The negative row is where the strategies differ. Last-token stops at position 1, the last
    // weight above zero; max counts position 2 because its weight is not zero; mean subtracts it,
    // giving (1 + 11 - 21) / 1 = -9 for the first element.
    const MaskCase cases[] = {
        {"right padding", {1, 1, 1, 0}, 2},
        {"left padding", {0, 0, 1, 1}, 3},
        {"all zero", {0, 0, 0, 0}, 0},
        {"half weight", {1, 0.5f, 0, 0}, 1},
        {"negative is padding for last token", {1, 1, -1, 0}, 1},
    };
    const ArrayF32 x = positions(1, 4, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArrayF32 m = ArrayF32::from_vector({1, 4}, c.mask);
        EXPECT_EQ(row(last_token_pool(x, m), 0), pos(x, 0, size_t(c.last_token)));
        // This strategy takes no mask, so under left padding it returns position 0 even though
        // that is padding.
        EXPECT_EQ(row(cls_pool(x), 0), pos(x, 0, 0));
        // Mean: weighted sum / weight sum (position 0 when the weights sum to 0).
        double wsum = 0;
        // For the half-weight row the first element is (1 + 0.5 * 11) / 1.5, about 4.33.
        std::vector<double> sum(3, 0.0);
        for (size_t p = 0; p < 4; ++p) {
            wsum += c.mask[p];
            for (size_t h = 0; h < 3; ++h) sum[h] += x(0, p, h) * c.mask[p];
        }
        const auto mean = row(mean_pool(x, m), 0);
        for (size_t h = 0; h < 3; ++h)
            EXPECT_NEAR(mean[h], wsum == 0 ? x(0, 0, h) : sum[h] / wsum, 1e-5);
        // Max: any non-zero mask value is a real token.
        const auto mx = row(max_pool(x, m), 0);
        for (size_t h = 0; h < 3; ++h) {
            // Starting from the masked value means a row with no real token keeps it as its
            // result.
            float want = kPoolMaskedValue;
            for (size_t p = 0; p < 4; ++p)
                if (c.mask[p] != 0.0f) want = std::max(want, x(0, p, h));
            EXPECT_EQ(mx[h], want);
        }
    }
}

TEST(Pooling, MeanOfCancellingMaskFallsBackToFirstPositionPerRow) {
    const ArrayF32 x = positions(2, 2, 2);
    // The weights of the first row sum to 0, which would divide by zero. The second row averages
    // 101 and 111 to 106, so the fallback is decided per row.
    const ArrayF32 m = ArrayF32::from_vector({2, 2}, {1.0f, -1.0f, 1.0f, 1.0f});
    const ArrayF32 r = mean_pool(x, m);
    EXPECT_EQ(row(r, 0), pos(x, 0, 0));
    EXPECT_EQ(row(r, 1), (std::vector<float>{106.0f, 107.0f}));
}

TEST(Pooling, MaxIgnoresNanAndPrefersPositiveZero) {
    ArrayF32 x = ArrayF32::from_vector(
        {1, 3, 2}, {-0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, -5.0f, -0.0f, -7.0f});
    const ArrayF32 r = max_pool(x, ArrayF32::full({1, 3}, 1.0f));
    EXPECT_EQ(r(0, 0), 0.0f);
    // 0.0f and -0.0f compare equal, so the sign bit has to be checked separately.
    EXPECT_FALSE(std::signbit(r(0, 0)));
    EXPECT_EQ(r(0, 1), -5.0f);
    // Real values below -1e9 still give -1e9.
    ArrayF32 low = ArrayF32::full({1, 1, 1}, -3e9f);
    EXPECT_EQ(max_pool(low, ArrayF32::full({1, 1}, 1.0f))(0, 0), kPoolMaskedValue);
}

TEST(Pooling, EmptyBatchesAndZeroLengthSequences) {
    const ArrayF32 none = ArrayF32::zeros({0, 3, 4});
    const ArrayF32 m0 = ArrayF32::zeros({0, 3});
    for (auto s : {PoolingStrategy::Mean, PoolingStrategy::Max, PoolingStrategy::Cls,
                   PoolingStrategy::LastToken}) {
        // No rows come out, but the hidden width of 4 is kept.
        const ArrayF32 r = pool_hidden(none, m0, s);
        EXPECT_EQ(r.dim(0), 0u);
        EXPECT_EQ(r.dim(1), 4u);
    }
    const ArrayF32 empty = ArrayF32::zeros({1, 0, 4});
    const ArrayF32 m = ArrayF32::zeros({1, 0});
    // With no positions there is no first or last row to return, so these three stop. Max still
    // has its starting value to give.
    EXPECT_THROW(mean_pool(empty, m), InvariantError);
    EXPECT_THROW(last_token_pool(empty, m), InvariantError);
    EXPECT_THROW(cls_pool(empty), InvariantError);
    EXPECT_EQ(max_pool(empty, m)(0, 3), kPoolMaskedValue);
    // Two batch rows against one mask row: the mask is not broadcast.
    EXPECT_THROW(mean_pool(positions(2, 3, 1), ArrayF32::zeros({1, 3})), InvariantError);
}

TEST(Pooling, L2NormalisedMeanRowsHaveUnitLength) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    ArrayF32 x = ArrayF32::uninit({3, 5, 7});
    x.for_each([&](float& v) { v = u(rng); });
    ArrayF32 m = ArrayF32::full({3, 5}, 1.0f);
    // One padded position makes the middle row a mean of four values instead of five.
    m(1, 4) = 0.0f;
    ArrayF32 r = mean_pool(x, m);
    // Works in place, so r itself holds the scaled rows from here on.
    l2_normalize_rows(r);
    for (size_t b = 0; b < 3; ++b) {
        double s = 0;
        for (float v : row(r, b)) s += double(v) * v;
        EXPECT_NEAR(s, 1.0, 1e-6);
    }
    EXPECT_EQ(pooling_strategy_name(PoolingStrategy::LastToken), "LastToken");
    EXPECT_EQ(pooling_strategy_name(PoolingStrategy::Mean), "Mean");
}

}  // namespace
}  // namespace vemrix
