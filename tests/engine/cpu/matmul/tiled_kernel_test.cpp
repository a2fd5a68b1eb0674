// The tiled f32 kernel's two SIMD forms (one lane per input row, one lane per
// feature), the dispatching entry and its form over f16 weights against the
// plain in-order form, bit for bit, under every instruction set this build
// carries: row counts on both
// sides of the switch between the forms, feature and step counts that leave
// partial squares, and values that expose any other summation order.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/half.h"
#include "engine/base/pool.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/matmul/tiled.h"
#include "support/float_bits.h"

namespace vemrix {
namespace {

// The bits of a value; every NaN reads alike (which of two NaN operands an
// addition passes on is the compiler's choice, in the plain form too).
uint32_t tiled_kernel_bits(float f) {
    return std::isnan(f) ? 0x7fc00000u : vemrix::testing::float_bits(f);
}

// Values spread over many magnitudes, so that any change of summation order
// changes some result; a few special values where `special` is set.
std::vector<float> tiled_kernel_values(std::mt19937& rng, size_t n, bool special) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> e(-12, 12);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(g(rng), e(rng));
    if (special && n > 6) {
        v[1] = -0.0f;
        v[n / 2] = std::numeric_limits<float>::infinity();
        v[n - 2] = std::numeric_limits<float>::quiet_NaN();
        v[n / 3] = 3e38f;
    }
    return v;
}

using TiledKernelFn = void (*)(const float*, size_t, size_t, const float*, size_t, const float*,
                               float*, size_t);

TEST(TiledKernel, BothFormsMatchThePlainSumsOnEveryTarget) {
    struct Shape {
        size_t m, k, n;
    };
    const std::vector<Shape> shapes = {
        {1, 1, 1},    {1, 384, 384}, {2, 37, 13},  {3, 16, 16},  {4, 17, 33},
        {5, 64, 7},   {6, 5, 40},    {7, 384, 48}, {8, 100, 17}, {9, 33, 31},
        {11, 48, 50}, {12, 16, 65},  {13, 31, 9},  {16, 40, 20}, {19, 37, 13}};
    const struct {
        const char* name;
        TiledKernelFn fn;
    } forms[] = {{"dispatch", &tiled_f32_block},
                 {"row lanes", &tiled_f32_block_row_lanes},
                 {"feature lanes", &tiled_f32_block_feature_lanes}};
    std::mt19937 rng(2301);
    std::vector<std::string> seen;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        seen.push_back(hwy::TargetName(target));
        for (const Shape& s : shapes) {
            for (bool special : {false, true}) {
                const auto a = tiled_kernel_values(rng, s.m * s.k, special);
                const auto b = tiled_kernel_values(rng, s.n * s.k, special);
                const auto bias = tiled_kernel_values(rng, s.n, false);
                // Outputs written with a row stride wider than n: the gaps stay untouched.
                const size_t ldo = s.n + 3;
                for (const float* bp : {static_cast<const float*>(nullptr), bias.data()}) {
                    std::vector<float> want(s.m * ldo, 7.0f);
                    ref::tiled_f32_block(a.data(), s.m, s.k, b.data(), s.n, bp, want.data(), ldo);
                    for (const auto& form : forms) {
                        std::vector<float> got(s.m * ldo, 7.0f);
                        form.fn(a.data(), s.m, s.k, b.data(), s.n, bp, got.data(), ldo);
                        for (size_t i = 0; i < got.size(); ++i)
                            ASSERT_EQ(tiled_kernel_bits(got[i]), tiled_kernel_bits(want[i]))
                                << seen.back() << " " << form.name << " m=" << s.m
                                << " k=" << s.k << " n=" << s.n << " bias=" << (bp != nullptr)
                                << " special=" << special << " at " << i;
                    }
                    // Over f16 weights: the plain sums of their exact widening
                    // (a subnormal half among them).
                    std::vector<f16> h(b.size());
                    std::vector<float> wide(b.size());
                    for (size_t i = 0; i < b.size(); ++i) {
                        h[i] = i == 2 ? f16{0x0003} : f16_from_f32(b[i]);
                        wide[i] = to_f32(h[i]);
                    }
                    std::vector<float> want16(s.m * ldo, 7.0f), got16(s.m * ldo, 7.0f);
                    ref::tiled_f32_block(a.data(), s.m, s.k, wide.data(), s.n, bp, want16.data(), ldo);
                    tiled_f32_block_f16(a.data(), s.m, s.k, h.data(), s.n, bp, got16.data(), ldo);
                    for (size_t i = 0; i < got16.size(); ++i)
                        ASSERT_EQ(tiled_kernel_bits(got16[i]), tiled_kernel_bits(want16[i]))
                            << seen.back() << " f16 m=" << s.m << " k=" << s.k << " n=" << s.n
                            << " bias=" << (bp != nullptr) << " special=" << special << " at " << i;
                }
            }
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}

// The threaded product over few rows (a short text's tokens) equals the
// plain sums whatever the thread count.
TEST(TiledKernel, FewRowProductsDoNotDependOnTheThreadCount) {
    std::mt19937 rng(2302);
    for (size_t m : {2u, 7u, 12u, 13u}) {
        const auto xv = tiled_kernel_values(rng, m * 384, false);
        const auto wv = tiled_kernel_values(rng, 1152 * 384, false);
        const auto bv = tiled_kernel_values(rng, 1152, false);
        const ArrayF32 x = ArrayF32::from_vector({m, 384}, xv);
        const ArrayF32 w = ArrayF32::from_vector({1152, 384}, wv);
        std::vector<float> want(m * 1152);
        ref::tiled_f32_block(xv.data(), m, 384, wv.data(), 1152, bv.data(), want.data(), 1152);
        for (size_t threads : {1u, 2u, 3u}) {
            ArrayF32 out = ArrayF32::zeros({m, 1152});
            pool::with_threads(threads, [&] {
                matmul_f32_tiled_into(x, w, std::span<const float>(bv.data(), bv.size()), out);
            });
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(tiled_kernel_bits(out.data()[i]), tiled_kernel_bits(want[i]))
                    << "m=" << m << " threads=" << threads << " at " << i;
        }
    }
}

}  // namespace
}  // namespace vemrix
