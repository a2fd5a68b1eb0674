/*
 * Steps the CPU cache through its write cycle: update stores key and value rows of one layer from
 * the current length onwards, and increment_len then moves that length, which the layers share.
 * Two kinds of view serve the checks: get_layer ends at the current length, while layers() shows
 * the full capacity, including rows that are stale or not yet written. Refused calls must leave
 * both data and length as they were, and clones must share no storage.
 */
#include "engine/kv_cache/cpu_kv_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace vemrix {
namespace {

// Counts up from base with the last index running fastest, so element (b, s, j) is base + (b * n +
// s) * kv_dim + j. In rows(1, 3, 3, 1), position 2, column 2 holds 1 + 2 * 3 + 2 = 9. The expected
// numbers below are worked out this way.
ArrayF32 rows(size_t batch, size_t n, size_t kv_dim, float base) {
    ArrayF32 a = ArrayF32::uninit(Shape{batch, n, kv_dim});
    float v = base;
    a.for_each([&](float& x) { x = v++; });
    return a;
}

// Compares exactly, and holds for an array without elements.
bool all_equal(const ArrayF32& a, float value) {
    bool ok = true;
    a.for_each([&](float& x) { ok = ok && x == value; });
    return ok;
}

TEST(CpuKVCache, NewCacheIsEmptyAndZero) {
    CpuKVCache c(3, 2, 5, 4);
    EXPECT_EQ(c.seq_length(), 0u);
    EXPECT_EQ(c.capacity(), 5u);
    EXPECT_EQ(c.num_layers(), 3u);
    auto l0 = c.get_layer(0);
    ASSERT_TRUE(l0.has_value());
    EXPECT_EQ(l0->first.shape(), (Shape{2, 0, 4}));
    EXPECT_EQ(l0->second.shape(), (Shape{2, 0, 4}));
    for (const auto& [k, v] : c.layers()) {
        EXPECT_EQ(k.shape(), (Shape{2, 5, 4}));
        EXPECT_TRUE(all_equal(k, 0.0f));
        EXPECT_TRUE(all_equal(v, 0.0f));
    }
    EXPECT_FALSE(c.get_layer(3).has_value());
}

TEST(CpuKVCache, UpdateFillsToCapacityThenOverflows) {
    CpuKVCache c(2, 1, 4, 3);
    ASSERT_TRUE(c.update(1, rows(1, 3, 3, 1), rows(1, 3, 3, 100)).ok());
    EXPECT_EQ(c.seq_length(), 0u) << "update never advances the length";
    ASSERT_TRUE(c.increment_len(3).ok());
    ASSERT_TRUE(c.update(1, rows(1, 1, 3, 50), rows(1, 1, 3, 60)).ok());
    ASSERT_TRUE(c.increment_len(1).ok());
    EXPECT_EQ(c.seq_length(), 4u);
    auto l1 = c.get_layer(1);
    EXPECT_EQ(l1->first(0, 2, 2), 9.0f);
    EXPECT_EQ(l1->first(0, 3, 0), 50.0f);
    EXPECT_EQ(l1->second(0, 3, 2), 62.0f);

    // A copy of the full capacity, not just of the filled part, so that a stray write anywhere in
    // the layer's keys would show.
    const auto before = c.layers()[1].first.to_vector();
    auto st = c.update(1, rows(1, 1, 3, 7), rows(1, 1, 3, 7));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "cache overflow: current_len=4, new_tokens=1, max_len=4");
    EXPECT_EQ(c.layers()[1].first.to_vector(), before);
    EXPECT_EQ(c.seq_length(), 4u);

    auto inc = c.increment_len(1);
    ASSERT_FALSE(inc.ok());
    EXPECT_EQ(inc.error().to_string(), "cache overflow: current_len=4, new_tokens=1, max_len=4");
    EXPECT_EQ(c.seq_length(), 4u);
}

TEST(CpuKVCache, UpdateChecksLayerBeforeCapacityAndShape) {
    CpuKVCache c(2, 1, 2, 3);
    // Layer 2 does not exist and 9 rows exceed the capacity of 2, so the message tells which check
    // runs first.
    auto st = c.update(2, rows(1, 9, 3, 0), rows(1, 9, 3, 0));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "layer index 2 out of bounds (num_layers=2)");
    EXPECT_FALSE(c.update(0, rows(2, 1, 3, 0), rows(2, 1, 3, 0)).ok());  // wrong batch
    EXPECT_FALSE(c.update(0, rows(1, 1, 4, 0), rows(1, 1, 4, 0)).ok());  // wrong width
    EXPECT_FALSE(c.update(0, rows(1, 1, 3, 0), rows(1, 2, 3, 0)).ok());  // k/v differ
    // The refused rows held values other than zero, so a partial write before the shape checks
    // would show here.
    EXPECT_TRUE(all_equal(c.layers()[0].first, 0.0f));
}

TEST(CpuKVCache, UpdateTwiceWithoutIncrementWritesSamePositions) {
    CpuKVCache c(1, 1, 4, 2);
    // With the length at 1, both updates below write position 1; the second replaces the first,
    // and position 2 stays zero.
    ASSERT_TRUE(c.increment_len(1).ok());
    ASSERT_TRUE(c.update(0, rows(1, 1, 2, 10), rows(1, 1, 2, 20)).ok());
    ASSERT_TRUE(c.update(0, rows(1, 1, 2, 30), rows(1, 1, 2, 40)).ok());
    EXPECT_EQ(c.layers()[0].first(0, 1, 0), 30.0f);
    EXPECT_EQ(c.layers()[0].second(0, 1, 1), 41.0f);
    EXPECT_EQ(c.layers()[0].first(0, 2, 0), 0.0f);
}

TEST(CpuKVCache, ExtendedViewsAreBoundChecked) {
    CpuKVCache c(2, 2, 4, 3);
    ASSERT_TRUE(c.set_seq_length(1).ok());
    // The views span the filled rows plus the requested ones, 1 + 3 = 4 positions, and just reach
    // the capacity. Taking or writing them does not move the length.
    auto v = c.layer_views_extended(1, 3);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->first.shape(), (Shape{2, 4, 3}));
    // The views write into the cache itself.
    v->first(1, 3, 2) = 5.0f;
    EXPECT_EQ(c.layers()[1].first(1, 3, 2), 5.0f);
    EXPECT_EQ(c.seq_length(), 1u);

    auto over = c.layer_views_extended(1, 4);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "cache overflow: 5 > capacity");
    auto bad = c.layer_views_extended(2, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "layer index out of bounds");
    // A huge count must not wrap around the capacity check.
    EXPECT_FALSE(c.layer_views_extended(0, SIZE_MAX).ok());
    // The length is 1 here, and 1 + SIZE_MAX wraps to 0 in size_t, which a plain comparison of the
    // sum with 4 would let through.
    EXPECT_FALSE(c.increment_len(SIZE_MAX).ok());
    EXPECT_EQ(c.seq_length(), 1u);
}

TEST(CpuKVCache, SetSeqLengthBeyondCapacityIsRefused) {
    CpuKVCache c(1, 1, 3, 2);
    // The full capacity itself is allowed, even though no update has written these rows.
    ASSERT_TRUE(c.set_seq_length(3).ok());
    EXPECT_EQ(c.get_layer(0)->first.shape(), (Shape{1, 3, 2}));
    auto st = c.set_seq_length(4);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "seq_length 4 exceeds cache capacity 3");
    EXPECT_EQ(c.seq_length(), 3u);
    ASSERT_TRUE(c.set_seq_length(1).ok());  // moving back is allowed
    EXPECT_EQ(c.get_layer(0)->first.shape(), (Shape{1, 1, 2}));
}

TEST(CpuKVCache, ResetKeepsDataAndCloneIsIndependent) {
    CpuKVCache c(1, 1, 3, 2);
    ASSERT_TRUE(c.update(0, rows(1, 2, 2, 1), rows(1, 2, 2, 5)).ok());
    ASSERT_TRUE(c.increment_len(2).ok());
    c.reset();
    EXPECT_EQ(c.seq_length(), 0u);
    EXPECT_EQ(c.get_layer(0)->first.shape(), (Shape{1, 0, 2}));
    EXPECT_EQ(c.layers()[0].first(0, 1, 1), 4.0f);

    // reset moved the length to 0 and left the rows in place, so setting the length to 2 brings
    // them back for the clone.
    ASSERT_TRUE(c.set_seq_length(2).ok());
    std::unique_ptr<KVCache> copy = c.clone_box();
    auto* cc = kv_cache_as<CpuKVCache>(*copy);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->seq_length(), 2u);
    EXPECT_EQ(cc->layers()[0].first(0, 1, 1), 4.0f);
    EXPECT_EQ(cc->layers()[0].first.shape(), (Shape{1, 3, 2}));
    ASSERT_TRUE(c.update(0, rows(1, 1, 2, 90), rows(1, 1, 2, 90)).ok());
    EXPECT_EQ(c.layers()[0].first(0, 2, 0), 90.0f);
    EXPECT_EQ(cc->layers()[0].first(0, 2, 0), 0.0f);
    c.reset();
    EXPECT_EQ(cc->seq_length(), 2u);
}

// A second kind of cache whose type is all that matters; its methods do nothing.
struct OtherCache final : KVCache {
    size_t seq_length() const override { return 0; }
    size_t capacity() const override { return 0; }
    Status set_seq_length(size_t) override { return {}; }
    void reset() override {}
    Status increment_len(size_t) override { return {}; }
    std::unique_ptr<KVCache> clone_box() const override { return std::make_unique<OtherCache>(); }
};

TEST(CpuKVCache, DowncastTellsKindsApart) {
    std::unique_ptr<KVCache> cpu = CpuKVCache::new_boxed(1, 1, 1, 1);
    std::unique_ptr<KVCache> other = std::make_unique<OtherCache>();
    EXPECT_NE(kv_cache_as<CpuKVCache>(*cpu), nullptr);
    EXPECT_EQ(kv_cache_as<CpuKVCache>(*other), nullptr);
    const KVCache& cref = *cpu;
    EXPECT_NE(kv_cache_as<CpuKVCache>(cref), nullptr);
}

// Keys are kept position-minor with a padded stride (what attention reads in
// place); a clone copies every value, keeps that layout and shares nothing.
TEST(CpuKVCache, KeysArePositionMinorAndClonesKeepLayoutAndValues) {
    for (size_t capacity : {1u, 16u, 17u, 40u}) {
        CpuKVCache c(2, 2, capacity, 3);
        // Together these three checks say that the stride is the capacity rounded up to the next
        // multiple, and no further.
        EXPECT_EQ(c.key_stride() % CpuKVCache::kKeyStrideMultiple, 0u);
        EXPECT_GE(c.key_stride(), capacity);
        EXPECT_LT(c.key_stride(), capacity + CpuKVCache::kKeyStrideMultiple);
        const ArrayF32& k0 = c.layers()[0].first;
        // One key column has its positions side by side, and the next column starts key_stride
        // floats later. Values are laid out the other way round, with the columns of one position
        // side by side.
        EXPECT_EQ(k0.stride(1), 1);
        EXPECT_EQ(k0.stride(2), static_cast<ptrdiff_t>(c.key_stride()));
        EXPECT_EQ(c.layers()[0].second.stride(2), 1);

        const size_t n = capacity;
        ASSERT_TRUE(c.update(1, rows(2, n, 3, 1), rows(2, n, 3, 1000)).ok());
        ASSERT_TRUE(c.increment_len(n).ok());
        // Batch 1, position n - 1 comes after n + n - 1 rows of 3. For capacity 17 that is 1 + 33
        // * 3 + 2 = 102.
        EXPECT_EQ(c.get_layer(1)->first(1, n - 1, 2), static_cast<float>(1 + (n + n - 1) * 3 + 2));
        const auto copy = c.clone_box();
        auto* cc = dynamic_cast<CpuKVCache*>(copy.get());
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->seq_length(), n);
        // Layer 0 was never updated, so the clone is checked on a layer of zeros as well as on a
        // written one.
        for (size_t l = 0; l < 2; ++l) {
            EXPECT_EQ(cc->layers()[l].first.strides(), c.layers()[l].first.strides());
            EXPECT_EQ(cc->get_layer(l)->first.to_vector(), c.get_layer(l)->first.to_vector());
            EXPECT_EQ(cc->get_layer(l)->second.to_vector(), c.get_layer(l)->second.to_vector());
        }
        cc->layers()[1].first(0, 0, 0) = -5.0f;
        EXPECT_EQ(c.layers()[1].first(0, 0, 0), 1.0f);
    }
}

}  // namespace
}  // namespace vemrix
