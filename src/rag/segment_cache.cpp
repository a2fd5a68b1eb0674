#include "rag/segment_cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/files/file_identity.h"
#include "rag/index_files.h"
#include "rag/segment_builder.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

// The directory itself and every file a segment reads.
constexpr std::array<const char*, 7> kIdentityFiles = {
    ".", kSegmentMetaFile, kVectorsFile, kDocsIdxFile, kDocsFile, kBm25File, kMetadataFile};

using SegmentIdentity = std::array<FileIdentity, kIdentityFiles.size()>;

std::optional<SegmentIdentity> segment_identity(const fs::path& dir) {
    SegmentIdentity out;
    for (size_t i = 0; i < kIdentityFiles.size(); ++i) {
        auto id = file_identity_of(dir / kIdentityFiles[i]);
        if (!id) return std::nullopt;
        out[i] = *id;
    }
    return out;
}

std::string segment_cache_key(const fs::path& dir) {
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
    const std::string key = segment_cache_key(dir);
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
    const std::string parent = segment_cache_key(segments_dir);
    std::vector<std::string> kept;
    kept.reserve(keep.size());
    for (const fs::path& p : keep) kept.push_back(segment_cache_key(p));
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
    const std::string parent = segment_cache_key(index_dir);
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
