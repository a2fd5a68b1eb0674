#include "rag/segment_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "rag/index_files.h"
#include "rag/segment_builder.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

struct FileIdentity {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The directory itself and every file a segment reads.
constexpr std::array<const char*, 7> kIdentityFiles = {
    ".", kSegmentMetaFile, kVectorsFile, kDocsIdxFile, kDocsFile, kBm25File, kMetadataFile};

using SegmentIdentity = std::array<FileIdentity, kIdentityFiles.size()>;

std::optional<FileIdentity> identity_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

std::optional<SegmentIdentity> segment_identity(const fs::path& dir) {
    SegmentIdentity out;
    for (size_t i = 0; i < kIdentityFiles.size(); ++i) {
        auto id = identity_of(dir / kIdentityFiles[i]);
        if (!id) return std::nullopt;
        out[i] = *id;
    }
    return out;
}

std::string key_of(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) abs = dir;
    std::string key = abs.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

bool lies_below(const std::string& key, const std::string& parent) {
    return key.size() > parent.size() && key.compare(0, parent.size(), parent) == 0 &&
           (parent.back() == '/' || key[parent.size()] == '/');
}

}  // namespace

struct SegmentCache::State {
    struct Entry {
        SegmentIdentity identity;
        std::shared_ptr<const Segment> segment;
        std::list<std::string>::iterator recency;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency;  // most recently used first

    void erase(std::unordered_map<std::string, Entry>::iterator it) {
        recency.erase(it->second.recency);
        entries.erase(it);
    }
};

SegmentCache::SegmentCache(size_t capacity)
    : capacity_(capacity), state_(std::make_unique<State>()) {}

SegmentCache::~SegmentCache() = default;

SegmentCache& SegmentCache::shared() {
    // Enough for a few large indexes; each entry holds one segment's
    // keyword tables, offsets and vector mapping.
    static SegmentCache* cache = new SegmentCache(256);
    return *cache;
}

Result<std::shared_ptr<const Segment>> SegmentCache::open(const fs::path& dir) {
    State& s = *state_;
    const std::string key = key_of(dir);
    const std::optional<SegmentIdentity> before = segment_identity(dir);
    if (before) {
        std::lock_guard lock(s.mutex);
        auto it = s.entries.find(key);
        if (it != s.entries.end()) {
            if (it->second.identity == *before) {
                s.recency.splice(s.recency.begin(), s.recency, it->second.recency);
                return it->second.segment;
            }
            s.erase(it);
        }
    }
    VEMRIX_TRY(Segment opened, Segment::open(dir));
    auto segment = std::make_shared<const Segment>(std::move(opened));
    // Cache only what was stable while it was read: a segment whose files
    // changed meanwhile is served this once and opened again next time.
    const std::optional<SegmentIdentity> after = segment_identity(dir);
    if (before && after && *before == *after && capacity_ > 0) {
        std::lock_guard lock(s.mutex);
        auto it = s.entries.find(key);
        if (it != s.entries.end()) s.erase(it);
        s.recency.push_front(key);
        s.entries.emplace(key, State::Entry{*after, segment, s.recency.begin()});
        while (s.entries.size() > capacity_) s.erase(s.entries.find(s.recency.back()));
    }
    return segment;
}

void SegmentCache::retain_only(const fs::path& segments_dir, std::span<const fs::path> keep) {
    State& s = *state_;
    const std::string parent = key_of(segments_dir);
    std::vector<std::string> kept;
    kept.reserve(keep.size());
    for (const fs::path& p : keep) kept.push_back(key_of(p));
    std::sort(kept.begin(), kept.end());
    std::lock_guard lock(s.mutex);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        auto next = std::next(it);
        if (lies_below(it->first, parent) &&
            !std::binary_search(kept.begin(), kept.end(), it->first))
            s.erase(it);
        it = next;
    }
}

void SegmentCache::forget_below(const fs::path& index_dir) {
    State& s = *state_;
    const std::string parent = key_of(index_dir);
    std::lock_guard lock(s.mutex);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        auto next = std::next(it);
        if (lies_below(it->first, parent)) s.erase(it);
        it = next;
    }
}

size_t SegmentCache::size() const {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

void SegmentCache::clear() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.entries.clear();
    s.recency.clear();
}

}  // namespace vemrix
