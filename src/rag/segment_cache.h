// Opened segments kept between index openings. A segment is reused only while
// its directory and every one of its files still have the identity they had
// when it was opened (device, inode, size, modification and change times);
// anything else is opened afresh, so a reader always sees the files as they
// are on disk. Process-wide, bounded, safe to use from several threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "engine/base/result.h"
#include "rag/segment.h"

namespace vemrix {

class SegmentCache {
  public:
    explicit SegmentCache(size_t capacity);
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

    size_t size() const;
    void clear();

  private:
    struct State;

    size_t capacity_;
    std::unique_ptr<State> state_;
};

}  // namespace vemrix
