// The vector f16 widening gives the scalar conversion's bits for every one of
// the 65,536 half values (subnormals, infinities and NaNs included), under
// every instruction set compiled in, at every start and length around the
// vector width; widen_to_f32 of a strided view widens element by element.
#include "engine/tensor/half_widen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/half.h"
#include "engine/tensor/widen.h"
#include "support/float_bits.h"
#include "support/target_checks.h"

namespace vemrix {
namespace {

TEST(HalfWiden, EveryHalfValueWidensToTheScalarBits) {
    std::vector<f16> all(65536 + 40);
    for (size_t i = 0; i < all.size(); ++i) all[i] = f16{static_cast<uint16_t>(i)};
    testing::for_each_hwy_target([&](const std::string& target) {
        std::vector<float> got(all.size(), -1.0f);
        widen_f16_run(all.data(), all.size(), got.data());
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(testing::float_bits(got[i]), testing::float_bits(to_f32(all[i])))
                << target << " half 0x" << std::hex << all[i].bits;
        // Starts and lengths around the vector widths; nothing past n written.
        for (size_t start : {0u, 1u, 3u, 7u})
            for (size_t n = 0; n <= 35; ++n) {
                std::vector<float> part(n + 1, -2.0f);
                widen_f16_run(all.data() + 0x3C00 + start, n, part.data());
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(part[i], to_f32(all[0x3C00 + start + i])) << target << " n=" << n;
                ASSERT_EQ(part[n], -2.0f) << target << " n=" << n;
            }
    });
}

TEST(HalfWiden, WidenToF32KeepsTheLogicalOrderOfAView) {
    std::vector<f16> v(6);
    for (size_t i = 0; i < v.size(); ++i) v[i] = f16_from_f32(static_cast<float>(i) + 0.5f);
    const Array<f16> a = Array<f16>::from_vector({2, 3}, v);
    const ArrayF32 t = widen_to_f32(a.t());  // [3, 2], not in standard layout
    ASSERT_EQ(t.shape(), (Shape{3, 2}));
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 2; ++c) EXPECT_EQ(t(r, c), static_cast<float>(c * 3 + r) + 0.5f);
    const ArrayF32 s = widen_to_f32(a);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.data()[i], static_cast<float>(i) + 0.5f);
}

}  // namespace
}  // namespace vemrix
