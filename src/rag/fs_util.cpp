/*
 * Writes files through POSIX descriptors and reports failed system calls as errors built from the
 * path and errno. One retrying write loop serves both the one-shot writers and the buffered
 * writer. Atomic replacement builds on the synced write, a rename and a directory sync, in that
 * order. The buffered writer owns its descriptor, and a descriptor of -1 marks it as closed or
 * moved from.
 */
#include "rag/fs_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rag/checksum.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

// write() may take fewer bytes than asked, so the loop advances by what was accepted: of 10 bytes
// with 4 taken, the next call offers the remaining 6. A call interrupted by a signal is simply
// repeated.
Status write_fd_all(int fd, const char* data, size_t n, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fs_error("failed to write", path, errno);
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

}  // namespace

Result<uint64_t> file_size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fs_error("failed to stat", path, errno);
    return static_cast<uint64_t>(st.st_size);
}

Status write_file_synced(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fs_error("failed to create", path, errno);
    Status st = write_fd_all(fd, bytes.data(), bytes.size(), path);
    if (st.ok() && ::fsync(fd) != 0) st = fs_error("failed to sync", path, errno);
    // The descriptor is closed on failure too, and an earlier write or sync error takes precedence
    // over a close error.
    if (::close(fd) != 0 && st.ok()) st = fs_error("failed to close", path, errno);
    return st;
}

Status sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fs_error("failed to open directory", dir, errno);
    Status st;
    // EINVAL is how a file system says it cannot sync a directory, so it is not treated as a
    // failure.
    if (::fsync(fd) != 0 && errno != EINVAL) st = fs_error("failed to sync directory", dir, errno);
    ::close(fd);
    return st;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    // The temporary file sits beside the target because rename cannot cross file systems.
    fs::path tmp = path;
    tmp += ".tmp";
    VEMRIX_TRY_STATUS(write_file_synced(tmp, bytes));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return fs_error("failed to rename into", path, e);
    }
    // A bare file name has no parent path, so the current directory is synced. If this sync fails,
    // the error is returned although the new content is already in place.
    fs::path dir = path.parent_path();
    return sync_directory(dir.empty() ? fs::path(".") : dir);
}

// Errors are dropped here; a caller that must know whether the last bytes were written has to call
// close() itself.
BufferedFileWriter::~BufferedFileWriter() { (void)close(false); }

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      used_(o.used_),
      crc_(o.crc_),
      written_(o.written_) {
    // The source gives up the descriptor, so its destructor cannot close it a second time.
    o.fd_ = -1;
    o.used_ = 0;
}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& o) noexcept {
    if (this != &o) {
        (void)close(false);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        buf_ = std::move(o.buf_);
        used_ = o.used_;
        crc_ = o.crc_;
        written_ = o.written_;
        o.fd_ = -1;
        o.used_ = 0;
    }
    return *this;
}

Result<BufferedFileWriter> BufferedFileWriter::create(const fs::path& path, size_t capacity) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fs_error("failed to create", path, errno);
    BufferedFileWriter w;
    w.fd_ = fd;
    w.path_ = path;
    w.buf_.resize(capacity == 0 ? 1 : capacity);
    return w;
}

Status BufferedFileWriter::write_all(const char* data, size_t n) {
    return write_fd_all(fd_, data, n, path_);
}

Status BufferedFileWriter::write(const void* data, size_t n) {
    if (fd_ < 0) return make_error("write to a closed file: {}", path_.string());
    // Keeps a null pointer with zero length away from memcpy.
    if (n == 0) return {};
    const char* p = static_cast<const char*>(data);
    crc_ = crc32c_extend(crc_, p, n);
    written_ += n;
    // With capacity 8 and 6 bytes held, 2 more fit exactly and stay buffered; 3 more flush the 6
    // and then start the buffer anew, while 8 or more go straight to the file after the flush.
    if (used_ + n <= buf_.size()) {
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        return {};
    }
    VEMRIX_TRY_STATUS(flush());
    if (n >= buf_.size()) return write_all(p, n);
    std::memcpy(buf_.data(), p, n);
    used_ = n;
    return {};
}

Status BufferedFileWriter::flush() {
    if (fd_ < 0 || used_ == 0) return {};
    size_t n = used_;
    // Cleared before writing, so that after a failed write close() does not send the same bytes
    // again.
    used_ = 0;
    return write_all(buf_.data(), n);
}

Status BufferedFileWriter::close(bool sync) {
    if (fd_ < 0) return {};
    Status st = flush();
    if (st.ok() && sync && ::fsync(fd_) != 0) st = fs_error("failed to sync", path_, errno);
    if (::close(fd_) != 0 && st.ok()) st = fs_error("failed to close", path_, errno);
    // Set even after an error, which makes a repeated close harmless.
    fd_ = -1;
    return st;
}

}  // namespace vemrix
