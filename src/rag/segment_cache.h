// Opened segments kept between index openings. A segment is reused only while
// its directory and every one of its files still have the identity they had
// when it was opened (device, inode, size, modification and change times);
// anything else is opened afresh, so a reader always sees the files as they
// are on disk. Safe to use from several threads.
//
// Bounds: at most `max_segments` segments and at most `max_bytes` bytes in
// all, counting for each segment its keyword tables, text offsets, metadata
// text and the whole mapping of its vectors (Segment::resident_bytes). The
// least recently used segments are dropped first; a segment larger than the
// whole budget is served but not kept. The process-wide cache (shared()) keeps
// at most kSharedCacheSegments segments and kSharedCacheBytes bytes (256
// segments, 256 MiB): an index within that is searched without reopening its
// segments, a larger one has its least recently used segments opened again.
//
// A segment is verified (every file read whole against its checksums) when
// its files are first seen; the cache remembers the identities of files it
// verified, beyond its budget, so a segment dropped for room and opened again
// is not read whole a second time.
//
// Segments leave the cache as soon as the cache learns that their files are
// gone or changed: when an index is opened, its segments no longer listed are
// dropped; deleting or replacing an index (forget_below, forget_index) and a
// merge (forget) drop its segments at once, so no mapping of deleted files
// stays behind once the readers using them are released. Each cached segment
// remembers the identity of its index directory for forget_index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "engine/base/result.h"
#include "engine/files/file_identity.h"
#include "rag/segment.h"

namespace vemrix {

inline constexpr size_t kSharedCacheSegments = 256;
inline constexpr uint64_t kSharedCacheBytes = uint64_t{256} << 20;

class SegmentCache {
  public:
    explicit SegmentCache(size_t max_segments, uint64_t max_bytes = UINT64_MAX);
    SegmentCache(const SegmentCache&) = delete;
    SegmentCache& operator=(const SegmentCache&) = delete;
    ~SegmentCache();

    // The process-wide cache used by searches.
    static SegmentCache& shared();

    // The segment in `dir`: the cached one when its files are unchanged,
    // else a fresh Segment::open (cached when it succeeds).
    Result<std::shared_ptr<const Segment>> open(const std::filesystem::path& dir);

    // Drops every cached segment below `segments_dir` whose directory is not
    // in `keep` (segments that were removed from an index).
    void retain_only(const std::filesystem::path& segments_dir,
                     std::span<const std::filesystem::path> keep);
    // Drops every cached segment below `index_dir`.
    void forget_below(const std::filesystem::path& index_dir);
    // Drops the cached segment of `dir`.
    void forget(const std::filesystem::path& dir);
    // What forget_index recognises an index directory by; taken before the
    // directory is removed.
    static std::optional<FileIdentity> index_identity(const std::filesystem::path& index_dir);
    // After the index directory `index_dir` (whose identity was `identity`
    // before) was removed or replaced: drops its segments, whatever path
    // its searches named it by (a link, a relative path).
    void forget_index(const std::filesystem::path& index_dir,
                      const std::optional<FileIdentity>& identity);

    size_t size() const;
    // The bytes the cached segments account for.
    uint64_t bytes() const;
    void clear();
    void set_limits(size_t max_segments, uint64_t max_bytes);

  private:
    struct State;

    std::unique_ptr<State> state_;
};

}  // namespace vemrix
