/*
 * Hands out shared read-only mappings of files, found again by canonical path. get_or_map_file
 * keeps the cache lock through lookup, identity check and mapping, so two threads asking for one
 * file cannot both map it. Entries are weak pointers: the holders decide how long a mapping lives,
 * and the MappedFile destructor undoes it without touching the cache, so it may run while the lock
 * is held.
 */
#include "engine/weights/mmap_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "engine/base/alloc_stats.h"
#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/text/debug_text.h"

namespace vemrix {
namespace {

constexpr const char* kMmapCacheLogTarget = "vemrix_transformers::weights::mmap_cache";

// The cache holds no mapping itself: an entry only finds the mapping again
// while some holder (a loader, a tensor read in place) keeps it.
struct Cache {
    // Guards `entries`; every use of the map needs it held.
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<const MappedFile>> entries;

    // Forgets the entries whose mappings are gone (the lock held).
    void prune() {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.expired())
                it = entries.erase(it);
            else
                ++it;
        }
    }
};

Cache& cache() {
    static Cache* c = new Cache();  // used by mappings released at exit
    return *c;
}

// Closes the descriptor on each way out of the mapping function. A mapping stays valid after its
// descriptor is closed, so nothing needs to keep it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

struct MmapCacheAccess {
    static Result<SharedMapping> map(const std::filesystem::path& canonical) {
        const Result<int> raw_fd = open_regular_file(canonical);
        if (!raw_fd.ok()) {
            return Error(fmt::format("failed to open file for mmap: {}", debug_quoted_path(canonical)),
                         raw_fd.error());
        }
        Fd fd(*raw_fd);
        struct stat st;
        // Asks the open descriptor, not the path, so size and identity belong to the very file
        // being mapped even if the path is replaced meanwhile.
        if (::fstat(fd.get(), &st) != 0) return os_error(errno);
        if (st.st_size < 0 ||
            static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
            return Error("memory map length overflows isize");
        }
        // Plain `new` is needed because the constructor is private, which std::make_shared cannot
        // reach.
        std::shared_ptr<MappedFile> m(new MappedFile());
        m->identity_ = file_identity_of(st);
        m->size_ = static_cast<size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file keeps a null data_ and mapped_ false,
        // and the destructor has nothing to undo. The same holds when mmap fails.
        if (m->size_ > 0) {
            void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_SHARED, fd.get(), 0);
            if (p == MAP_FAILED) return os_error(errno);
            m->data_ = static_cast<const uint8_t*>(p);
            m->mapped_ = true;
            register_file_mapping(m->data_, m->size_);
        }
        return SharedMapping(std::move(m));
    }
};

MappedFile::~MappedFile() {
    if (!mapped_) return;
    // Must precede munmap: once the range is unmapped, another mapping may receive the same
    // addresses, and the registry would then describe the wrong one.
    unregister_file_mapping(data_, size_);
    ::munmap(const_cast<uint8_t*>(data_), size_);
    // The last user of a weight file went: a model was freed. What the
    // library kept for reuse while it ran goes back to the system too.
    release_spare_memory();
}

SharedMapping MappedFile::from_bytes(std::vector<uint8_t> bytes) {
    std::shared_ptr<MappedFile> m(new MappedFile());
    // The pointer is taken after the move into owned_. It stays valid because a MappedFile can be
    // neither copied nor moved.
    m->owned_ = std::move(bytes);
    m->data_ = m->owned_.data();
    m->size_ = m->owned_.size();
    return m;
}

Result<SharedMapping> get_or_map_file(const std::filesystem::path& path) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);

    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        return Error(fmt::format("failed to canonicalize path: {}", debug_quoted_path(path)),
                     Error(ec.message() + fmt::format(" (os error {})", ec.value())));
    }
    const std::string key = canonical.native();
    auto it = c.entries.find(key);
    // Taking a strong handle first keeps the mapping alive during the identity check, even if its
    // last other holder lets go.
    SharedMapping cached = it != c.entries.end() ? it->second.lock() : nullptr;
    if (cached) {
        struct stat st;
        // A failing stat counts as a change too, and the file is then mapped again.
        if (::stat(canonical.c_str(), &st) == 0 && file_identity_of(st) == cached->identity()) {
            VEMRIX_DEBUG(kMmapCacheLogTarget, "mmap cache hit for {}",
                         debug_quoted_file_name(canonical));
            return cached;
        }
        VEMRIX_DEBUG(kMmapCacheLogTarget,
                     "mmap cache entry for {} is stale (file changed on disk), mapping it again",
                     debug_quoted_file_name(canonical));
    } else {
        VEMRIX_DEBUG(kMmapCacheLogTarget, "mmap cache miss, creating new mapping for {}",
                     debug_quoted_file_name(canonical));
    }
    VEMRIX_TRY(SharedMapping mapping, MmapCacheAccess::map(canonical));
    // A stale entry that still has holders survives the pruning and is overwritten by the next
    // line. Those holders keep the old mapping, while later requests get the new one.
    c.prune();
    c.entries[key] = mapping;
    return mapping;
}

size_t mmap_cache_entry_count() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.prune();
    return c.entries.size();
}

}  // namespace vemrix
