#include "rag/index_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/base/log.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexLockLogTarget = "vemrix_rag::index_writer";

Error lock_error(IndexLockFailure kind, std::string message) {
    return Error(std::move(message)).with_detail(kind);
}

// "failed to ACTION DIR: the system's reason" for the error number `err`.
Error system_failure(const char* action, const fs::path& dir, int err) {
    return lock_error(IndexLockFailure::Failed,
                      fmt::format("failed to {} {}: {}", action, dir.string(), std::strerror(err)));
}

// The directories locked in this process, with the thread that took each lock.
struct HeldLocks {
    std::mutex mutex;
    std::map<std::pair<unsigned long long, unsigned long long>, std::thread::id> owners;
};

HeldLocks& held_locks() {
    static HeldLocks* locks = new HeldLocks();
    return *locks;
}

bool held_by_this_thread(const struct stat& st) {
    HeldLocks& h = held_locks();
    std::lock_guard guard(h.mutex);
    const auto it = h.owners.find({st.st_dev, st.st_ino});
    return it != h.owners.end() && it->second == std::this_thread::get_id();
}

// A file system that keeps no locks (some network and user-space ones)
// answers with one of these: the index is still written, unguarded.
bool locks_unsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL;
}

// Takes the lock on `fd`, waiting as the caller asked.
Status lock_exclusive(int fd, const fs::path& dir, const std::function<bool()>& cancelled) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (locks_unsupported(errno)) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            VEMRIX_WARN(kIndexLockLogTarget,
                        "The file system of {} keeps no file locks: writers of one index there "
                        "are not kept from writing at the same time",
                        dir.string());
        return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return system_failure("lock", dir, errno);
    if (!cancelled) {
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return system_failure("lock", dir, errno);
        return {};
    }
    // Polled, so that a cancelled run stops waiting: short steps first, as
    // most writes of another writer are short.
    auto pause = std::chrono::microseconds(200);
    while (true) {
        if (cancelled())
            return lock_error(IndexLockFailure::Cancelled,
                              fmt::format("cancelled while waiting for {}", dir.string()));
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno != EWOULDBLOCK && errno != EINTR) return system_failure("lock", dir, errno);
    }
}

}  // namespace

IndexWriteLock::~IndexWriteLock() { release(); }

IndexWriteLock::IndexWriteLock(IndexWriteLock&& o) noexcept
    : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_) {
    o.fd_ = -1;
}

IndexWriteLock& IndexWriteLock::operator=(IndexWriteLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        dev_ = o.dev_;
        ino_ = o.ino_;
        o.fd_ = -1;
    }
    return *this;
}

void IndexWriteLock::release() {
    if (fd_ < 0) return;
    {
        HeldLocks& h = held_locks();
        std::lock_guard guard(h.mutex);
        h.owners.erase({dev_, ino_});
    }
    ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
}

Result<IndexWriteLock> IndexWriteLock::acquire(const fs::path& index_dir, WhenMissing missing,
                                               const std::function<bool()>& cancelled) {
    while (true) {
        if (missing == WhenMissing::Create) {
            std::error_code ec;
            fs::create_directories(index_dir, ec);
            if (ec)
                return lock_error(
                    IndexLockFailure::Failed,
                    fmt::format("failed to create {}: {}", index_dir.string(), ec.message()));
        }
        const int fd = ::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT && missing == WhenMissing::Fail)
                return lock_error(IndexLockFailure::Missing,
                                  fmt::format("no index directory at {}", index_dir.string()));
            if (err == ENOENT) continue;  // removed between creation and opening
            return system_failure("open", index_dir, err);
        }
        struct stat held {
        }, now{};
        if (::fstat(fd, &held) != 0) {
            const int err = errno;
            ::close(fd);
            return system_failure("stat", index_dir, err);
        }
        if (held_by_this_thread(held)) {
            ::close(fd);
            return lock_error(IndexLockFailure::Failed,
                              fmt::format("{} is being written by this thread already (a second "
                                          "writer would wait for the first one forever)",
                                          index_dir.string()));
        }
        if (Status locked = lock_exclusive(fd, index_dir, cancelled); !locked.ok()) {
            ::close(fd);
            return std::move(locked).error();
        }
        // The directory may have been removed or replaced while we waited.
        if (::stat(index_dir.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino && ::fstat(fd, &held) == 0 && held.st_nlink > 0) {
            IndexWriteLock lock;
            lock.fd_ = fd;
            lock.dev_ = held.st_dev;
            lock.ino_ = held.st_ino;
            HeldLocks& h = held_locks();
            std::lock_guard guard(h.mutex);
            h.owners[{lock.dev_, lock.ino_}] = std::this_thread::get_id();
            return lock;
        }
        ::close(fd);
        if (cancelled && cancelled())
            return lock_error(IndexLockFailure::Cancelled,
                              fmt::format("cancelled while waiting for {}", index_dir.string()));
    }
}

}  // namespace vemrix
