#include "engine/base/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace vemrix {
namespace {

// The compiler's _Float16 is the reference for f16 conversions (GCC offers it
// on x86; clang 14 does not, and skips these two).
#if defined(__GNUC__) && !defined(__clang__)
TEST(Half, F16WideningIsExactForEveryBitPattern) {
    for (uint32_t b = 0; b < 0x10000; ++b) {
        _Float16 h;
        uint16_t bits = static_cast<uint16_t>(b);
        std::memcpy(&h, &bits, 2);
        float ref = static_cast<float>(h);
        float got = f16_bits_to_f32(bits);
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(got)) << b;
            ASSERT_NE(f32_bits(got) & 0x00400000u, 0u) << "NaN must come out quiet: " << b;
        } else {
            ASSERT_EQ(f32_bits(ref), f32_bits(got)) << b;
        }
    }
}

TEST(Half, F16NarrowingRoundsToNearestEven) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> any;
    auto check = [](float f) {
        _Float16 h = static_cast<_Float16>(f);
        uint16_t ref;
        std::memcpy(&ref, &h, 2);
        uint16_t got = f32_to_f16_bits(f);
        if (std::isnan(f)) {
            EXPECT_EQ(got & 0x7C00u, 0x7C00u);
            EXPECT_NE(got & 0x03FFu, 0u);
        } else {
            ASSERT_EQ(ref, got) << f;
        }
    };
    for (int i = 0; i < 2000000; ++i) check(f32_from_bits(any(rng)));
    // every value near the f16 range edges and halfway points
    for (uint32_t u = 0x33000000u - 4096; u < 0x39000000u; u += 97) check(f32_from_bits(u));
    for (uint32_t u = 0x477F0000u; u < 0x47800100u; ++u) check(f32_from_bits(u));
    check(65520.0f);
    check(65519.99f);
    check(-0.0f);
}
#endif

TEST(Half, Bf16) {
    EXPECT_EQ(bf16_bits_to_f32(0x3F80), 1.0f);
    EXPECT_EQ(f32_bits(bf16_bits_to_f32(0x7F81)), 0x7FC10000u);
    EXPECT_EQ(f32_bits(bf16_bits_to_f32(0xFF81)), 0xFFC10000u);
    EXPECT_EQ(f32_bits(bf16_bits_to_f32(0x7F80)), 0x7F800000u);  // infinity stays
    // ties to even: 1 + 2^-8 is halfway between 1 and 1 + 2^-7
    EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(0x3F808000u)), 0x3F80);
    EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(0x3F818000u)), 0x3F82);
    EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(0x3F808001u)), 0x3F81);
    EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(0x7F7FFFFFu)), 0x7F80);  // rounds up to infinity
    uint16_t nan = f32_to_bf16_bits(f32_from_bits(0x7F800001u));
    EXPECT_GT(nan & 0x7FFFu, 0x7F80u);
}

}  // namespace
}  // namespace vemrix
