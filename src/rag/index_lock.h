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
//
// On a file system that keeps no file locks (flock fails with ENOLCK or
// "not supported", as on some network and user-space file systems) writers
// are never let through unguarded: the writer creates the lock file
// "write.lock" in the index directory exclusively, naming its system and
// process, and removes it when it lets go. Writers on the same system wait
// for each other (through a flock on a file of the local temporary directory
// that names the index), and a lock file whose writer ran on this system and
// is gone (killed, crashed) is taken over. A lock file of a writer that
// cannot be seen from here (another system, another process namespace, an
// unreadable file) cannot be proven stale: the lock is refused at once, with
// an error naming the directory and the file to remove once that writer is
// no more.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "engine/base/result.h"

namespace vemrix {

// The lock file of a writer on a file system without file locks.
inline constexpr const char* kWriteLockFile = "write.lock";

// Why a lock could not be had, kept as the detail of the error.
enum class IndexLockFailure {
    Missing,    // no directory at the path (Missing::Fail)
    Cancelled,  // the cancel check answered true while waiting
    Failed,     // the system refused, or another system's writer holds the lock file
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
    // Whether the lock is held through the lock file (no file locks there).
    bool through_lock_file() const { return !record_.empty(); }
    // Lets go of the lock (also done by the destructor).
    void release();

  private:
    int fd_ = -1;
    // The locked directory, for the check against a second lock of one thread.
    unsigned long long dev_ = 0, ino_ = 0;
    // Without file locks: the local lock that orders this system's writers
    // (-1 when none could be had) and the record written to the lock file.
    int local_fd_ = -1;
    std::string record_;
};

// The flock(2) the lock calls on index directories, replaceable for tests (a
// stand-in that fails with ENOLCK plays a file system that keeps no locks).
// Returns the one it replaces; nullptr restores flock(2).
using IndexLockFlock = int (*)(int fd, int operation);
IndexLockFlock set_index_lock_flock(IndexLockFlock flock_call);

}  // namespace vemrix
