#include "engine/base/alloc_stats.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/base/log.h"
#include "engine/base/block_recycler.h"

namespace vemrix {
namespace {

std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_current{0};

constexpr size_t kLargeAllocation = 52428800;  // 50 MiB
constexpr const char* kAllocStatsLogTarget = "vemrix_transformers::utils::alloc_stats";

size_t system_page_size() {
    static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

// Mapped blocks of this size and more that the caller fills itself are
// asked to be backed by huge pages: weights built at load time are written
// whole right away, and faulting them in 4 KiB at a time was most of their
// cost. (Zeroed blocks are not: their pages stay untouched, and out of the
// resident set, until written, as a cache's unused tail should.)
constexpr size_t kHugePageBlockBytes = size_t{8} << 20;

// A block from the system by its route; `fresh` tells whether it is a new
// mapping (whose bytes are zero).
void* system_block(size_t size, size_t alignment, bool zeroed, bool* fresh) {
    *fresh = false;
    void* block = nullptr;
    switch (CountingAllocator::route_for(size, alignment)) {
        case CountingAllocator::Route::Map: {
            size = mapped_block_bytes(size);
            void* p =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
            if (!zeroed && size >= kHugePageBlockBytes) (void)::madvise(p, size, MADV_HUGEPAGE);
#endif
            *fresh = true;
            return p;
        }
        case CountingAllocator::Route::Malloc:
            return std::malloc(size);
        case CountingAllocator::Route::PosixMemalign: {
            size_t a = alignment < 8 ? 8 : alignment;
            if (posix_memalign(&block, a, size) != 0) return nullptr;
            return block;
        }
        case CountingAllocator::Route::Refused:
            return nullptr;
    }
    return nullptr;
}

void* counted_alloc(size_t size, size_t alignment, bool zeroed, bool* fresh);

// The size under which the recycler keeps and looks up a block.
size_t recycled_size(size_t size, size_t alignment) {
    return CountingAllocator::route_for(size, alignment) == CountingAllocator::Route::Map
               ? mapped_block_bytes(size)
               : size;
}

}  // namespace

size_t mapped_block_bytes(size_t size) {
    const size_t page = system_page_size();
    size_t step = page;
    // An eighth of the largest power of two not above the size, from 64 pages.
    if (size >= 64 * page) step = (size_t{1} << (63 - __builtin_clzll(size))) / 8;
    // A size no mapping can hold stays as asked (and its mapping fails),
    // rather than wrapping round to a small class.
    if (size > SIZE_MAX - (step - 1)) return size;
    return (size + step - 1) / step * step;
}

CountingAllocator::Route CountingAllocator::route_for(size_t size, size_t alignment) {
    if (size >= kMapBytes && alignment <= system_page_size()) return Route::Map;
    if (alignment <= 16 && alignment <= size) return Route::Malloc;
    if (alignment > (size_t{1} << 31)) return Route::Refused;
    return Route::PosixMemalign;
}

void release_block_to_system(void* address, size_t size, size_t alignment) noexcept {
    if (address == nullptr) return;
    if (CountingAllocator::route_for(size, alignment) == CountingAllocator::Route::Map)
        ::munmap(address, mapped_block_bytes(size));
    else
        std::free(address);
}

void* CountingAllocator::alloc(size_t size, size_t alignment) {
    bool fresh = false;
    return counted_alloc(size, alignment, false, &fresh);
}

namespace {

void* counted_alloc(size_t size, size_t alignment, bool zeroed, bool* fresh) {
    BlockRecycler* recycler = library_block_recycler();
    void* block = recycler ? recycler->take(recycled_size(size, alignment), alignment) : nullptr;
    *fresh = false;
    if (block == nullptr) block = system_block(size, alignment, zeroed, fresh);
    if (block == nullptr) return nullptr;
    g_count.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
    uint64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    if (size > kLargeAllocation && log::enabled(log::Level::Trace, kAllocStatsLogTarget)) {
        log::logf(log::Level::Trace, kAllocStatsLogTarget,
                  "Allocating {:.2f} MB (Total: {:.2f} MB)", static_cast<double>(size) / 1048576.0,
                  static_cast<double>(now) / 1048576.0);
    }
    return block;
}

}  // namespace

uint64_t CountingAllocator::current_bytes() { return g_current.load(std::memory_order_relaxed); }
uint64_t CountingAllocator::peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
uint64_t CountingAllocator::allocation_count() { return g_count.load(std::memory_order_relaxed); }

void* global_alloc(size_t size, size_t alignment) {
    return CountingAllocator::alloc(size, alignment);
}

void global_dealloc(void* address, size_t size, size_t alignment) {
    if (address == nullptr) return;
    BlockRecycler* recycler = library_block_recycler();
    if (!recycler || !recycler->keep(address, recycled_size(size, alignment), alignment))
        release_block_to_system(address, size, alignment);
    g_current.fetch_sub(size, std::memory_order_relaxed);
}

void* global_realloc(void* address, size_t old_size, size_t alignment, size_t new_size) {
    void* block = CountingAllocator::alloc(new_size, alignment);
    if (block == nullptr) return nullptr;
    if (address != nullptr) {
        std::memcpy(block, address, old_size < new_size ? old_size : new_size);
        BlockRecycler* recycler = library_block_recycler();
        if (!recycler || !recycler->keep(address, recycled_size(old_size, alignment), alignment))
            release_block_to_system(address, old_size, alignment);
        g_current.fetch_sub(old_size, std::memory_order_relaxed);
    }
    return block;
}

void* global_alloc_zeroed(size_t size, size_t alignment) {
    bool fresh = false;
    void* block = counted_alloc(size, alignment, true, &fresh);
    // A new mapping is zero already: its pages stay untouched (and out of
    // the resident set) until they are written.
    if (block != nullptr && !fresh) std::memset(block, 0, size);
    return block;
}

void* checked_alloc(size_t size, size_t alignment) {
    if (size == 0) return nullptr;  // nothing to hold; global_dealloc ignores nullptr
    void* p = global_alloc(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* checked_alloc_zeroed(size_t size, size_t alignment) {
    if (size == 0) return nullptr;
    void* p = global_alloc_zeroed(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release_spare_memory() {
    if (BlockRecycler* recycler = library_block_recycler()) recycler->release_all();
    trim_c_library_heap();
}

void trim_c_library_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vemrix
