/*
 * Opens regular files and reads or maps them whole. Every open goes through one helper that
 * refuses other kinds of file. Reading and mapping both build on OpenedFile, whose destructor
 * closes the descriptor on success and error returns alike. The two owning classes empty the
 * source when moved, so a descriptor or mapping is released once.
 */
#include "engine/files/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemrix {

namespace fs = std::filesystem;

Error fs_error(std::string_view what, const fs::path& path, int errnum) {
    return make_error("{} {}: {}", what, path.string(), std::strerror(errnum));
}

FileMapping::~FileMapping() {
    if (base_ != nullptr) ::munmap(base_, size_);
}

FileMapping::FileMapping(FileMapping&& o) noexcept : base_(o.base_), size_(o.size_) {
    o.base_ = nullptr;
    o.size_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& o) noexcept {
    // Without this check a self-move would unmap the region and leave the object empty.
    if (this != &o) {
        if (base_ != nullptr) ::munmap(base_, size_);
        base_ = o.base_;
        size_ = o.size_;
        o.base_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The -1 keeps the source's destructor from closing the descriptor now owned here; the source's
// size_ keeps its old value.
OpenedFile::OpenedFile(OpenedFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        size_ = o.size_;
        o.fd_ = -1;
    }
    return *this;
}

namespace {

// Opens a regular file read-only without blocking on a FIFO. Returns the
// descriptor, or -1 with `err` set to the failing call's errno (0 when the name
// is there but is not a regular file); `size` gets the file's size.
int open_regular(const fs::path& path, int& err, uint64_t& size) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // errno is saved before close, which may overwrite it.
        err = stated ? 0 : errno;
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was wanted only for the open itself. Failing to clear it is ignored, and
    // the descriptor is still returned.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace

Result<int> open_regular_file(const fs::path& path) {
    int err = 0;
    uint64_t size = 0;
    const int fd = open_regular(path, err, size);
    if (fd >= 0) return fd;
    // err is still 0 only when the open and fstat worked but the file was of another kind.
    if (err == 0) return Error("not a regular file");
    return os_error(err);
}

Result<OpenedFile> OpenedFile::open(const fs::path& path) {
    int err = 0;
    OpenedFile f;
    f.fd_ = open_regular(path, err, f.size_);
    if (f.fd_ >= 0) return f;
    if (err == 0) return make_error("not a regular file: {}", path.string());
    return fs_error("failed to open", path, err);
}

Result<std::string> read_file_bytes(const fs::path& path, uint64_t max_bytes) {
    VEMRIX_TRY(OpenedFile f, OpenedFile::open(path));
    if (f.size() > max_bytes)
        return make_error("file too large: {} ({} bytes, limit {})", path.string(), f.size(),
                          max_bytes);
    std::string out(static_cast<size_t>(f.size()), '\0');
    size_t got = 0;
    // One read may return fewer bytes than asked, so the loop continues from got. Bytes added to
    // the file after it was opened are not read, since the buffer keeps the size seen then.
    while (got < out.size()) {
        ssize_t r = ::read(f.fd(), out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fs_error("failed to read", path, errno);
        }
        if (r == 0) break;  // the file shrank while being read
        got += static_cast<size_t>(r);
    }
    // Cuts the zero-filled tail after an early end: 7 bytes read of 10 expected return 7.
    out.resize(got);
    return out;
}

Result<FileMapping> FileMapping::open(const fs::path& path) {
    VEMRIX_TRY(OpenedFile f, OpenedFile::open(path));
    FileMapping m;
    // mmap rejects a zero length, so an empty file keeps the null base, which the destructor
    // skips.
    if (f.size() > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(f.size()), PROT_READ, MAP_PRIVATE, f.fd(), 0);
        if (p == MAP_FAILED) return fs_error("failed to map", path, errno);
        m.base_ = p;
        m.size_ = static_cast<size_t>(f.size());
    }
    // The mapping stays valid after f closes its descriptor on return.
    return m;
}

}  // namespace vemrix
