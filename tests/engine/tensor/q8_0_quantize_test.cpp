// The Q8_0 weight quantizer: its block layout, rounding, zero and NaN
// blocks, views of any strides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/tensor/q8_0_quantize.h"
#include "support/random_arrays.h"

namespace vemrix {
namespace {

TEST(Q8_0Quantize, QuantizesRowsOfAnyView) {
    auto bad = ArrayF32::zeros({3, 48});
    auto r = quantize_matrix_q8_0(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Matrix columns (48) must be a multiple of 32 for Q8_0 quantization");

    std::mt19937 rng(2);
    auto vals = vemrix::testing::normal_random_floats(rng, 128);
    for (size_t j = 64; j < 96; ++j) vals[j] = 0.0f;  // row 1, block 0: all zeros
    vals[7] = std::numeric_limits<float>::quiet_NaN();
    const auto m = ArrayF32::from_vector({2, 64}, vals);
    auto q = quantize_matrix_q8_0(m);
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(q->size(), 4u);
    EXPECT_EQ((*q)[2].d.bits, 0);  // row 1's first block is at index 2
    for (auto v : (*q)[2].qs) EXPECT_EQ(v, 0);
    EXPECT_EQ((*q)[0].qs[7], 0);  // NaN gives 0
    // Every quant is round-half-away(v / (amax / 127)) computed with the f32 scale.
    for (size_t b : {0u, 1u, 3u}) {
        const float* v = vals.data() + 32 * b;
        float amax = 0.0f;
        for (size_t j = 0; j < 32; ++j)
            if (std::fabs(v[j]) > amax) amax = std::fabs(v[j]);
        const float d = amax / 127.0f, id = 1.0f / d;
        EXPECT_EQ((*q)[b].d.bits, f16_from_f32(d).bits);
        for (size_t j = 0; j < 32; ++j)
            if (!std::isnan(v[j])) {
                EXPECT_EQ((*q)[b].qs[j], static_cast<int>(std::round(id * v[j])));
            }
    }
    // A transposed view quantizes its logical rows.
    const auto t = ArrayF32::from_vector({64, 2}, vals).t();
    auto qt = quantize_matrix_q8_0(t);
    ASSERT_TRUE(qt.ok());
    auto qc = quantize_matrix_q8_0(t.to_owned());
    ASSERT_EQ(qt->size(), qc->size());
    EXPECT_EQ(std::memcmp(qt->data(), qc->data(), qt->size() * sizeof(BlockQ8_0)), 0);
    EXPECT_TRUE(quantize_matrix_q8_0(ArrayF32::zeros({0, 64}))->empty());
}

}  // namespace
}  // namespace vemrix
