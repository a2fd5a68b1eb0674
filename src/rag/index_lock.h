// The lock that lets one writer at a time change an index directory: an
// exclusive flock(2) on the index directory itself, taken before a writer
// reads anything of the index and held until it has committed or is
// released. Writers in other threads (each lock opens the directory afresh,
// so threads exclude each other as processes do) and in other processes wait
// for it; the kernel drops it when its holder exits or is killed. Searches
// and index information take no lock.
//
// A thread that already holds the lock of a directory and asks for it again
// would wait for itself: it gets an error instead.
//
// A directory removed or replaced while a writer waited is noticed once the
// lock is held (the locked directory is no longer the one at the path): the
// writer then locks what is at the path now, or reports it missing.
#pragma once

#include <filesystem>
#include <functional>

#include "engine/base/result.h"

namespace vemrix {

// Why a lock could not be had, kept as the detail of the error.
enum class IndexLockFailure {
    Missing,    // no directory at the path (Missing::Fail)
    Cancelled,  // the cancel check answered true while waiting
    Failed,     // the system refused (message in the error)
};

class IndexWriteLock {
  public:
    // What to do when there is no directory at the path.
    enum class WhenMissing { Fail, Create };

    IndexWriteLock() = default;
    ~IndexWriteLock();
    IndexWriteLock(IndexWriteLock&& other) noexcept;
    IndexWriteLock& operator=(IndexWriteLock&& other) noexcept;
    IndexWriteLock(const IndexWriteLock&) = delete;
    IndexWriteLock& operator=(const IndexWriteLock&) = delete;

    // Waits for the lock on the directory at `index_dir` (links followed).
    // With Create, a missing directory is made first (with its parents).
    // `cancelled`, when given, is asked every few milliseconds while another
    // writer holds the lock; without it the wait blocks until the lock is free.
    static Result<IndexWriteLock> acquire(const std::filesystem::path& index_dir,
                                          WhenMissing missing,
                                          const std::function<bool()>& cancelled = {});

    bool held() const { return fd_ >= 0; }
    // Lets go of the lock (also done by the destructor).
    void release();

  private:
    int fd_ = -1;
    // The locked directory, for the check against a second lock of one thread.
    unsigned long long dev_ = 0, ino_ = 0;
};

}  // namespace vemrix
