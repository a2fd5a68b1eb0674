// Storage read in place from weight files: borrowed arrays and block lists,
// and the resident pages of a file mapping dropped after a conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <utility>

#include "engine/base/ndarray.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/tensor/quantized_matrix.h"
#include "engine/weights/mmap_cache.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::ScratchDir;

size_t page() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// A file of `pages` pages whose byte i is i * 7 (mod 256), mapped through the cache.
SharedMapping map_pattern_file(const ScratchDir& dir, size_t pages) {
    std::vector<uint8_t> bytes(pages * page());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    std::ofstream(dir / "pattern.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return get_or_map_file(dir / "pattern.bin").value();
}

uint64_t sum_of(std::span<const uint8_t> b) {
    uint64_t s = 0;
    for (uint8_t v : b) s += v;
    return s;
}

constexpr size_t kFolio = size_t{2} << 20;

TEST(MappedPages, DroppedPagesLeaveTheResidentSetAndReadBackUnchanged) {
    ScratchDir dir;
    // 5 MiB: folios [0, 2), [2, 4) and [4, 5) MiB of the file.
    const SharedMapping m = map_pattern_file(dir, (5 << 20) / page());
    const std::span<const uint8_t> all = m->bytes();
    const uint64_t sum = sum_of(all);  // touches every page
    EXPECT_EQ(resident_mapped_bytes(all), all.size());

    // A few bytes in the middle take their whole folio with them (a read of
    // them maps it all), and only it.
    EXPECT_EQ(drop_mapped_pages(all.subspan(3 << 20, 100)), kFolio);
    EXPECT_EQ(resident_mapped_bytes(all.subspan(kFolio, kFolio)), 0u);
    EXPECT_EQ(resident_mapped_bytes(all), all.size() - kFolio);
    // A range across a folio boundary takes both; the last folio is clamped
    // to the file.
    EXPECT_EQ(drop_mapped_pages(all.subspan(kFolio - 10, 20)), 2 * kFolio);
    EXPECT_EQ(drop_mapped_pages(all.subspan(all.size() - 1, 1)), all.size() - 2 * kFolio);
    EXPECT_EQ(resident_mapped_bytes(all), 0u);
    // The bytes read back from the file as they were.
    EXPECT_EQ(sum_of(all), sum);
    for (size_t i = 0; i < all.size(); i += 997) ASSERT_EQ(all[i], static_cast<uint8_t>(i * 7));
}

TEST(MappedPages, MemoryOutsideFileMappingsIsNeverDropped) {
    // Heap memory: a drop would zero it.
    std::vector<uint8_t> heap(8 * page(), 0xAB);
    EXPECT_EQ(drop_mapped_pages(heap.data(), heap.size()), 0u);
    for (uint8_t v : heap) ASSERT_EQ(v, 0xAB);
    // A range that runs past the end of a mapping is not the mapping's.
    ScratchDir dir;
    const SharedMapping m = map_pattern_file(dir, 4);
    (void)sum_of(m->bytes());
    EXPECT_EQ(drop_mapped_pages(m->data() + page(), 4 * page()), 0u);
    EXPECT_EQ(resident_mapped_bytes(m->bytes()), m->size());
    EXPECT_EQ(drop_mapped_pages(m->data() + page(), page()),
              m->size());  // within it: the whole file
    // Bytes held in memory ("mappings" for tests) are left alone as well.
    const SharedMapping mem = MappedFile::from_bytes(std::vector<uint8_t>(4 * page(), 5));
    EXPECT_EQ(drop_mapped_pages(mem->bytes()), 0u);
    EXPECT_EQ(sum_of(mem->bytes()), 4 * page() * 5);
}

TEST(BorrowedStorage, ArraysViewTheBytesAndKeepTheirKeeper) {
    auto keeper = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
    std::weak_ptr<std::vector<float>> watch = keeper;
    ArrayF32 a = ArrayF32::borrowed(keeper->data(), Shape{2, 3}, keeper);
    const float* at = keeper->data();
    keeper.reset();
    ASSERT_FALSE(watch.expired());  // the array keeps it
    EXPECT_TRUE(a.is_borrowed());
    EXPECT_EQ(a.data(), at);
    EXPECT_EQ(a(1, 2), 6.0f);
    const ArrayF32 row = a.row(1);
    EXPECT_TRUE(row.is_borrowed());
    const ArrayF32 owned = a.to_owned();
    EXPECT_FALSE(owned.is_borrowed());
    a = ArrayF32();
    EXPECT_FALSE(watch.expired());  // the row view still keeps it
    EXPECT_EQ(row.to_vector(), (std::vector<float>{4, 5, 6}));
    EXPECT_FALSE(ArrayF32::zeros({2}).is_borrowed());
}

TEST(BorrowedStorage, BlockListsCopyBeforeAnyWrite) {
    std::vector<BlockQ8_0> source(3);
    for (size_t i = 0; i < source.size(); ++i) source[i].qs[0] = static_cast<int8_t>(i + 1);
    auto keeper = std::make_shared<int>(0);
    const BlockStore<BlockQ8_0> shared = BlockStore<BlockQ8_0>::borrowed(source.data(), 3, keeper);
    EXPECT_TRUE(shared.is_borrowed());
    EXPECT_EQ(shared.data(), source.data());  // reads never copy
    EXPECT_EQ(shared[2].qs[0], 3);
    EXPECT_EQ(keeper.use_count(), 2);

    BlockStore<BlockQ8_0> copy = shared;  // still borrowed, sharing the keeper
    EXPECT_EQ(std::as_const(copy).data(), shared.data());
    EXPECT_EQ(keeper.use_count(), 3);
    copy[1].qs[0] = 42;  // the first write makes it owned
    EXPECT_FALSE(copy.is_borrowed());
    EXPECT_EQ(keeper.use_count(), 2);
    EXPECT_EQ(source[1].qs[0], 2);  // the borrowed bytes are untouched
    EXPECT_EQ(copy[1].qs[0], 42);
    EXPECT_EQ(copy[2].qs[0], 3);

    BlockStore<BlockQ8_0> grown = shared;
    grown.push_back(source[0]);
    EXPECT_FALSE(grown.is_borrowed());
    EXPECT_EQ(grown.size(), 4u);
    BlockStore<BlockQ8_0> reassigned = shared;
    const BlockStore<BlockQ8_0>& view = reassigned;
    reassigned.assign(view.begin(), view.begin() + 2);  // from its own borrowed bytes
    EXPECT_EQ(reassigned.size(), 2u);
    EXPECT_EQ(reassigned[1].qs[0], 2);
    EXPECT_FALSE(reassigned.is_borrowed());
    BlockStore<BlockQ8_0> moved = BlockStore<BlockQ8_0>(shared);
    BlockStore<BlockQ8_0> target = std::move(moved);
    EXPECT_TRUE(target.is_borrowed());
    EXPECT_EQ(moved.size(), 0u);  // NOLINT: a moved-from list is empty
}

}  // namespace
}  // namespace vemrix
