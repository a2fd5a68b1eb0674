/*
 * Keeps opened segments under their normalized paths and hands out shared pointers, so a segment
 * dropped here stays usable for readers still holding it. open compares file identities with the
 * stored entry, and on a mismatch opens the segment without holding the lock and stores it only if
 * the identities are the same afterwards. One mutex guards the entries, the recency list, the byte
 * total and the verified identities. An entry, its recency node and its share of the byte total
 * come and go together.
 */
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

// The directory itself and every file a segment reads when it opens (or,
// for metadata.jsonl, on its first request). docs.bin is read afresh by every
// text request and checked by it.
constexpr std::array<const char*, 6> kIdentityFiles = {
    ".", kSegmentMetaFile, kVectorsFile, kDocsIdxFile, kBm25File, kMetadataFile};

using SegmentIdentity = std::array<FileIdentity, kIdentityFiles.size()>;

// All or nothing: one file without an identity gives none for the segment, and open then neither
// consults nor fills the cache.
std::optional<SegmentIdentity> segment_identity(const fs::path& dir) {
    SegmentIdentity out;
    for (size_t i = 0; i < kIdentityFiles.size(); ++i) {
        auto id = file_identity_of(dir / kIdentityFiles[i]);
        if (!id) return std::nullopt;
        out[i] = *id;
    }
    return out;
}

constexpr size_t kVerifiedIdentities = 16384;

// Works on the text of the path: "/x/idx/../idx/s/" becomes "/x/idx/s". Links are not resolved, so
// one directory reached by two paths has two keys; forget_index covers that case by directory
// identity.
std::string segment_cache_key(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) abs = dir;
    std::string key = abs.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// <index>/segments/<segment> -> <index>.
fs::path index_dir_of(const fs::path& segment_dir) {
    const fs::path index = segment_dir.parent_path().parent_path();
    return index.empty() ? fs::path(".") : index;
}

// The separator test keeps siblings apart: "/x/idx2/s" begins with "/x/idx" but is not below it. A
// parent of "/" already ends in its separator. A key equal to the parent is not below it.
bool lies_below(const std::string& key, const std::string& parent) {
    return key.size() > parent.size() && key.compare(0, parent.size(), parent) == 0 &&
           (parent.back() == '/' || key[parent.size()] == '/');
}

}  // namespace

struct SegmentCache::State {
    struct Entry {
        SegmentIdentity identity;
        std::optional<FileIdentity> index_dir;  // the directory holding segments/
        std::shared_ptr<const Segment> segment;
        uint64_t bytes = 0;
        std::list<std::string>::iterator recency;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    // Segment directories whose files, with these identities, were verified.
    std::unordered_map<std::string, SegmentIdentity> verified;
    std::list<std::string> recency;  // most recently used first
    size_t max_segments = 0;
    uint64_t max_bytes = 0;
    uint64_t bytes = 0;

    // The caller holds the mutex. The entry owns the iterator to its recency node, so the node is
    // removed while the entry still exists.
    void erase(std::unordered_map<std::string, Entry>::iterator it) {
        bytes -= it->second.bytes;
        recency.erase(it->second.recency);
        entries.erase(it);
    }
    // Drops from the back until both bounds hold: with max_bytes 100, an older entry of 60 and a
    // newer one of 50 total 110, so the 60 goes and the 50 stays. Relies on each key in recency
    // having an entry, and on the caller holding the mutex.
    void trim() {
        while (!entries.empty() && (entries.size() > max_segments || bytes > max_bytes))
            erase(entries.find(recency.back()));
    }
};

SegmentCache::SegmentCache(size_t max_segments, uint64_t max_bytes)
    : state_(std::make_unique<State>()) {
    state_->max_segments = max_segments;
    state_->max_bytes = max_bytes;
}

SegmentCache::~SegmentCache() = default;

// The instance is never deleted, so it can still be used while other statics are destroyed at
// exit.
SegmentCache& SegmentCache::shared() {
    static SegmentCache* cache = new SegmentCache(kSharedCacheSegments, kSharedCacheBytes);
    return *cache;
}

void SegmentCache::set_limits(size_t max_segments, uint64_t max_bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.max_segments = max_segments;
    s.max_bytes = max_bytes;
    s.trim();
}

Result<std::shared_ptr<const Segment>> SegmentCache::open(const fs::path& dir) {
    State& s = *state_;
    const std::string key = segment_cache_key(dir);
    const std::optional<SegmentIdentity> before = segment_identity(dir);
    SegmentCheck check = SegmentCheck::Full;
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
        if (auto v = s.verified.find(key); v != s.verified.end() && v->second == *before)
            check = SegmentCheck::Structure;
    }
    VEMRIX_TRY(Segment opened, Segment::open(dir, check));
    auto segment = std::make_shared<const Segment>(std::move(opened));
    // Cache only what was stable while it was read: a segment whose files
    // changed meanwhile is served this once and opened again next time.
    const std::optional<SegmentIdentity> after = segment_identity(dir);
    const uint64_t bytes = segment->resident_bytes();
    if (before && after && *before == *after) {
        const std::optional<FileIdentity> index_dir = index_identity(index_dir_of(dir));
        std::lock_guard lock(s.mutex);
        // A plain bound: the identities are small, and forgetting them costs
        // only a second full read.
        if (s.verified.size() >= kVerifiedIdentities) s.verified.clear();
        // Holds after a Structure check too, since that was chosen only because these same
        // identities were already on record.
        s.verified.insert_or_assign(key, *after);
        auto it = s.entries.find(key);
        // Another thread may have cached this key while the lock was not held; removing its entry
        // through erase keeps the bytes from being counted twice.
        if (it != s.entries.end()) s.erase(it);
        // A segment that passes this test survives the trim below: it sits at the front of recency
        // and fits both bounds when alone.
        if (s.max_segments > 0 && bytes <= s.max_bytes) {
            s.recency.push_front(key);
            s.entries.emplace(key,
                              State::Entry{*after, index_dir, segment, bytes, s.recency.begin()});
            s.bytes += bytes;
            s.trim();
        }
    }
    return segment;
}

// The kept keys are sorted so that each entry can be looked up by binary search. Verified records
// stay, as they count only while the identities still match.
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
    std::erase_if(s.verified, [&](const auto& v) { return lies_below(v.first, parent); });
}

// The verified record goes as well, so the next open of this path reads the files whole.
void SegmentCache::forget(const fs::path& dir) {
    State& s = *state_;
    const std::string key = segment_cache_key(dir);
    std::lock_guard lock(s.mutex);
    s.verified.erase(key);
    if (auto it = s.entries.find(key); it != s.entries.end()) s.erase(it);
}

std::optional<FileIdentity> SegmentCache::index_identity(const fs::path& index_dir) {
    return file_identity_of(index_dir);
}

void SegmentCache::forget_index(const fs::path& index_dir,
                                const std::optional<FileIdentity>& identity) {
    forget_below(index_dir);
    // Without an identity only the path can be matched; with one, the loop below also finds
    // entries cached under another path to the same directory.
    if (!identity) return;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        auto next = std::next(it);
        if (it->second.index_dir && it->second.index_dir->same_file(*identity)) s.erase(it);
        it = next;
    }
}

uint64_t SegmentCache::bytes() const {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.bytes;
}

size_t SegmentCache::size() const {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

// Verified identities are forgotten too, so segments opened afterwards get a full check again.
void SegmentCache::clear() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.entries.clear();
    s.recency.clear();
    s.verified.clear();
    s.bytes = 0;
}

}  // namespace vemrix
