// The library's counting heap allocator. Array and block storage allocate
// through it; it keeps process-wide counters of allocations, current bytes
// and peak bytes. It is not installed as the host process's global allocator.
//
// Blocks of kMapBytes and more (model weights built at load time, activation
// and cache buffers) are mapped from the system directly and unmapped when
// released, so their memory leaves the process at once: handed to the C
// library's heap instead, a freed block may stay in the heap behind smaller
// live ones (the C library also raises its own mapping threshold after the
// first large release), and a freed model could leave hundreds of MiB
// behind. Released large blocks may be kept for reuse by the block recycler
// (engine/base/block_recycler.h), up to its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace vemrix {

class CountingAllocator {
public:
    // Returns a block of `size` bytes aligned to `alignment` (a power of two),
    // or nullptr on failure (no counter changes then).
    static void* alloc(size_t size, size_t alignment);

    static uint64_t current_bytes();
    static uint64_t peak_bytes();
    static uint64_t allocation_count();

    // Which system call `alloc` uses for a request (exposed for tests): a
    // fresh mapping for large blocks, else the C library.
    enum class Route { Malloc, PosixMemalign, Refused, Map };
    static Route route_for(size_t size, size_t alignment);
    // Requests of this many bytes and more (with an alignment up to a page)
    // are mapped.
    static constexpr size_t kMapBytes = size_t{256} << 10;
};

// The bytes mapped for a block of `size` bytes on the mapping route: the size
// rounded up to a page, and from 64 pages to an eighth of the largest power
// of two not above it. Requests that differ by a few rows (the runs of a
// long prompt) then share one size, and the recycler hands one's block to
// the other; the pages past the size asked for stay untouched (and out of
// the resident set) until a larger request of the class writes them.
size_t mapped_block_bytes(size_t size);

// Returns a block obtained by the route of (size, alignment) to the system
// without counting (what the recycler calls for blocks it lets go).
void release_block_to_system(void* address, size_t size, size_t alignment) noexcept;

// Gives back what the library keeps for reuse: the recycler's blocks, and
// the free memory of the C library's heap where it can tell (glibc's
// malloc_trim). Called when a model's weights go.
void release_spare_memory();

// Gives the free memory of the C library's heap back to the system (glibc's
// malloc_trim; nothing elsewhere). A model load frees many small blocks
// (parsed configuration and vocabulary texts) that would otherwise stay in
// the heap, resident, for the life of the model.
void trim_c_library_heap();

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

// The same, but a container that grows leaves new elements default-
// initialised (trivial types are not zeroed): for buffers that are written
// whole once made, such as the block lists of weights built at load time,
// where zeroing first would write every byte twice.
template <typename T>
struct CountingUninitAllocator : CountingStdAllocator<T> {
    template <typename U>
    struct rebind {
        using other = CountingUninitAllocator<U>;
    };
    CountingUninitAllocator() = default;
    template <typename U>
    CountingUninitAllocator(const CountingUninitAllocator<U>&) {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace vemrix
