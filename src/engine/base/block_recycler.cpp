#include "engine/base/block_recycler.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/base/alloc_stats.h"

namespace vemrix {

namespace {

void free_with_c_library(void* block, size_t, size_t) noexcept { std::free(block); }

}  // namespace

BlockRecycler::BlockRecycler(size_t min_bytes, size_t capacity_bytes, Release release)
    : min_bytes_(min_bytes),
      capacity_bytes_(capacity_bytes),
      release_(release ? release : &free_with_c_library) {
    // Room for as many blocks as the budget can hold (at most 4096), so
    // that keeping one, inside a deallocation, never allocates.
    entries_.reserve(
        std::min<size_t>(capacity_bytes_ / (min_bytes_ > 0 ? min_bytes_ : 1) + 1, 4096));
}

BlockRecycler::~BlockRecycler() { release_all(); }

void* BlockRecycler::take(size_t size, size_t alignment) {
    if (size < min_bytes_) return nullptr;
    std::lock_guard lock(mu_);
    for (size_t i = entries_.size(); i-- > 0;) {
        const Entry e = entries_[i];
        // The address is checked too: a block is only ever handed out where
        // it meets the alignment asked for, whatever its keeper said.
        if (e.size == size && e.alignment == alignment &&
            (alignment == 0 || reinterpret_cast<uintptr_t>(e.block) % alignment == 0)) {
            entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
            kept_bytes_ -= size;
            return e.block;
        }
    }
    return nullptr;
}

bool BlockRecycler::keep(void* block, size_t size, size_t alignment) noexcept {
    if (block == nullptr || size == 0 || size < min_bytes_ || size > capacity_bytes_) return false;
    std::lock_guard lock(mu_);
    size_t drop = 0, freed = 0;
    while (kept_bytes_ - freed + size > capacity_bytes_) freed += entries_[drop++].size;
    for (size_t i = 0; i < drop; ++i)
        release_(entries_[i].block, entries_[i].size, entries_[i].alignment);
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(drop));
    kept_bytes_ -= freed;
    if (entries_.size() == entries_.capacity()) return false;  // as many blocks as were planned for
    entries_.push_back(Entry{block, size, alignment});
    kept_bytes_ += size;
    return true;
}

void BlockRecycler::release_all() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mu_);
        entries.swap(entries_);
        // The room planned for stays: keep() never grows the list.
        entries_.reserve(entries.capacity());
        kept_bytes_ = 0;
    }
    for (const Entry& e : entries) release_(e.block, e.size, e.alignment);
}

size_t BlockRecycler::kept_bytes() const {
    std::lock_guard lock(mu_);
    return kept_bytes_;
}

#if defined(__SANITIZE_ADDRESS__)
#define VEMRIX_RECYCLE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMRIX_RECYCLE_BLOCKS 0
#endif
#endif
#ifndef VEMRIX_RECYCLE_BLOCKS
#define VEMRIX_RECYCLE_BLOCKS 1
#endif

BlockRecycler* library_block_recycler() {
#if VEMRIX_RECYCLE_BLOCKS
    // Blocks from 256 KiB (smaller ones come from the C library's heap and
    // are reused there anyway), 128 MiB in all: a 512-token prompt of a
    // 1B-parameter model frees a handful of 16 MiB buffers per layer.
    // Never destroyed: blocks may be freed by static destructors after
    // main returns.
    static BlockRecycler* recycler =
        new BlockRecycler(size_t{256} << 10, size_t{128} << 20, &release_block_to_system);
    return recycler;
#else
    return nullptr;
#endif
}

}  // namespace vemrix
