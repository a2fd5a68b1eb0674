/*
 * Checks rotary position embeddings: the tables of cosines and sines, the rotation of queries and
 * keys that reads them, and the loader that builds them from model parameters. Rotations are
 * compared with a plain double-precision reference, and with each other where two routes must
 * agree exactly, such as offset against full run, in place against copying, and strided against
 * contiguous. Other tests cover frequency scaling, shape errors that are returned, positions
 * beyond the tables that stop, and tables filled from several threads as rows are needed.
 */
#include "engine/positions/rope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "engine/positions/rope_loader.h"
#include "engine/tensor/mapped_pages.h"
#include "support/random_arrays.h"

namespace vemrix {
namespace {

ArrayF32 rope_random(const Shape& shape, std::mt19937& rng) {
    return testing::uniform_random_array(shape, rng, -2.0f, 2.0f);
}

// Rotation of x [B, S, heads·D] in double precision with the default
// frequencies (pairs i and i + D/2).
ArrayF32 ref_rotate(const ArrayF32& x, size_t heads, size_t d, size_t offset, double theta) {
    // Results go into a copy, so x keeps the original values for the comparison.
    ArrayF32 y = x.to_owned();
    // The division rounds down: D = 5 gives two pairs, and the fifth element keeps the value
    // copied from x.
    const size_t b = x.dim(0), s = x.dim(1), e = d / 2;
    for (size_t bi = 0; bi < b; ++bi)
        for (size_t si = 0; si < s; ++si)
            for (size_t h = 0; h < heads; ++h)
                for (size_t i = 0; i < e; ++i) {
                    // For D = 4 and theta 10000 the two frequencies are 1 and 0.01. The angle is
                    // the frequency times the absolute position, which is the index in the
                    // sequence plus the offset.
                    const double f = 1.0 / std::pow(theta, (2.0 * i) / d);
                    const double ang = static_cast<double>(si + offset) * f;
                    // Pairs stay within one head. With D = 8, head 1 starts at 8 and its element 1
                    // is paired with its element 5, so indexes 9 and 13.
                    const double a = x(bi, si, h * d + i), o = x(bi, si, h * d + i + e);
                    y(bi, si, h * d + i) =
                        static_cast<float>(std::cos(ang) * a - std::sin(ang) * o);
                    y(bi, si, h * d + i + e) =
                        static_cast<float>(a * std::sin(ang) + std::cos(ang) * o);
                }
    return y;
}

TEST(RoPE, ApplyMatchesDoubleReferenceOverShapes) {
    std::mt19937 rng(3);
    struct Case {
        // The cases cover a single pair, fewer key heads than query heads, an odd head dimension,
        // and a wide head at a large offset. The last reaches position 43, within the 64 positions
        // of the tables.
        size_t b, s, heads, kv, d, offset;
    } cases[] = {{1, 1, 1, 1, 2, 0}, {2, 3, 4, 2, 8, 5}, {1, 7, 3, 1, 5, 11}, {2, 4, 2, 2, 64, 40}};
    for (const auto& c : cases) {
        const RoPE rope = RoPE::new_rope(c.d, 64, nullptr, 10000.0f);
        const ArrayF32 q = rope_random({c.b, c.s, c.heads * c.d}, rng);
        const ArrayF32 k = rope_random({c.b, c.s, c.kv * c.d}, rng);
        auto r = rope.apply(q, k, c.heads, c.kv, c.offset);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const ArrayF32 qw = ref_rotate(q, c.heads, c.d, c.offset, 10000.0);
        const ArrayF32 kw = ref_rotate(k, c.kv, c.d, c.offset, 10000.0);
        const auto gq = r->first.to_vector(), wq = qw.to_vector();
        const auto gk = r->second.to_vector(), wk = kw.to_vector();
        for (size_t i = 0; i < gq.size(); ++i) ASSERT_NEAR(gq[i], wq[i], 5e-5) << i;
        for (size_t i = 0; i < gk.size(); ++i) ASSERT_NEAR(gk[i], wk[i], 5e-5) << i;
        // In place: the same values bit for bit.
        const ArrayF32 qi = q.to_owned(), ki = k.to_owned();
        ASSERT_TRUE(rope.apply_in_place(qi, ki, c.heads, c.kv, c.offset).ok());
        EXPECT_EQ(qi.to_vector(), gq);
        EXPECT_EQ(ki.to_vector(), gk);
        // Odd head dims leave the last element alone.
        if (c.d % 2 == 1) {
            // With D = 5 the untouched elements are 4, 9 and 14, one at the end of each head.
            for (size_t h = 0; h < c.heads; ++h)
                EXPECT_EQ(r->first(0, 0, h * c.d + c.d - 1), q(0, 0, h * c.d + c.d - 1));
        }
    }
}

TEST(RoPE, OffsetEqualsLaterPositionsOfALongerRun) {
    std::mt19937 rng(4);
    const RoPE rope = RoPE::new_rope(16, 32, nullptr, 10000.0f);
    const ArrayF32 q = rope_random({1, 8, 32}, rng), k = rope_random({1, 8, 16}, rng);
    // Row 5 of the full run and row 0 of the tail at offset 5 use the same table row. The results
    // must therefore be equal exactly, not just close.
    auto full = rope.apply(q, k, 2, 1, 0);
    auto tail = rope.apply(q.slice_axis(1, 5, 8), k.slice_axis(1, 5, 8), 2, 1, 5);
    ASSERT_TRUE(full.ok() && tail.ok());
    EXPECT_EQ(full->first.slice_axis(1, 5, 8).to_vector(), tail->first.to_vector());
    EXPECT_EQ(full->second.slice_axis(1, 5, 8).to_vector(), tail->second.to_vector());
}

TEST(RoPE, PositionZeroLeavesValuesUnchanged) {
    std::mt19937 rng(5);
    // At position 0 the angle is 0, so the cosine is 1 and the sine 0, and each pair maps to
    // itself without rounding. That allows an exact comparison.
    const RoPE rope = RoPE::new_rope(8, 4, nullptr, 10000.0f);
    const ArrayF32 q = rope_random({2, 1, 16}, rng), k = rope_random({2, 1, 8}, rng);
    auto r = rope.apply(q, k, 2, 1, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first.to_vector(), q.to_vector());
    EXPECT_EQ(r->second.to_vector(), k.to_vector());
}

TEST(RoPE, TablesForHeadDimFour) {
    const RoPE rope = RoPE::new_rope(4, 6, nullptr, 10000.0f);
    const auto f = RoPE::inv_freq(4, 6, nullptr, 10000.0f);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], 1.0f);
    // The second frequency is 10000 to the power -2/4.
    EXPECT_FLOAT_EQ(f[1], 0.01f);
    ASSERT_EQ(rope.cos_cache.shape(), Shape({6, 4}));
    for (size_t p = 0; p < 6; ++p) {
        EXPECT_NEAR(rope.cos_cache(p, 0), std::cos(double(p)), 1e-6);
        EXPECT_NEAR(rope.cos_cache(p, 1), std::cos(0.01 * p), 1e-6);
        // The second half of a row repeats the first, so elements i and i + D/2 find the same
        // angle in their own columns. For D = 4, row p holds the cosines of p, 0.01p, p and 0.01p.
        EXPECT_EQ(rope.cos_cache(p, 2), rope.cos_cache(p, 0));
        EXPECT_EQ(rope.sin_cache(p, 3), rope.sin_cache(p, 1));
    }
    // An odd head dimension gets columns for its whole pairs, so 5 gives 4.
    EXPECT_EQ(RoPE::new_rope(5, 3, nullptr, 10000.0f).cos_cache.shape(), Shape({3, 4}));
}

TEST(RoPE, ScalingRules) {
    const float theta = 500000.0f;
    const size_t d = 128;
    // The unscaled frequencies, against which each rule below is measured.
    const auto base = RoPE::inv_freq(d, 8192, nullptr, theta);

    RopeScalingConfig l3;
    l3.rope_type = "llama3";
    l3.factor = 32.0f;
    l3.low_freq_factor = 1.0f;
    l3.high_freq_factor = 4.0f;
    l3.original_max_position_embeddings = 8192;
    const auto f3 = RoPE::inv_freq(d, 131072, &l3, theta);
    size_t kept = 0, divided = 0, blended = 0;
    for (size_t i = 0; i < base.size(); ++i) {
        // The wavelength is 2 * pi divided by the frequency. The limits follow from the
        // configuration: 8192 / 4 = 2048 and 8192 / 1 = 8192.
        const double wl = 6.2831855 / base[i];
        if (wl < 2048) {
            // Short wavelengths keep their frequency bit for bit.
            EXPECT_EQ(f3[i], base[i]);
            ++kept;
        } else if (wl > 8192) {
            EXPECT_EQ(f3[i], base[i] / 32.0f);
            ++divided;
        } else {
            // Between the limits the frequency lies strictly between the unscaled one and the one
            // divided by 32.
            EXPECT_LT(f3[i], base[i]);
            EXPECT_GT(f3[i], base[i] / 32.0f);
            ++blended;
        }
    }
    // Each branch must have been taken, or the loop could pass without testing one of the rules.
    EXPECT_GT(kept, 0u);
    EXPECT_GT(divided, 0u);
    EXPECT_GT(blended, 0u);

    // Other letter case or other types: default frequencies.
    RopeScalingConfig upper = l3;
    upper.rope_type = "Llama3";
    // The type name is matched with its case, and an unmatched name leaves the frequencies
    // unscaled without an error.
    EXPECT_EQ(RoPE::inv_freq(d, 131072, &upper, theta), base);
    RopeScalingConfig empty;
    EXPECT_EQ(RoPE::inv_freq(d, 131072, &empty, theta), base);

    RopeScalingConfig lr;
    lr.rope_type = "longrope";
    lr.original_max_position_embeddings = 4096;
    // One factor per pair, so 64 for a head dimension of 128. The two lists hold different values,
    // which shows which one was picked.
    lr.long_factor = std::vector<float>(d / 2, 4.0f);
    lr.short_factor = std::vector<float>(d / 2, 2.0f);
    auto expect_div = [&](const std::vector<float>& got, float by) {
        // The comparison is exact, so the order of the float operations matters: power times
        // factor first, then one division. Dividing the finished frequency by the factor could
        // round differently.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], 1.0f / (std::pow(theta, float(2 * i) / float(d)) * by));
    };
    // The long list is used when the model's positions exceed the original maximum, as 131072
    // exceeds 4096. At exactly 4096 the short list still applies.
    expect_div(RoPE::inv_freq(d, 131072, &lr, theta), 4.0f);
    expect_div(RoPE::inv_freq(d, 4096, &lr, theta), 2.0f);
    lr.original_max_position_embeddings = 0;
    // An original maximum of 0 selects the short list, even for 131072 positions.
    expect_div(RoPE::inv_freq(d, 131072, &lr, theta), 2.0f);
    lr.short_factor = std::vector<float>(d / 2 - 1, 2.0f);
    // A list of 63 factors for 64 pairs is ignored as a whole, leaving the default frequencies.
    EXPECT_EQ(RoPE::inv_freq(d, 131072, &lr, theta), base);
}

TEST(RoPE, MismatchedHeadCountsAreErrors) {
    const RoPE rope = RoPE::new_rope(12, 16, nullptr, 10000.0f);
    const ArrayF32 k = ArrayF32::zeros({1, 2, 24});
    // Eight heads of 12 need a width of 96, so 100 cannot be split. The key is valid here, which
    // pins the error on the query.
    auto r = rope.apply(ArrayF32::zeros({1, 2, 100}), k, 8, 2, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("failed to reshape Q in RoPE: ", 0), 0u);
    // Zero heads against a non-empty width, and a K width off by one head.
    EXPECT_FALSE(rope.apply(ArrayF32::zeros({1, 2, 12}), k, 0, 2, 0).ok());
    // The query now fits one head of 12, so the check gets as far as the key: three heads need 36
    // and it has 24.
    auto rk = rope.apply(ArrayF32::zeros({1, 2, 12}), k, 1, 3, 0);
    ASSERT_FALSE(rk.ok());
    EXPECT_EQ(rk.error().to_string().rfind("failed to reshape K in RoPE: ", 0), 0u);
    EXPECT_FALSE(rope.apply(ArrayF32::zeros({1, 2, 12}), k, 1, 0, 0).ok());
    // In place: the same checks, and strided arrays are refused untouched.
    const ArrayF32 q12 = ArrayF32::full({1, 2, 12}, 1.0f);
    auto iq = rope.apply_in_place(ArrayF32::zeros({1, 2, 100}), k, 8, 2, 0);
    ASSERT_FALSE(iq.ok());
    EXPECT_EQ(iq.error().to_string().rfind("failed to reshape Q in RoPE: ", 0), 0u);
    auto ik = rope.apply_in_place(q12, k, 1, 3, 0);
    ASSERT_FALSE(ik.ok());
    EXPECT_EQ(ik.error().to_string().rfind("failed to reshape K in RoPE: ", 0), 0u);
    const ArrayF32 wide = ArrayF32::full({1, 2, 24}, 1.0f);
    // Taking 12 of 24 columns leaves the rows 24 elements apart, so the view is not contiguous.
    const ArrayF32 strided = wide.slice_axis(2, 0, 12);
    // Offset 1 matters: at position 0 a rotation changes nothing, so a write to the first row
    // would go unseen in the check of wide.
    EXPECT_FALSE(rope.apply_in_place(strided, k, 1, 2, 1).ok());
    EXPECT_EQ(wide.to_vector(), std::vector<float>(48, 1.0f));
}

TEST(RoPE, PositionsOutsideTheTablesStop) {
    const RoPE empty = RoPE::new_rope(8, 0, nullptr, 10000.0f);
    // Tables without positions can be built. It is using them that stops, even for position 0.
    EXPECT_EQ(empty.cos_cache.size(), 0u);
    EXPECT_THROW((void)empty.apply(ArrayF32::zeros({1, 1, 8}), ArrayF32::zeros({1, 1, 8}), 1, 1, 0),
                 InvariantError);
    const RoPE rope = RoPE::new_rope(8, 4, nullptr, 10000.0f);
    // Two positions from offset 3 need rows 3 and 4, and the last row is 3.
    EXPECT_THROW(rope.rotate_4d(ArrayF32::zeros({1, 1, 2, 8}), 3), InvariantError);
    rope.rotate_4d(ArrayF32::zeros({1, 1, 2, 8}), 2);  // positions 2, 3: fine
    // A head wider than the tables stops instead of reading past a row.
    EXPECT_THROW(rope.rotate_4d(ArrayF32::zeros({1, 1, 1, 18}), 0), InvariantError);
}

TEST(RoPE, Rotate4dOnStridedViewMatchesContiguous) {
    std::mt19937 rng(6);
    const RoPE rope = RoPE::new_rope(6, 10, nullptr, 10000.0f);
    const ArrayF32 base = rope_random({2, 6, 3, 4}, rng);     // [B, D, S, H]
    // The D elements of a head now lie 12 apart in memory, because S * H = 3 * 4 values separate
    // them in the base array.
    ArrayF32 strided = base.to_owned().permute({0, 3, 2, 1});  // [B, H, S, D], strided
    // The contiguous copy must be made before the first rotation, since both calls work in place
    // and have to start from equal values.
    ArrayF32 contiguous = strided.to_owned();
    rope.rotate_4d(strided, 2);
    rope.rotate_4d(contiguous, 2);
    EXPECT_EQ(strided.to_vector(), contiguous.to_vector());
}

TEST(RopeLoader, DefaultThetaAndZeroHeadDim) {
    RopeLoadParams p;
    p.head_dim = 8;
    p.max_position_embeddings = 16;
    // Loaded while rope_theta is unset. Equality with the tables loaded next shows that the
    // default is 10000.
    auto a = load_cpu_rope(p);
    p.rope_theta = 10000.0f;
    auto b = load_cpu_rope(p);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->cos_cache.to_vector(), (*b)->cos_cache.to_vector());
    EXPECT_EQ((*a)->sin_cache.to_vector(), (*b)->sin_cache.to_vector());
    RopeScalingConfig sc;
    sc.rope_type = "longrope";
    // Head dimension 8 has four pairs, so four factors are needed.
    sc.short_factor = std::vector<float>(4, 2.0f);
    // Theta is still 10000 here, equal to the default, so a difference from the first tables can
    // come from the scaling alone.
    p.rope_scaling = sc;
    auto c = load_cpu_rope(p);
    ASSERT_TRUE(c.ok());
    EXPECT_NE((*c)->cos_cache.to_vector(), (*a)->cos_cache.to_vector());
    p.head_dim = 0;
    auto z = load_cpu_rope(p);
    // A zero head dimension is returned as an error by the loader, before any rotation is tried.
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().to_string(), "RoPE head dimension must not be zero");
}

TEST(RopeLoader, FrequencyFactorsDivideTheInverseFrequencies) {
    RopeLoadParams p;
    p.head_dim = 8;
    p.max_position_embeddings = 16;
    // The factors differ, so one applied to the wrong pair would show.
    p.freq_factors = std::vector<float>{1.0f, 2.0f, 4.0f, 8.0f};
    auto r = load_cpu_rope(p);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const std::vector<float> inv = RoPE::inv_freq(8, 16, nullptr, 10000.0f);
    for (size_t pos = 0; pos < 16; ++pos)
        for (size_t i = 0; i < 4; ++i) {
            // For pair 3 the frequency is 0.001, and dividing by 8 gives 0.000125 per position.
            const float angle = static_cast<float>(pos) * (inv[i] / (*p.freq_factors)[i]);
            ASSERT_NEAR((*r)->cos_cache(pos, i), std::cos(angle), 1e-6f);
            // The sine is read from the second half of the row, so both halves are seen to carry
            // the factors.
            ASSERT_NEAR((*r)->sin_cache(pos, i + 4), std::sin(angle), 1e-6f);
        }
    p.freq_factors = std::vector<float>{1.0f, 2.0f};
    auto bad = load_cpu_rope(p);
    // A list of the wrong length is an error here, unlike a longrope list, which is ignored.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "rope_freqs has 2 values, the heads need 4");
}

// Tables filled as rotations reach their rows rotate exactly as tables built
// whole, from any thread, and leave the rows past the positions used
// unbacked (a table of 131072 positions is 64 MiB for heads of 64).
TEST(RopeLoader, TablesFilledOnUseRotateAsWholeTablesAndBackOnlyTheRowsUsed) {
    RopeLoadParams p;
    p.head_dim = 64;
    p.max_position_embeddings = 131072;
    p.rope_theta = 500000.0f;
    p.freq_factors = std::vector<float>(32, 1.5f);
    auto whole = load_cpu_rope(p);
    // Set after the first load, so the two ropes differ in how they are filled and in nothing
    // else.
    p.fill_on_use = true;
    auto lazy = load_cpu_rope(p);
    ASSERT_TRUE(whole.ok() && lazy.ok());
    const RoPE& w = **whole;
    const RoPE& l = **lazy;
    EXPECT_EQ(l.max_positions(), 131072u);
    // One table takes 131072 * 64 * 4 bytes, which is 32 MiB; cosines and sines together make the
    // 64 MiB.
    const size_t table_bytes = 131072 * 64 * sizeof(float);
    // Has to be measured before the first rotation, which starts filling rows.
    EXPECT_EQ(resident_mapped_bytes(l.cos_cache.data(), table_bytes), 0u);

    std::mt19937 rng(9);
    const ArrayF32 q = rope_random({1, 3, 4 * 64}, rng), k = rope_random({1, 3, 2 * 64}, rng);
    // Rotations from several threads at once, at positions out of order.
    std::vector<std::thread> threads;
    // Atomic because four threads add to it. The threads count matches instead of asserting, and
    // the total is checked after they have joined.
    std::atomic<int> same{0};
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The first offsets are 5000, 4300, 3600 and 2900 for the four threads, then 10, then
            // 3000 to 3003. Threads thus reach rows that may or may not be filled already, in no
            // fixed order.
            for (size_t offset : {size_t{5000} - 700 * t, size_t{10}, size_t{3000} + t}) {
                auto a = l.apply(q, k, 4, 2, offset);
                auto b = w.apply(q, k, 4, 2, offset);
                if (a->first.to_vector() == b->first.to_vector() &&
                    a->second.to_vector() == b->second.to_vector())
                    ++same;
            }
        });
    for (auto& th : threads) th.join();
    // Four threads with three offsets each give 12 matches.
    EXPECT_EQ(same.load(), 12);
    // Rows up to the furthest position used (plus one fill step) are backed.
    const size_t row_bytes = 64 * sizeof(float);
    // The furthest rotation covers positions 5000 to 5002, so more than 5000 rows of 256 bytes
    // must be backed.
    EXPECT_GT(resident_mapped_bytes(l.cos_cache.data(), table_bytes), 5000 * row_bytes);
    // The upper bound is the 5003 rows used, one fill step of 1024 rows, and 8192 bytes to allow
    // for rounding to whole pages.
    EXPECT_LT(resident_mapped_bytes(l.cos_cache.data(), table_bytes),
              (5003 + 1024) * row_bytes + 8192);
    // Filled rows hold the whole tables' values.
    l.fill_rows(6000);
    for (size_t pos : {size_t{0}, size_t{4999}, size_t{5999}})
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(l.cos_cache(pos, i), w.cos_cache(pos, i)) << pos;
            ASSERT_EQ(l.sin_cache(pos, i), w.sin_cache(pos, i)) << pos;
        }
    // Positions past the tables still stop.
    EXPECT_THROW(l.rotate_4d(ArrayF32::zeros({1, 1, 2, 64}), 131071), InvariantError);
}

}  // namespace
}  // namespace vemrix
