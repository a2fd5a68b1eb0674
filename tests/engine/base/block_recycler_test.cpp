/*
 * Checks the store of freed blocks that lets a later request reuse memory. Its constructor takes
 * the smallest size worth keeping and a budget in bytes. When keep returns true the recycler owns
 * the block, and when it returns false the caller must still free it; take passes ownership back,
 * or gives null if nothing matches. The last test goes through the library's allocator instead, to
 * check that counting and zeroing hold for reused memory.
 */
#include "engine/base/block_recycler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/base/alloc_stats.h"

namespace vemrix {
namespace {

// The alignment must be a power of two and a multiple of the pointer size, or posix_memalign fails
// and the result is null. Blocks from here are released with free.
void* aligned_block(size_t size, size_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

TEST(BlockRecycler, HandsBackTheLatestBlockOfTheSameSizeAndAlignment) {
    BlockRecycler r(1024, 1 << 20);
    void* a = aligned_block(4096, 64);
    void* b = aligned_block(4096, 64);
    void* c = aligned_block(8192, 64);
    ASSERT_TRUE(r.keep(a, 4096, 64));
    ASSERT_TRUE(r.keep(b, 4096, 64));
    ASSERT_TRUE(r.keep(c, 8192, 64));
    // 4096 + 4096 + 8192 = 16384. The failed requests that follow must leave this total alone.
    EXPECT_EQ(r.kept_bytes(), 16384u);
    EXPECT_EQ(r.take(4096, 32), nullptr);  // another alignment
    EXPECT_EQ(r.take(4095, 64), nullptr);  // another size
    EXPECT_EQ(r.take(4096, 64), b);        // the most recent first
    EXPECT_EQ(r.take(4096, 64), a);
    EXPECT_EQ(r.take(4096, 64), nullptr);
    EXPECT_EQ(r.kept_bytes(), 8192u);
    // Blocks a and b were taken back, so the test frees them; c is still the recycler's and goes
    // with release_all. Freeing c here as well would be a double free.
    std::free(a);
    std::free(b);
    r.release_all();
    EXPECT_EQ(r.kept_bytes(), 0u);
    EXPECT_EQ(r.take(8192, 64), nullptr);
}

TEST(BlockRecycler, RefusesWhatItMustNotKeepAndEvictsTheOldestForRoom) {
    BlockRecycler r(1024, 10000);
    void* small = std::malloc(1000);
    EXPECT_FALSE(r.keep(small, 1000, 8));  // below the smallest size kept
    EXPECT_FALSE(r.keep(nullptr, 4096, 8));
    void* huge = std::malloc(10001);
    EXPECT_FALSE(r.keep(huge, 10001, 8));  // more than the whole budget
    std::free(small);
    std::free(huge);

    void* a = std::malloc(4000);
    void* b = std::malloc(4000);
    void* c = std::malloc(4000);
    ASSERT_TRUE(r.keep(a, 4000, 8));
    ASSERT_TRUE(r.keep(b, 4000, 8));
    // Keeping all three would need 12000 bytes against a budget of 10000, so the oldest goes and
    // 8000 remain. The pointer a is dead from here on, which is why it is not freed below.
    ASSERT_TRUE(r.keep(c, 4000, 8));  // a is freed to make room
    EXPECT_EQ(r.kept_bytes(), 8000u);
    EXPECT_EQ(r.take(4000, 8), c);
    EXPECT_EQ(r.take(4000, 8), b);
    EXPECT_EQ(r.take(4000, 8), nullptr);
    std::free(b);
    std::free(c);
}

TEST(BlockRecycler, KeepsNoMoreBlocksThanItMadeRoomForWithoutAllocating) {
    // Tiny blocks against a large budget: the count is capped (4096) and the
    // block past it is handed back to the caller to free.
    BlockRecycler r(1, size_t{1} << 30);
    std::vector<void*> kept;
    void* refused = nullptr;
    // The bound of 5000 ends the loop even if no block is ever refused. At the cap only 65536
    // bytes are held, far below the 1 GiB budget, so it is the count that refuses.
    for (int i = 0; i < 5000 && !refused; ++i) {
        void* p = std::malloc(16);
        if (r.keep(p, 16, 8))
            kept.push_back(p);
        else
            refused = p;
    }
    // The vector only counts the accepted pointers; they belong to the recycler, so the test frees
    // just the refused one.
    EXPECT_EQ(kept.size(), 4096u);
    ASSERT_NE(refused, nullptr);
    std::free(refused);
    EXPECT_EQ(r.kept_bytes(), 16u * 4096u);
}

TEST(BlockRecycler, NeverHandsOutABlockBelowTheAlignmentAskedFor) {
    // A block declared 128-aligned that is only 64-aligned: kept, never handed out.
    std::vector<void*> spare;
    void* odd = nullptr;
    // Blocks that happen to be 128-aligned are held until the search ends, since freeing one at
    // once could make the C library return the same address again.
    for (int i = 0; i < 64 && !odd; ++i) {
        void* p = aligned_block(4096, 64);
        ASSERT_NE(p, nullptr);
        if (reinterpret_cast<uintptr_t>(p) % 128 != 0)
            odd = p;
        else
            spare.push_back(p);
    }
    for (void* p : spare) std::free(p);
    if (!odd) GTEST_SKIP() << "the C library gave only 128-aligned blocks";
    BlockRecycler r(1024, 1 << 20);
    ASSERT_TRUE(r.keep(odd, 4096, 128));
    EXPECT_EQ(r.take(4096, 128), nullptr);
    // The failed request leaves the block in the store, still counted, so it is not lost to
    // release_all.
    EXPECT_EQ(r.kept_bytes(), 4096u);
    r.release_all();  // frees it
}

TEST(BlockRecycler, KeepsBlocksAgainAfterReleasingAll) {
    BlockRecycler r(1024, 1 << 20);
    for (int round = 0; round < 3; ++round) {
        // Releasing everything must leave the recycler usable, with its byte count starting again
        // from zero each round.
        ASSERT_TRUE(r.keep(aligned_block(4096, 64), 4096, 64)) << round;
        EXPECT_EQ(r.kept_bytes(), 4096u);
        r.release_all();
        EXPECT_EQ(r.kept_bytes(), 0u);
    }
}

TEST(BlockRecycler, TheLibraryAllocatorStillCountsAReusedBlock) {
    const size_t big = size_t{1} << 20;
    const uint64_t cur = CountingAllocator::current_bytes();
    const uint64_t count = CountingAllocator::allocation_count();
    void* p = global_alloc(big, 64);
    ASSERT_NE(p, nullptr);
    // Dirty the last byte, so that a reused block that was not cleared to its full length would be
    // noticed.
    static_cast<uint8_t*>(p)[big - 1] = 7;
    global_dealloc(p, big, 64);
    EXPECT_EQ(CountingAllocator::current_bytes(), cur);
    auto* z = static_cast<uint8_t*>(global_alloc_zeroed(big, 64));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 64, 0u);
    EXPECT_EQ(z[big - 1], 0);  // a reused block is zeroed all the same
    EXPECT_EQ(CountingAllocator::current_bytes(), cur + big);
    // Both requests count, whether or not the second was met from a kept block. No addresses are
    // compared, so the test also holds where nothing is recycled.
    EXPECT_EQ(CountingAllocator::allocation_count(), count + 2);
    global_dealloc(z, big, 64);
    EXPECT_EQ(CountingAllocator::current_bytes(), cur);
}

}  // namespace
}  // namespace vemrix
