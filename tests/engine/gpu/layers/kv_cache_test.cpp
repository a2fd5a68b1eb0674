// GpuKVCache against the CPU cache for the same writes: rows, lengths and
// capacity errors agree; the update kernel's checks; clones are independent.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::random_floats;
using gpu_test::upload_f32;
using gpu_test::value_or_fail;

// Copies four bytes per element, so the tensor must hold F32. memcpy is used because the byte
// buffer need not be aligned for floats.
std::vector<float> kv_test_read(const GpuTensor& t) {
    auto bytes = value_or_fail(t.read_bytes());
    std::vector<float> out(t.element_count());
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The GPU layer [B, H, cap, D] in the CPU layout [B, cap, H·D].
std::vector<float> kv_test_to_cpu_layout(const std::vector<float>& g, size_t b, size_t h,
                                         size_t cap, size_t d) {
    std::vector<float> out(g.size());
    // Heads move from outside the positions to inside them. With B=2, H=3, cap=9 and D=4, the
    // element at batch 1, head 2, position 1, component 3 is read from ((1·3+2)·9+1)·4+3 = 187 and
    // written to (1·9+1)·12+2·4+3 = 131.
    for (size_t bi = 0; bi < b; ++bi)
        for (size_t hi = 0; hi < h; ++hi)
            for (size_t p = 0; p < cap; ++p)
                for (size_t x = 0; x < d; ++x)
                    out[(bi * cap + p) * h * d + hi * d + x] = g[((bi * h + hi) * cap + p) * d + x];
    return out;
}

TEST(GpuKVCache, EqualsTheCpuCacheForTheSameWrites) {
    VEMRIX_GPU_CONTEXT(ctx);
    // The capacity of 9 is the sum of the steps below, so the last write ends exactly at the
    // limit.
    const size_t layers = 2, B = 2, H = 3, D = 4, cap = 9;
    auto gpu = value_or_fail(GpuKVCache::create(ctx, layers, B, H, D, cap));
    CpuKVCache cpu(layers, B, cap, H * D);
    EXPECT_EQ(gpu->capacity(), cap);
    uint32_t seed = 70;
    // The steps of 5, 1 and 3 tokens start at offsets 0, 5 and 6.
    for (size_t step : {5u, 1u, 3u}) {
        // The GPU cache is told where to write, while the CPU cache uses its own length. The
        // offset is read once per step because each layer must write at the same positions.
        const size_t offset = gpu->seq_length();
        auto frame = GpuFrameContext::begin(ctx);
        // Holds the uploaded tensors until the frame has finished, as update only records work
        // into the encoder.
        std::vector<GpuTensor> keep;
        for (size_t l = 0; l < layers; ++l) {
            auto kv = random_floats(B * step * H * D, seed++),
                 vv = random_floats(B * step * H * D, seed++);
            keep.push_back(upload_f32(ctx, kv, {B, step, H * D}));
            keep.push_back(upload_f32(ctx, vv, {B, step, H * D}));
            // The last two entries are this layer's keys and then its values, so the order of the
            // two push_back calls matters.
            ASSERT_TRUE(gpu->update(frame.resources().encoder, l, keep[keep.size() - 2],
                                    keep.back(), offset)
                            .ok());
            ASSERT_TRUE(cpu.update(l, ArrayF32::from_vector(Shape{B, step, H * D}, kv),
                                   ArrayF32::from_vector(Shape{B, step, H * D}, vv))
                            .ok());
        }
        ASSERT_TRUE(frame.finish().ok());
        // The length moves once per step, after both layers are written. Advancing it inside the
        // layer loop would count the same tokens twice.
        ASSERT_TRUE(gpu->increment_len(step).ok());
        ASSERT_TRUE(cpu.increment_len(step).ok());
        EXPECT_EQ(gpu->seq_length(), cpu.seq_length());
    }
    for (size_t l = 0; l < layers; ++l) {
        const auto& [ck, cv] = cpu.layers()[l];
        auto gk = kv_test_to_cpu_layout(kv_test_read(gpu->k_cache(l)), B, H, cap, D);
        auto gv = kv_test_to_cpu_layout(kv_test_read(gpu->v_cache(l)), B, H, cap, D);
        // The CPU arrays are made contiguous before they are compared as flat vectors. The whole
        // capacity can be compared because all 9 positions have been written.
        const auto cks = ck.as_standard_layout(), cvs = cv.as_standard_layout();
        EXPECT_EQ(gk, std::vector<float>(cks.data(), cks.data() + cks.size())) << l;
        EXPECT_EQ(gv, std::vector<float>(cvs.data(), cvs.data() + cvs.size())) << l;
    }
    // Capacity errors as on the CPU: 9 positions are full.
    auto g_err = gpu->increment_len(1);
    auto c_err = cpu.increment_len(1);
    ASSERT_FALSE(g_err.ok());
    ASSERT_FALSE(c_err.ok());
    EXPECT_EQ(g_err.error().to_string(), c_err.error().to_string());
    // Adding nothing still succeeds on a full cache.
    EXPECT_TRUE(gpu->increment_len(0).ok());
    // Length 10 is one past the capacity, and both caches must refuse it with the same text.
    EXPECT_EQ(gpu->set_seq_length(10).error().to_string(),
              cpu.set_seq_length(10).error().to_string());

    // A clone keeps the rows and the length; writing it leaves the source as it was.
    auto clone = gpu->clone_box();
    // clone_box returns the general cache type; the cast gives null if the clone is not a
    // GpuKVCache, hence the assertion before its use.
    auto* gclone = kv_cache_as<GpuKVCache>(*clone);
    ASSERT_NE(gclone, nullptr);
    EXPECT_EQ(gclone->seq_length(), 9u);
    // Layer 1 is read before the clone is written, to compare with both caches afterwards.
    const auto before = kv_test_read(gpu->k_cache(1));
    EXPECT_EQ(kv_test_read(gclone->k_cache(1)), before);
    // Reset does not clear the stored rows: position 1 still holds its old value in the last
    // check.
    gclone->reset();
    auto ones = upload_f32(ctx, std::vector<float>(B * H * D, 1.0f), {B, 1, H * D});
    auto frame = GpuFrameContext::begin(ctx);
    ASSERT_TRUE(gclone->update(frame.resources().encoder, 1, ones, ones, 0).ok());
    ASSERT_TRUE(frame.finish().ok());
    EXPECT_EQ(kv_test_read(gpu->k_cache(1)), before);
    auto after = kv_test_read(gclone->k_cache(1));
    // In the layout [B, H, cap, D], index 0 is batch 0, head 0, position 0, the one position just
    // written for that head.
    EXPECT_EQ(after[0], 1.0f);
    EXPECT_EQ(after[D], before[D]);  // position 1 of head 0 untouched
}

TEST(GpuKVCache, ErrorsRecordNothing) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto zero = GpuKVCache::create(ctx, 1, 1, 2, 4, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().to_string(), "Cache capacity cannot be zero.");
    // Two heads of 4 values make a row of 8, so k3 has a valid shape. k2 lacks the token axis and
    // wide has rows of 9; each breaks a single rule.
    auto cache = value_or_fail(GpuKVCache::create(ctx, 2, 1, 2, 4, 4));
    auto k3 = upload_f32(ctx, std::vector<float>(3 * 8, 1), {1, 3, 8});
    auto k2 = upload_f32(ctx, std::vector<float>(8, 1), {1, 8});
    auto wide = upload_f32(ctx, std::vector<float>(3 * 9, 1), {1, 3, 9});
    auto frame = GpuFrameContext::begin(ctx);
    auto e = frame.resources().encoder;
    // With two layers the valid indices are 0 and 1.
    EXPECT_EQ(cache->update(e, 2, k3, k3, 0).error().to_string(), "Layer index 2 out of bounds");
    EXPECT_EQ(cache->update(e, 0, k2, k2, 0).error().to_string(),
              "Input tensors for cache update must be rank 3");
    // Offset 2 plus 3 tokens needs 5 positions, and the cache has 4.
    EXPECT_EQ(cache->update(e, 0, k3, k3, 2).error().to_string(),
              "cache overflow: current_len=2, new_tokens=3, max_len=4");
    // A wrong row width is a broken precondition and throws, unlike the errors above, which are
    // returned.
    EXPECT_THROW((void)cache->update(e, 0, wide, wide, 0), InvariantError);
    EXPECT_TRUE(frame.finish().ok());
    // No layers: a capacity of 0, any positive increment overflows.
    auto empty = value_or_fail(GpuKVCache::create(ctx, 0, 1, 2, 4, 4));
    // The requested capacity of 4 does not show, as there is no layer to hold it.
    EXPECT_EQ(empty->capacity(), 0u);
    EXPECT_FALSE(empty->increment_len(1).ok());
}

}  // namespace
}  // namespace vemrix
