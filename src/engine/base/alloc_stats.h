// The library's counting heap allocator. Array and block storage allocate
// through it; it keeps process-wide counters of allocations, current bytes
// and peak bytes. It is not installed as the host process's global allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemrix {

class CountingAllocator {
public:
    // Returns a block of `size` bytes aligned to `alignment` (a power of two),
    // or nullptr on failure (no counter changes then).
    static void* alloc(size_t size, size_t alignment);

    static uint64_t current_bytes();
    static uint64_t peak_bytes();
    static uint64_t allocation_count();

    // Which C library call `alloc` uses for a request (exposed for tests).
    enum class Route { Malloc, PosixMemalign, Refused };
    static Route route_for(size_t size, size_t alignment);
};

void* global_alloc(size_t size, size_t alignment);
void global_dealloc(void* address, size_t size, size_t alignment);
void* global_realloc(void* address, size_t old_size, size_t alignment, size_t new_size);
void* global_alloc_zeroed(size_t size, size_t alignment);

// Allocates like global_alloc but raises the out-of-memory stop on failure.
// A zero-byte request returns nullptr without counting.
void* checked_alloc(size_t size, size_t alignment);
void* checked_alloc_zeroed(size_t size, size_t alignment);

// A std-compatible allocator over the counting allocator, for library containers.
template <typename T>
struct CountingStdAllocator {
    using value_type = T;
    CountingStdAllocator() = default;
    template <typename U>
    CountingStdAllocator(const CountingStdAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(checked_alloc(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, size_t n) { global_dealloc(p, n * sizeof(T), alignof(T)); }
    template <typename U>
    bool operator==(const CountingStdAllocator<U>&) const {
        return true;
    }
};

}  // namespace vemrix
