// Keeps large freed blocks for the next request of the same size and
// alignment, up to a byte budget.
//
// A forward pass frees and allocates the same large activation buffers layer
// after layer. Handed back to the C library, each one is unmapped and the
// next is mapped afresh, and every one of its pages then faults on its first
// write; in a virtual machine that paging made a 512-token prompt take twice
// as long. Kept here, the next layer's buffer is the warm one just freed.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace vemrix {

class BlockRecycler {
  public:
    // How a block the recycler lets go is freed (default: std::free).
    using Release = void (*)(void* block, size_t size, size_t alignment) noexcept;

    // Blocks of at least min_bytes are kept, at most capacity_bytes in all.
    BlockRecycler(size_t min_bytes, size_t capacity_bytes, Release release = nullptr);
    ~BlockRecycler();
    BlockRecycler(const BlockRecycler&) = delete;
    BlockRecycler& operator=(const BlockRecycler&) = delete;

    // A kept block of exactly this size and alignment (the most recently
    // kept one), or nullptr.
    void* take(size_t size, size_t alignment);

    // Keeps a block that `release` can free (with the default, one from
    // std::malloc or posix_memalign) of this size and alignment, making room
    // by freeing the oldest kept blocks;
    // false (nothing kept) when the block is too small or larger than the
    // whole budget: the caller frees it. Never allocates, never throws.
    bool keep(void* block, size_t size, size_t alignment) noexcept;

    // Frees every kept block.
    void release_all();

    size_t kept_bytes() const;

  private:
    struct Entry {
        void* block;
        size_t size, alignment;
    };
    const size_t min_bytes_, capacity_bytes_;
    const Release release_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;  // oldest first
    size_t kept_bytes_ = 0;
};

// The recycler the library's allocator uses (null where it is off: under
// AddressSanitizer, so that a freed buffer used again is still caught). It
// keeps blocks of 256 KiB and more, 128 MiB at most, and is emptied by
// release_spare_memory (engine/base/alloc_stats.h) when a model goes.
BlockRecycler* library_block_recycler();

}  // namespace vemrix
