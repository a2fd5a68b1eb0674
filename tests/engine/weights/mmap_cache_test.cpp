// The process-wide map cache: one mapping per canonical path, identity re-checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "engine/base/log.h"
#include "engine/weights/mmap_cache.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::ScratchDir;

// These tests request files through get_or_map_file and judge the result by pointer identity, by
// the bytes seen through the mapping, and by the captured log lines. A returned handle keeps its
// mapping alive, so the scope in which a test holds its handles decides whether the next request
// is a hit or a fresh mapping. The cache is shared by the whole process, so tests that check the
// entry count take a baseline first and compare against it. The failure tests tell apart three
// stages: resolving the path, opening the file, and mapping it.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MmapCache, SamePathInAnyFormSharesOneMappingAndLogsAHit) {
    ScratchDir dir;
    testing::write_text(dir / "w.bin", "hello weights");
    std::filesystem::create_symlink(dir / "w.bin", dir / "link.bin");
    log::ScopedCapture cap;
    auto a = get_or_map_file(dir / "w.bin");
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = get_or_map_file(dir / "link.bin");
    // Joining with "." keeps that component in the path text, so this request matches the first
    // one only after canonicalization.
    auto c = get_or_map_file(dir.path() / "." / "w.bin");
    ASSERT_TRUE(b.ok() && c.ok());
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(a->get(), c->get());
    EXPECT_EQ(std::string((*a)->bytes().begin(), (*a)->bytes().end()), "hello weights");
    // Three requests give one miss and two hits. The request through link.bin is also logged as
    // w.bin, the name of the resolved target.
    EXPECT_EQ(cap.sink().count_containing("mmap cache miss, creating new mapping for \"w.bin\""), 1u);
    EXPECT_EQ(cap.sink().count_containing("mmap cache hit for \"w.bin\""), 2u);
    for (const auto& r : cap.sink().records()) EXPECT_EQ(r.target, "vemrix_transformers::weights::mmap_cache");
}

TEST(MmapCache, MappingGoesWithItsLastHolderAndIsMappedAfreshLater) {
    ScratchDir dir;
    testing::write_text(dir / "w.bin", "abc");
    const size_t entries = mmap_cache_entry_count();
    // A weak pointer watches the mapping without holding it, so it can show when the last real
    // holder has gone.
    std::weak_ptr<const MappedFile> first;
    {
        auto a = get_or_map_file(dir / "w.bin");
        ASSERT_TRUE(a.ok());
        first = *a;
        auto b = get_or_map_file(dir / "w.bin");  // a second holder of the same mapping
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(a->get(), b->get());
        EXPECT_EQ(mmap_cache_entry_count(), entries + 1);
    }
    // The cache kept nothing alive: the file is unmapped.
    EXPECT_TRUE(first.expired());
    // The count drops with the last handle; no further request for the path is needed to clear the
    // entry.
    EXPECT_EQ(mmap_cache_entry_count(), entries);
    // Capturing starts after the first mapping has come and gone, so the single miss counted below
    // belongs to the second one.
    log::ScopedCapture cap;
    auto again = get_or_map_file(dir / "w.bin");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::string((*again)->bytes().begin(), (*again)->bytes().end()), "abc");
    EXPECT_EQ(cap.sink().count_containing("mmap cache miss, creating new mapping for \"w.bin\""),
              1u);
    EXPECT_EQ(mmap_cache_entry_count(), entries + 1);
}

TEST(MmapCache, MissingPathFailsWithTheQuotedPathAndLeavesTheCacheUnchanged) {
    const size_t before = mmap_cache_entry_count();
    // The quote inside the name checks the escaping: it must appear in the message as a backslash
    // followed by a quote.
    auto r = get_or_map_file("/nonexistent/dir/we\"ights.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to canonicalize path: \"/nonexistent/dir/we\\\"ights.bin\"");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(mmap_cache_entry_count(), before);
}

TEST(MmapCache, FileThatCannotBeOpenedFailsWithTheCanonicalPath) {
    // A bound unix socket resolves but cannot be opened for reading, even by root.
    ScratchDir dir;
    const std::filesystem::path sock = dir / "weights.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero that strcpy writes; a scratch
    // path that is too long stops the test here.
    ASSERT_LT(sock.native().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const size_t before = mmap_cache_entry_count();
    // The path is given with an extra "." so that the message can only match if it shows the
    // canonical form.
    auto r = get_or_map_file(dir.path() / "." / "weights.sock");
    ::close(fd);
    ASSERT_FALSE(r.ok());
    // Closing the descriptor does not remove the socket's name from the directory, so canonical()
    // can still resolve it.
    EXPECT_EQ(r.error().message(),
              "failed to open file for mmap: \"" + std::filesystem::canonical(sock).string() + "\"");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(mmap_cache_entry_count(), before);
}

TEST(MmapCache, MappingRefusedByTheSystemIsThePlainSystemError) {
    // A sysfs attribute is a regular file that the kernel refuses to map.
    const std::filesystem::path attr = "/sys/kernel/mm/transparent_hugepage/enabled";
    // With an error_code the check returns false for a missing path instead of throwing, and the
    // test is skipped.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(attr, ec)) GTEST_SKIP() << "no " << attr;
    auto r = get_or_map_file(attr);
    ASSERT_FALSE(r.ok());
    // Unlike the resolve and open failures above, this error wraps nothing: the system's text is
    // the message itself.
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
}

TEST(MmapCache, DirectoriesAndFifosAreRefusedBeforeMapping) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"sub", "fifo"}) {
        auto r = get_or_map_file(dir / name);  // the FIFO has no writer: a blocking open would hang
        ASSERT_FALSE(r.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().to_string().rfind("failed to open file for mmap: ", 0), 0u);
        EXPECT_NE(r.error().to_string().find(name), std::string::npos);
        EXPECT_NE(r.error().to_string().find("not a regular file"), std::string::npos);
    }
}

TEST(MmapCache, EmptyFileMapsWithLengthZero) {
    ScratchDir dir;
    testing::write_text(dir / "empty.bin", "");
    auto r = get_or_map_file(dir / "empty.bin");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // mmap rejects a length of zero, so success here means an empty file does not depend on such a
    // call succeeding.
    EXPECT_EQ((*r)->size(), 0u);
}

TEST(MmapCache, FileReplacedOnDiskIsMappedAgainWhileOldHoldersKeepTheirBytes) {
    ScratchDir dir;
    testing::write_text(dir / "w.bin", "first version, rather long");
    // This handle stays alive to the end of the test. Without it the entry would be gone by the
    // next request, which would be a plain miss and not a stale entry.
    auto old = get_or_map_file(dir / "w.bin");
    ASSERT_TRUE(old.ok());
    // Replace by rename (new inode) with a shorter file.
    testing::write_text(dir / "w.tmp", "second");
    // The rename takes the name away from the old inode, but the mapping keeps that inode's data
    // readable.
    std::filesystem::rename(dir / "w.tmp", dir / "w.bin");
    log::ScopedCapture cap;
    auto fresh = get_or_map_file(dir / "w.bin");
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(fresh->get(), old->get());
    EXPECT_EQ(std::string((*fresh)->bytes().begin(), (*fresh)->bytes().end()), "second");
    EXPECT_EQ(std::string((*old)->bytes().begin(), (*old)->bytes().end()), "first version, rather long");
    EXPECT_EQ(cap.sink().count_containing("is stale"), 1u);
    // Rewritten in place with a new size: also detected.
    testing::write_text(dir / "w.bin", "third, in place");
    // fresh still holds the 6-byte mapping, so there is a live entry to compare with; the file now
    // has 15 bytes.
    auto third = get_or_map_file(dir / "w.bin");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ((*third)->size(), std::string("third, in place").size());
    // Unchanged again: a hit.
    auto hit = get_or_map_file(dir / "w.bin");
    EXPECT_EQ(hit->get(), third->get());
}

TEST(MmapCache, ConcurrentRequestsShareOneMapping) {
    ScratchDir dir;
    testing::write_text(dir / "w.bin", "shared");
    // Each thread holds its handle (a mapping lives only as long as a holder).
    std::vector<SharedMapping> seen(8);
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The joins make the writes visible to the comparison.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = *get_or_map_file(dir / "w.bin"); });
    for (auto& t : threads) t.join();
    for (const SharedMapping& p : seen) EXPECT_EQ(p.get(), seen[0].get());
}

TEST(MmapCache, InMemoryMappingHoldsItsBytes) {
    // No path is involved here; size() and data() must work the same for bytes held in memory.
    auto m = MappedFile::from_bytes(bytes_of("xyz"));
    EXPECT_EQ(m->size(), 3u);
    EXPECT_EQ(m->data()[2], 'z');
}

}  // namespace
}  // namespace vemrix
