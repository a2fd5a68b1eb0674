/*
 * Checks the allocator behind global_alloc, global_realloc and global_dealloc: which C library
 * call serves a request, how the counters move, how large sizes are rounded into classes, and when
 * a request is logged. The counters belong to the whole process, so the tests read them first and
 * compare differences instead of absolute values. A block is released with the size and alignment
 * it was last given, because the byte count is reduced from those arguments. The recycling test
 * depends on the size classes: two sizes can share a block only when they round to the same class.
 */
#include "engine/base/alloc_stats.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "engine/base/block_recycler.h"
#include "engine/base/log.h"
#include "engine/base/ndarray.h"

namespace vemrix {
namespace {

using Route = CountingAllocator::Route;

TEST(CountingAllocator, ChoosesTheCLibraryCall) {
    EXPECT_EQ(CountingAllocator::route_for(24, 8), Route::Malloc);
    // A request smaller than its alignment leaves malloc even at alignment 8, where 24 bytes did
    // not.
    EXPECT_EQ(CountingAllocator::route_for(4, 8), Route::PosixMemalign);
    EXPECT_EQ(CountingAllocator::route_for(128, 64), Route::PosixMemalign);
    EXPECT_EQ(CountingAllocator::route_for(16, size_t{1} << 31), Route::PosixMemalign);
    EXPECT_EQ(CountingAllocator::route_for(16, size_t{1} << 32), Route::Refused);
    const uint64_t count = CountingAllocator::allocation_count();
    // The refused alignment yields null before anything is counted, so callers must be ready for a
    // null result.
    EXPECT_EQ(CountingAllocator::alloc(16, size_t{1} << 32), nullptr);
    EXPECT_EQ(CountingAllocator::allocation_count(), count);  // a failure changes nothing
    void* p = global_alloc(128, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    global_dealloc(p, 128, 64);
}

TEST(CountingAllocator, CountersFollowAllocReallocAndRelease) {
    const uint64_t count = CountingAllocator::allocation_count();
    const uint64_t cur = CountingAllocator::current_bytes();
    void* p = global_alloc(100, 8);
    // The peak may already stand higher from earlier work in the process, so only a lower bound
    // can be checked.
    EXPECT_GE(CountingAllocator::peak_bytes(), cur + 100);
    global_dealloc(p, 100, 8);
    EXPECT_EQ(CountingAllocator::allocation_count(), count + 1);
    EXPECT_EQ(CountingAllocator::current_bytes(), cur);

    auto* q = static_cast<uint8_t*>(global_alloc(10, 1));
    for (int i = 0; i < 10; ++i) q[i] = static_cast<uint8_t>(i + 1);
    const uint64_t before = CountingAllocator::current_bytes();
    auto* r = static_cast<uint8_t*>(global_realloc(q, 10, 1, 4));
    EXPECT_EQ(CountingAllocator::current_bytes(), before - 6);
    // Three calls have counted by now: the first block, this ten-byte one, and the reallocation,
    // which counts as an allocation of its own. The byte total fell by 10 - 4 = 6.
    EXPECT_EQ(CountingAllocator::allocation_count(), count + 3);
    EXPECT_EQ(std::memcmp(r, "\x01\x02\x03\x04", 4), 0);
    global_dealloc(r, 4, 1);

    auto* z = static_cast<uint8_t*>(global_alloc_zeroed(33, 1));
    for (int i = 0; i < 33; ++i) EXPECT_EQ(z[i], 0);
    global_dealloc(z, 33, 1);
}

TEST(CountingAllocator, ArraysAllocateThroughIt) {
    const uint64_t cur = CountingAllocator::current_bytes();
    {
        auto a = Array<float>::zeros({100, 10});
        // 100 x 10 floats of 4 bytes make 4000; leaving the scope drops the last handle and
        // returns them.
        EXPECT_EQ(CountingAllocator::current_bytes(), cur + 4000);
    }
    EXPECT_EQ(CountingAllocator::current_bytes(), cur);
}

TEST(CountingAllocator, MappedBlocksComeInClassesOfAnEighthOfTheirPowerOfTwo) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        size_t size, want;
    };
    const Case cases[] = {
        {1, page},
        {page, page},
        {64 * page - 1, 64 * page},
        {64 * page, 64 * page},               // a power of two is its own class
        {64 * page + 1, 72 * page},           // the next eighth
        {size_t{7695} << 10, size_t{8} << 20}, // two run sizes of one long prompt,
        {size_t{7714} << 10, size_t{8} << 20}, // one class
        {(size_t{5} << 20) + 1, (size_t{5} << 20) + (size_t{512} << 10)},
        {SIZE_MAX - 5, SIZE_MAX - 5},  // no class above it: never wraps round
    };
    for (const Case& c : cases) {
        // For 64 pages + 1 the power of two is 64 pages and its eighth is 8, giving 72. For 7695
        // KiB the power is 4 MiB and its eighth 512 KiB; 7695 / 512 is just over 15, so it rounds
        // up to 16 steps, or 8 MiB.
        EXPECT_EQ(mapped_block_bytes(c.size), c.want) << c.size;
        // Rounding a class size again must change nothing, or a block could be filed under a
        // different class from the one it was allocated in.
        EXPECT_EQ(mapped_block_bytes(mapped_block_bytes(c.size)), mapped_block_bytes(c.size)) << c.size;
    }
}

// Blocks a few rows apart share a class, so a freed one serves the other:
// the pages it has written stay (no new faults), and a zeroed request
// still reads zeros over all its bytes.
TEST(CountingAllocator, AFreedBlockServesAnotherSizeOfItsClass) {
    BlockRecycler* recycler = library_block_recycler();
    if (recycler == nullptr) GTEST_SKIP() << "no recycler in this build";
    // Start with no kept blocks, so that the pointer comparisons below concern only the block
    // freed here.
    recycler->release_all();
    const size_t a = size_t{7695} << 10, b = size_t{7714} << 10;
    auto* p = static_cast<uint8_t*>(global_alloc(a, 64));
    ASSERT_NE(p, nullptr);
    // Fill the block with nonzero bytes so that any left uncleared show up in the zeroed request
    // further down.
    std::memset(p, 0xAB, a);
    global_dealloc(p, a, 64);
    auto* q = static_cast<uint8_t*>(global_alloc(b, 64));
    // The second request is 19 KiB larger than the first, yet fits because the first was already
    // given the full 8 MiB of its class.
    EXPECT_EQ(q, p);
    q[b - 1] = 0xCD;  // the larger size is all there
    global_dealloc(q, b, 64);
    auto* z = static_cast<uint8_t*>(global_alloc_zeroed(a, 64));
    EXPECT_EQ(z, p);
    size_t nonzero = 0;
    for (size_t i = 0; i < a; ++i) nonzero += z[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    global_dealloc(z, a, 64);
    recycler->release_all();
}

TEST(CountingAllocator, LargeRequestsAreTraced) {
    log::ScopedCapture cap;
    void* a = global_alloc(52428800, 8);
    global_dealloc(a, 52428800, 8);
    // 52428800 is exactly 50 x 1024 x 1024 and stays silent; one byte more is logged. Releasing a
    // block of either size logs nothing.
    EXPECT_EQ(cap.sink().records().size(), 0u);
    void* b = global_alloc(52428801, 8);
    global_dealloc(b, 52428801, 8);
    auto recs = cap.sink().records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "vemrix_transformers::utils::alloc_stats");
    // Only the start of the message is compared, since the total depends on what else the process
    // holds.
    EXPECT_EQ(recs[0].message.rfind("Allocating 50.00 MB (Total: ", 0), 0u) << recs[0].message;
}

}  // namespace
}  // namespace vemrix
