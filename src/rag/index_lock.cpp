#include "rag/index_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "engine/base/log.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexLockLogTarget = "vemrix_rag::index_writer";

std::atomic<IndexLockFlock> index_lock_flock_call{nullptr};

int index_dir_flock(int fd, int operation) {
    const IndexLockFlock f = index_lock_flock_call.load();
    return f != nullptr ? f(fd, operation) : ::flock(fd, operation);
}

Error lock_error(IndexLockFailure kind, std::string message) {
    return Error(std::move(message)).with_detail(kind);
}

// "failed to ACTION DIR: the system's reason" for the error number `err`.
Error system_failure(const char* action, const fs::path& dir, int err) {
    return lock_error(IndexLockFailure::Failed,
                      fmt::format("failed to {} {}: {}", action, dir.string(), std::strerror(err)));
}

Error cancelled_waiting(const fs::path& dir) {
    return lock_error(IndexLockFailure::Cancelled,
                      fmt::format("cancelled while waiting for {}", dir.string()));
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

// What a file system that keeps no locks (some network and user-space ones)
// answers.
bool locks_unsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL;
}

// Polled waits: short steps first, as most writes of another writer are short.
class LockPause {
  public:
    void wait() {
        std::this_thread::sleep_for(pause_);
        pause_ = std::min<std::chrono::microseconds>(pause_ * 2, std::chrono::milliseconds(10));
    }

  private:
    std::chrono::microseconds pause_{200};
};

enum class Locked { Yes, Unsupported };

// Takes an exclusive `flock_call` lock on `fd`, waiting as the caller asked;
// `what` names the locked file in errors.
Result<Locked> lock_exclusive(int fd, const fs::path& what, const std::function<bool()>& cancelled,
                              int (*flock_call)(int, int)) {
    if (flock_call(fd, LOCK_EX | LOCK_NB) == 0) return Locked::Yes;
    if (locks_unsupported(errno)) return Locked::Unsupported;
    if (errno != EWOULDBLOCK && errno != EINTR) return system_failure("lock", what, errno);
    if (!cancelled) {
        while (flock_call(fd, LOCK_EX) != 0)
            if (errno != EINTR) return system_failure("lock", what, errno);
        return Locked::Yes;
    }
    // Polled, so that a cancelled run stops waiting.
    LockPause pause;
    while (true) {
        if (cancelled()) return cancelled_waiting(what);
        pause.wait();
        if (flock_call(fd, LOCK_EX | LOCK_NB) == 0) return Locked::Yes;
        if (errno != EWOULDBLOCK && errno != EINTR) return system_failure("lock", what, errno);
    }
}

// ---- the lock file, for file systems without file locks ---------------------

// A writer as its lock file records it. Its end can be seen only from the
// same system: the same host name, the same boot of the kernel and the same
// process namespace, where the process number with its start time names one
// process.
struct LockHolder {
    std::string host;
    std::string boot;
    std::string pidns;
    long pid = 0;
    unsigned long long start = 0;  // clock ticks after boot
    std::string nonce;             // tells two holds of one process apart
};

std::string lock_file_line(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The start time of process `pid` (field 22 of /proc/PID/stat), if readable.
std::optional<unsigned long long> process_start_time(long pid) {
    const std::string stat = lock_file_line(fmt::format("/proc/{}/stat", pid));
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    // After the command: fields 3 (state) to 22 (start time).
    size_t at = paren + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        const size_t end = stat.find(' ', at);
        if (field == 22) {
            const std::string v = stat.substr(at, end == std::string::npos ? end : end - at);
            if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            return std::stoull(v);
        }
        if (end == std::string::npos) return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

LockHolder this_process_holder() {
    static const LockHolder base = [] {
        LockHolder h;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) h.host = host;
        h.boot = lock_file_line("/proc/sys/kernel/random/boot_id");
        char ns[128] = {};
        const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
        if (n > 0) h.pidns.assign(ns, static_cast<size_t>(n));
        return h;
    }();
    LockHolder h = base;
    h.pid = static_cast<long>(::getpid());  // after a fork too
    h.start = process_start_time(h.pid).value_or(0);
    static std::atomic<unsigned long long> counter{0};
    std::random_device rd;
    h.nonce = fmt::format("{:08x}{:08x}-{}", rd(), rd(), ++counter);
    return h;
}

// Text without line breaks, so that every record stays one line a field.
std::string lock_field(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string lock_record(const LockHolder& h) {
    return fmt::format(
        "vemrix index write lock\nhost {}\nboot {}\npidns {}\npid {}\nstart {}\nnonce {}\n",
        lock_field(h.host), lock_field(h.boot), lock_field(h.pidns), h.pid, h.start,
        lock_field(h.nonce));
}

std::optional<LockHolder> parse_lock_record(std::string_view text) {
    LockHolder h;
    std::map<std::string, std::string, std::less<>> fields;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != "vemrix index write lock") return std::nullopt;
            first = false;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        fields.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    for (const char* key : {"host", "boot", "pidns", "pid", "start", "nonce"})
        if (!fields.count(key)) return std::nullopt;
    auto number = [](const std::string& s) -> std::optional<unsigned long long> {
        if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(s);
    };
    const auto pid = number(fields["pid"]);
    const auto start = number(fields["start"]);
    if (!pid || !start || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    h.host = fields["host"];
    h.boot = fields["boot"];
    h.pidns = fields["pidns"];
    h.pid = static_cast<long>(*pid);
    h.start = *start;
    h.nonce = fields["nonce"];
    return h;
}

enum class HolderState { Alive, Gone, Unseen };

HolderState holder_state(const LockHolder& h, const LockHolder& self) {
    if (self.host.empty() || self.boot.empty() || self.pidns.empty() || h.host != self.host ||
        h.boot != self.boot || h.pidns != self.pidns)
        return HolderState::Unseen;
    if (::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH) return HolderState::Gone;
    // A process of that number is there: the holder, unless it has ended
    // and waits to be reaped, or the number was given to a process started
    // later.
    const std::string stat = lock_file_line(fmt::format("/proc/{}/stat", h.pid));
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() &&
        (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'))
        return HolderState::Gone;
    const auto start = process_start_time(h.pid);
    if (start && h.start != 0 && *start != h.start) return HolderState::Gone;
    return HolderState::Alive;
}

// The lock file's text, read without waiting; none when it is not there.
// Anything that is not a small regular file reads as "" (a holder unseen).
std::optional<std::string> read_lock_file(int dir_fd) {
    const int fd =
        ::openat(dir_fd, kWriteLockFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional<std::string>("");
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

// The lock of this system's writers of the directory `st` on a file system
// without locks: a flock on a file of the local temporary directory named by
// the directory's device and inode. -1 (and no error) when no such file can
// be had: writers then still exclude each other through the lock file, but
// a stale one is not taken over.
Result<int> lock_local_order(const struct stat& st, const fs::path& index_dir,
                             const std::function<bool()>& cancelled) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return -1;
    const fs::path dir = base / fmt::format("vemrix-index-locks-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::getuid())
        return -1;
    const fs::path file = dir / fmt::format("{:x}-{:x}.lock", static_cast<unsigned long long>(st.st_dev),
                                            static_cast<unsigned long long>(st.st_ino));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    auto locked = lock_exclusive(fd, index_dir, cancelled, ::flock);
    if (!locked.ok() || *locked != Locked::Yes) {
        ::close(fd);
        if (!locked.ok()) return std::move(locked).error();
        return -1;
    }
    return fd;
}

// Writes all of `text` to `fd` and syncs it.
bool write_all_synced(int fd, const std::string& text) {
    size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

Error lock_file_refused(const fs::path& index_dir, const std::optional<LockHolder>& holder) {
    const fs::path file = index_dir / kWriteLockFile;
    if (!holder)
        return lock_error(IndexLockFailure::Failed,
                          fmt::format("failed to lock {}: its file system keeps no file locks, and "
                                      "the lock file {} does not name the writer holding it; "
                                      "remove that file once no writer of this index runs",
                                      index_dir.string(), file.string()));
    return lock_error(
        IndexLockFailure::Failed,
        fmt::format("failed to lock {}: its file system keeps no file locks, and the lock file {} "
                    "is held by process {} on host {}, which cannot be seen from here; remove "
                    "that file once no writer of this index runs there",
                    index_dir.string(), file.string(), holder->pid, holder->host));
}

struct LockFileHold {
    int local_fd = -1;
    std::string record;
};

// Takes the lock file in the directory `dir_fd` (at `index_dir`), waiting
// for a holder on this system and taking over a stale one. None when the
// directory was removed meanwhile.
Result<std::optional<LockFileHold>> take_lock_file(int dir_fd, const struct stat& st,
                                                   const fs::path& index_dir,
                                                   const std::function<bool()>& cancelled) {
    VEMRIX_TRY(int local_fd, lock_local_order(st, index_dir, cancelled));
    auto give_up = [&](Error e) -> Result<std::optional<LockFileHold>> {
        if (local_fd >= 0) ::close(local_fd);
        return e;
    };
    const LockHolder self = this_process_holder();
    const std::string record = lock_record(self);
    LockPause pause;
    while (true) {
        const int fd = ::openat(dir_fd, kWriteLockFile,
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const bool written = write_all_synced(fd, record);
            const int err = errno;
            ::close(fd);
            if (!written) {
                ::unlinkat(dir_fd, kWriteLockFile, 0);
                return give_up(system_failure("write the lock file of", index_dir, err));
            }
            return std::optional<LockFileHold>(LockFileHold{local_fd, record});
        }
        if (errno == ENOENT) {  // the directory itself is gone
            if (local_fd >= 0) ::close(local_fd);
            return std::optional<LockFileHold>();
        }
        if (errno != EEXIST) return give_up(system_failure("create the lock file of", index_dir, errno));
        const std::optional<std::string> text = read_lock_file(dir_fd);
        if (!text) continue;  // let go of meanwhile
        const std::optional<LockHolder> holder = parse_lock_record(*text);
        const HolderState state = holder ? holder_state(*holder, self) : HolderState::Unseen;
        if (state == HolderState::Unseen) return give_up(lock_file_refused(index_dir, holder));
        if (state == HolderState::Gone) {
            // Only this system's writers take a stale lock over, one at a
            // time (the local lock orders them): the file is still the one
            // judged stale when it is removed.
            if (local_fd < 0)
                return give_up(lock_error(
                    IndexLockFailure::Failed,
                    fmt::format("failed to lock {}: its file system keeps no file locks, and the "
                                "lock file {} was left by process {}, which is gone, but no local "
                                "lock orders this system's writers to take it over; remove that "
                                "file once no writer of this index runs",
                                index_dir.string(), (index_dir / kWriteLockFile).string(),
                                holder->pid)));
            if (read_lock_file(dir_fd) == text) {
                VEMRIX_WARN(kIndexLockLogTarget,
                            "Taking over the write lock of {}: its writer (process {}) is gone",
                            index_dir.string(), holder->pid);
                ::unlinkat(dir_fd, kWriteLockFile, 0);
            }
            continue;
        }
        if (cancelled && cancelled()) return give_up(cancelled_waiting(index_dir));
        pause.wait();
    }
}

}  // namespace

IndexLockFlock set_index_lock_flock(IndexLockFlock flock_call) {
    return index_lock_flock_call.exchange(flock_call);
}

IndexWriteLock::~IndexWriteLock() { release(); }

IndexWriteLock::IndexWriteLock(IndexWriteLock&& o) noexcept
    : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_), local_fd_(o.local_fd_), record_(std::move(o.record_)) {
    o.fd_ = -1;
    o.local_fd_ = -1;
    o.record_.clear();
}

IndexWriteLock& IndexWriteLock::operator=(IndexWriteLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        dev_ = o.dev_;
        ino_ = o.ino_;
        local_fd_ = o.local_fd_;
        record_ = std::move(o.record_);
        o.fd_ = -1;
        o.local_fd_ = -1;
        o.record_.clear();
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
    // The lock file goes first, while this system's next writer still waits
    // for the local lock; only this writer's own file is removed.
    if (!record_.empty() && read_lock_file(fd_) == record_) ::unlinkat(fd_, kWriteLockFile, 0);
    record_.clear();
    ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
    if (local_fd_ >= 0) ::close(local_fd_);
    local_fd_ = -1;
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
        IndexWriteLock lock;
        lock.fd_ = fd;  // closed by the lock from here on
        auto locked = lock_exclusive(fd, index_dir, cancelled, index_dir_flock);
        if (!locked.ok()) return std::move(locked).error();
        if (*locked == Locked::Unsupported) {
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                VEMRIX_INFO(kIndexLockLogTarget,
                            "The file system of {} keeps no file locks: its writers take turns "
                            "through the lock file {}",
                            index_dir.string(), kWriteLockFile);
            auto hold = take_lock_file(fd, held, index_dir, cancelled);
            if (!hold.ok()) return std::move(hold).error();
            if (!*hold) continue;  // the directory went away: look again
            lock.local_fd_ = (*hold)->local_fd;
            lock.record_ = std::move((*hold)->record);
        }
        // The directory may have been removed or replaced while we waited.
        if (::stat(index_dir.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino && ::fstat(fd, &held) == 0 && held.st_nlink > 0) {
            lock.dev_ = held.st_dev;
            lock.ino_ = held.st_ino;
            HeldLocks& h = held_locks();
            std::lock_guard guard(h.mutex);
            h.owners[{lock.dev_, lock.ino_}] = std::this_thread::get_id();
            return lock;
        }
        lock.release();
        if (cancelled && cancelled()) return cancelled_waiting(index_dir);
    }
}

}  // namespace vemrix
