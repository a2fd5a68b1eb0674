// The packed f32 product against its plain form, bit for bit, under every
// instruction set this build carries: row counts on both sides of the
// register tile's height, feature counts that leave partial tiles and
// panels, input counts on both sides of the cache block (whose sums are
// stored and carried on), strided operands, bias and activation, values that
// expose any other summation order; and the threaded product whatever the
// thread count.
#include "engine/cpu/matmul/packed_gemm.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/pool.h"
#include "support/target_checks.h"

namespace vemrix {
namespace {

using testing::for_each_hwy_target;
using testing::same_float_bits;

// Values over many magnitudes (so that any other order or rounding changes
// some result), with a few special values where `special` is set.
std::vector<float> packed_values(std::mt19937& rng, size_t n, bool special) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> e(-10, 10);
    std::vector<float> v(n);
    for (float& x : v) x = std::ldexp(g(rng), e(rng));
    if (special && n > 6) {
        v[1] = -0.0f;
        v[n / 2] = std::numeric_limits<float>::infinity();
        v[n - 2] = std::numeric_limits<float>::quiet_NaN();
    }
    return v;
}

struct PackedCase {
    size_t m, k, n;
};

TEST(PackedGemm, MatchesThePlainChainsOnEveryTarget) {
    const std::vector<PackedCase> cases = {
        {1, 1, 1},   {1, 384, 384}, {2, 0, 5},    {3, 5, 31},    {5, 17, 32},   {6, 33, 33},
        {7, 64, 16}, {11, 9, 65},   {12, 40, 17}, {13, 385, 48}, {25, 100, 97}, {31, 800, 40},
        // A third of a tile past whole ones (16 and 64 rows with 12-row tiles,
        // 20 with 6-row ones): the last rows run as two tiles of two thirds.
        {16, 300, 70}, {20, 260, 33}, {64, 32, 128},
        // Groups of rows in the lanes of the in-place form, whole and partial;
        // past its row limit the weights are packed for the call.
        {8, 40, 9}, {17, 24, 8}, {33, 16, 23}, {150, 70, 45}};
    std::mt19937 rng(4101);
    for_each_hwy_target([&](const std::string& target) {
        for (const PackedCase& c : cases)
            for (bool special : {false, true}) {
                // Rows and outputs wider than needed: the gaps stay untouched.
                const size_t lda = c.k + 3, ldo = c.n + 5, ldw = c.k + 1;
                const auto a = packed_values(rng, c.m * lda, special);
                const auto w = packed_values(rng, c.n * ldw, special);
                const auto bias = packed_values(rng, c.n, false);
                const PackedWeightsF32 packed(w.data(), c.n, c.k, ldw);
                ASSERT_EQ(packed.rows(), c.n);
                ASSERT_EQ(packed.cols(), c.k);
                for (const float* bp : {static_cast<const float*>(nullptr), bias.data()})
                    for (std::optional<Activation> act :
                         {std::optional<Activation>(), std::optional(Activation::Gelu)}) {
                        const PackedGemmEpilogue ep{bp, act};
                        std::vector<float> want(c.m * ldo, 7.0f), got(c.m * ldo, 7.0f);
                        ref::packed_gemm_f32(a.data(), c.m, lda, packed, ep, want.data(), ldo);
                        packed_gemm_f32(a.data(), c.m, lda, packed, ep, got.data(), ldo);
                        // The same chains from the weights in place, and their plain form.
                        std::vector<float> direct(c.m * ldo, 7.0f), plain(c.m * ldo, 7.0f),
                            in_place(c.m * ldo, 7.0f);
                        unpacked_gemm_f32(a.data(), c.m, lda, w.data(), c.n, c.k, ldw, ep, direct.data(), ldo);
                        packed_gemm_f32(a.data(), c.m, lda, PackedWeightsF32::in_place(w.data(), c.n, c.k, ldw),
                                        ep, in_place.data(), ldo);
                        ref::unpacked_gemm_f32(a.data(), c.m, lda, w.data(), c.n, c.k, ldw, ep, plain.data(),
                                               ldo);
                        for (size_t i = 0; i < got.size(); ++i) {
                            ASSERT_TRUE(same_float_bits(got[i], want[i]))
                                << target << " m=" << c.m << " k=" << c.k << " n=" << c.n
                                << " bias=" << (bp != nullptr) << " gelu=" << act.has_value()
                                << " special=" << special << " at " << i;
                            ASSERT_TRUE(same_float_bits(direct[i], want[i]))
                                << target << " in place m=" << c.m << " k=" << c.k << " n=" << c.n
                                << " bias=" << (bp != nullptr) << " gelu=" << act.has_value()
                                << " special=" << special << " at " << i;
                            ASSERT_TRUE(same_float_bits(plain[i], want[i])) << "plain in place at " << i;
                            ASSERT_TRUE(same_float_bits(in_place[i], want[i]))
                                << target << " weights in place m=" << c.m << " at " << i;
                        }
                    }
            }
    });
}

// Panels packed from either orientation of the weights (features along rows
// or along columns, any strides) hold the same values, zeros past n.
TEST(PackedGemm, PanelsFromRowsOrColumnsAgree) {
    std::mt19937 rng(4104);
    for (auto [n, k] : {std::pair<size_t, size_t>{1, 1}, {31, 7}, {32, 5}, {33, 9}, {70, 16}, {64, 40},
                        {96, 385}}) {
        const auto w = packed_values(rng, n * k, false);  // feature j at input i: w[j * k + i]
        std::vector<float> wt(k * (n + 2), 9.0f);         // the same, features along columns
        for (size_t j = 0; j < n; ++j)
            for (size_t i = 0; i < k; ++i) wt[i * (n + 2) + j] = w[j * k + i];
        const PackedWeightsF32 owned(w.data(), n, k, k);
        std::vector<float> a(packed_panels_size(n, k), 5.0f), b(packed_panels_size(n, k), 5.0f);
        const PackedPanels pa = pack_panels_f32(w.data(), n, k, ptrdiff_t(k), 1, a.data());
        const PackedPanels pb = pack_panels_f32(wt.data(), n, k, 1, ptrdiff_t(n + 2), b.data());
        ASSERT_EQ(pa.panels(), owned.panels());
        for (size_t p = 0; p < owned.panels(); ++p)
            for (size_t i = 0; i < k * PackedPanels::kPanel; ++i) {
                ASSERT_EQ(pa.panel(p)[i], owned.panel(p)[i]) << n << "x" << k;
                ASSERT_EQ(pb.panel(p)[i], owned.panel(p)[i]) << n << "x" << k;
                if (p * PackedPanels::kPanel + i % PackedPanels::kPanel >= n) {
                    ASSERT_EQ(owned.panel(p)[i], 0.0f);
                }
            }
    }
}

// The plain form is the chain the header documents, written out here.
TEST(PackedGemm, PlainFormIsOneFusedChainPerOutputThenBias) {
    std::mt19937 rng(4102);
    const size_t m = 3, k = 50, n = 37;
    const auto a = packed_values(rng, m * k, false);
    const auto w = packed_values(rng, n * k, false);
    const auto bias = packed_values(rng, n, false);
    const PackedWeightsF32 packed(w.data(), n, k, k);
    std::vector<float> out(m * n);
    ref::packed_gemm_f32(a.data(), m, k, packed, PackedGemmEpilogue{bias.data(), std::nullopt},
                         out.data(), n);
    for (size_t r = 0; r < m; ++r)
        for (size_t j = 0; j < n; ++j) {
            float s = 0.0f;
            for (size_t i = 0; i < k; ++i) s = std::fma(a[r * k + i], w[j * k + i], s);
            EXPECT_TRUE(same_float_bits(out[r * n + j], bias[j] + s)) << r << "," << j;
        }
}

// A product large enough for the pool: the same bits on one thread and on
// several, and each row the same bits as when it is multiplied alone.
TEST(PackedGemm, RowsDoNotDependOnTheThreadCountOrTheirNeighbours) {
    std::mt19937 rng(4103);
    const size_t m = 203, k = 384, n = 160;
    const auto a = packed_values(rng, m * k, false);
    const auto w = packed_values(rng, n * k, false);
    const auto bias = packed_values(rng, n, false);
    const PackedWeightsF32 packed(w.data(), n, k, k);
    const PackedGemmEpilogue ep{bias.data(), Activation::Gelu};
    auto run = [&] {
        std::vector<float> out(m * n);
        packed_gemm_f32(a.data(), m, k, packed, ep, out.data(), n);
        return out;
    };
    const auto one = pool::with_threads(1, run);
    const auto four = pool::with_threads(4, run);
    for (size_t i = 0; i < one.size(); ++i) ASSERT_TRUE(same_float_bits(four[i], one[i])) << i;
    // Weights read in place over the pool (the in-place form, and packed for
    // the call past its row limit): the same bits at every thread count.
    for (size_t threads : {1u, 4u}) {
        const auto got = pool::with_threads(threads, [&] {
            std::vector<float> direct(m * n), packed_per_call(m * n);
            unpacked_gemm_f32(a.data(), m, k, w.data(), n, k, k, ep, direct.data(), n);
            packed_gemm_f32(a.data(), m, k, PackedWeightsF32::in_place(w.data(), n, k, k), ep,
                            packed_per_call.data(), n);
            return std::pair{direct, packed_per_call};
        });
        for (size_t i = 0; i < one.size(); ++i) {
            ASSERT_TRUE(same_float_bits(got.first[i], one[i])) << threads << " threads, in place, " << i;
            ASSERT_TRUE(same_float_bits(got.second[i], one[i])) << threads << " threads, per call, " << i;
        }
    }
    for (size_t r : {0u, 101u, 202u}) {
        std::vector<float> row(n);
        packed_gemm_f32(a.data() + r * k, 1, k, packed, ep, row.data(), n);
        for (size_t j = 0; j < n; ++j) ASSERT_TRUE(same_float_bits(row[j], one[r * n + j])) << r;
    }
}

}  // namespace
}  // namespace vemrix
