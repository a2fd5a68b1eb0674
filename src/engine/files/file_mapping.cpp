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

Result<OpenedFile> OpenedFile::open(const fs::path& path) {
    OpenedFile f;
    f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd_ < 0) return fs_error("failed to open", path, errno);
    struct stat st {};
    if (::fstat(f.fd_, &st) != 0) return fs_error("failed to stat", path, errno);
    if (!S_ISREG(st.st_mode)) return make_error("not a regular file: {}", path.string());
    f.size_ = static_cast<uint64_t>(st.st_size);
    return f;
}

Result<FileMapping> FileMapping::open(const fs::path& path) {
    VEMRIX_TRY(OpenedFile f, OpenedFile::open(path));
    FileMapping m;
    if (f.size() > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(f.size()), PROT_READ, MAP_PRIVATE, f.fd(), 0);
        if (p == MAP_FAILED) return fs_error("failed to map", path, errno);
        m.base_ = p;
        m.size_ = static_cast<size_t>(f.size());
    }
    return m;
}

}  // namespace vemrix
