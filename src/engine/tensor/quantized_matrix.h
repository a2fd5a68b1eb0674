// QuantizedMatrix: a [rows, cols] matrix of quantized blocks running along cols.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/alloc_stats.h"
#include "engine/base/error.h"
#include "engine/tensor/quant_blocks.h"

namespace vemrix {

// Block lists are written whole once made: growing one leaves the new
// blocks uninitialised (BlockStore::resize zeroes them).
template <typename B>
using BlockVec = std::vector<B, CountingUninitAllocator<B>>;

// A list of blocks, owned (a BlockVec) or borrowed from bytes that live
// elsewhere (a weight file's read-only mapping) and are kept alive by a
// keeper. Reading never copies. Any access that may write (the non-const
// accessors, resize, assign, push_back) first turns a borrowed list into an
// owned copy, so the borrowed bytes are never written.
template <typename B>
class BlockStore {
  public:
    using value_type = B;
    using iterator = B*;
    using const_iterator = const B*;

    BlockStore() = default;
    BlockStore(BlockVec<B> owned) : owned_(std::move(owned)) {}  // NOLINT: implicit from a BlockVec
    BlockStore(const BlockStore& o)
        : owned_(o.owned_), view_(o.view_), n_(o.n_), keeper_(o.keeper_) {}
    BlockStore(BlockStore&& o) noexcept
        : owned_(std::move(o.owned_)), view_(o.view_), n_(o.n_), keeper_(std::move(o.keeper_)) {
        o.view_ = nullptr;
        o.n_ = 0;
    }
    BlockStore& operator=(BlockStore o) noexcept {
        owned_.swap(o.owned_);
        std::swap(view_, o.view_);
        std::swap(n_, o.n_);
        keeper_.swap(o.keeper_);
        return *this;
    }

    // n blocks at `data` (aligned for B), kept alive by `keeper` (not null).
    static BlockStore borrowed(const B* data, size_t n, std::shared_ptr<const void> keeper) {
        if (keeper == nullptr) invariant_stop("BlockStore: borrowed blocks without a keeper");
        BlockStore s;
        s.view_ = data;
        s.n_ = n;
        s.keeper_ = std::move(keeper);
        return s;
    }
    bool is_borrowed() const { return keeper_ != nullptr; }

    size_t size() const { return keeper_ ? n_ : owned_.size(); }
    bool empty() const { return size() == 0; }

    const B* data() const { return keeper_ ? view_ : owned_.data(); }
    const B* begin() const { return data(); }
    const B* end() const { return data() + size(); }
    const B& operator[](size_t i) const { return data()[i]; }

    B* data() { return own().data(); }
    B* begin() { return data(); }
    B* end() { return data() + size(); }
    B& operator[](size_t i) { return own()[i]; }

    // Grows with zeroed blocks (or shrinks).
    void resize(size_t n) {
        BlockVec<B>& v = own();
        const size_t old = v.size();
        v.resize(n);
        if (n > old) std::memset(static_cast<void*>(v.data() + old), 0, (n - old) * sizeof(B));
    }
    // Grows with blocks left uninitialised, for a caller that writes them all.
    void resize_for_overwrite(size_t n) { own().resize(n); }
    void reserve(size_t n) { own().reserve(n); }
    void clear() {
        keeper_.reset();
        view_ = nullptr;
        n_ = 0;
        owned_.clear();
    }
    void push_back(const B& b) { own().push_back(b); }
    template <typename It>
    void assign(It first, It last) {
        BlockVec<B> v(first, last);  // the source may be this list's own borrowed bytes
        clear();
        owned_ = std::move(v);
    }

  private:
    BlockVec<B>& own() {
        if (keeper_) {
            BlockVec<B> copy(view_, view_ + n_);
            keeper_.reset();
            view_ = nullptr;
            n_ = 0;
            owned_ = std::move(copy);
        }
        return owned_;
    }

    BlockVec<B> owned_;
    const B* view_ = nullptr;
    size_t n_ = 0;
    std::shared_ptr<const void> keeper_;
};

template <typename B>
struct QuantizedMatrix {
    BlockStore<B> blocks;  // row order, except the first packed_rows rows (below)
    size_t rows = 0;
    size_t cols = 0;
    // Rows 0 .. packed_rows-1 are held interleaved in groups of rows (the
    // Q8_0 row groups of engine/tensor/q8_0_row_groups.h), in the same bytes
    // their blocks take in row order; the rows after them follow in row
    // order. Zero: every row in row order.
    size_t packed_rows = 0;

    static constexpr size_t values_per_block = kBlockValues<B>;
    size_t blocks_per_row() const { return cols / values_per_block; }

    // Blocks of row r (requires the list to hold them, in row order).
    std::span<const B> row(size_t r) const {
        if (r < packed_rows) invariant_stop("QuantizedMatrix::row: the row is held in interleaved row groups");
        const size_t bpr = blocks_per_row();
        return std::span<const B>(blocks.data() + r * bpr, bpr);
    }

    // Copies blocks from unaligned bytes (whole blocks only).
    static QuantizedMatrix from_bytes(std::span<const uint8_t> bytes, size_t rows, size_t cols) {
        QuantizedMatrix m;
        m.rows = rows;
        m.cols = cols;
        m.blocks.resize_for_overwrite(bytes.size() / sizeof(B));
        if (!m.blocks.empty()) std::memcpy(m.blocks.data(), bytes.data(), m.blocks.size() * sizeof(B));
        return m;
    }
};

}  // namespace vemrix
