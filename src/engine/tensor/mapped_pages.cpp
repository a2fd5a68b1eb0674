#include "engine/tensor/mapped_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vemrix {
namespace {

struct MappingRegistry {
    std::shared_mutex mu;
    std::map<uintptr_t, size_t> ranges;  // start -> length
};

MappingRegistry& mapping_registry() {
    static MappingRegistry* r = new MappingRegistry();  // used by mappings freed at exit
    return *r;
}

size_t page_size() {
    static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

// The largest folio the page cache maps a file in (the PMD size; 2 MiB
// where the system does not say).
size_t folio_bytes() {
    static const size_t f = [] {
        size_t v = 0;
        if (FILE* in = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
            unsigned long long x = 0;
            if (std::fscanf(in, "%llu", &x) == 1) v = static_cast<size_t>(x);
            std::fclose(in);
        }
        return v >= page_size() && (v & (v - 1)) == 0 ? v : size_t{2} << 20;
    }();
    return f;
}

}  // namespace

void register_file_mapping(const void* data, size_t size) {
    if (data == nullptr || size == 0) return;
    MappingRegistry& r = mapping_registry();
    std::lock_guard lock(r.mu);
    r.ranges[reinterpret_cast<uintptr_t>(data)] = size;
}

void unregister_file_mapping(const void* data, size_t size) {
    if (data == nullptr || size == 0) return;
    MappingRegistry& r = mapping_registry();
    std::lock_guard lock(r.mu);
    r.ranges.erase(reinterpret_cast<uintptr_t>(data));
}

size_t drop_mapped_pages(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t hi = lo + bytes.size();
    MappingRegistry& r = mapping_registry();
    // The lock is held across the call so that the range cannot be
    // unmapped (and the addresses reused) meanwhile.
    std::shared_lock lock(r.mu);
    auto it = r.ranges.upper_bound(lo);
    if (it == r.ranges.begin()) return 0;
    --it;
    const uintptr_t start = it->first, length = it->second;
    if (lo < start || hi > start + length) return 0;
    // The page cache maps a file in folios of up to kFolio bytes (aligned in
    // the file) and a read maps the whole folio: every folio the range
    // touches goes, neighbours included (what of them is read in place comes
    // back on its next read).
    const uintptr_t folio = folio_bytes();
    const uintptr_t first = (lo - start) / folio * folio;
    const uintptr_t last = std::min<uintptr_t>(length, (hi - start + folio - 1) / folio * folio);
    const uintptr_t page = page_size();
    const uintptr_t end =
        std::min<uintptr_t>((last + page - 1) / page * page, (length + page - 1) / page * page);
    if (::madvise(reinterpret_cast<void*>(start + first), end - first, MADV_DONTNEED) != 0)
        return 0;
    return end - first;
}

size_t resident_mapped_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    const uintptr_t page = page_size();
    const uintptr_t lo = reinterpret_cast<uintptr_t>(bytes.data()) / page;
    const uintptr_t hi =
        (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size() + page - 1) / page;
    // The page table's present bit of each page (/proc/self/pagemap): pages
    // of the page cache that this process does not map are not counted.
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint64_t> entries(hi - lo);
    const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
    const ssize_t got = ::pread(fd, entries.data(), static_cast<size_t>(want),
                                static_cast<off_t>(lo * sizeof(uint64_t)));
    ::close(fd);
    if (got != want) return 0;
    size_t n = 0;
    for (uint64_t e : entries) n += (e >> 63) & 1;
    return n * page;
}

}  // namespace vemrix
