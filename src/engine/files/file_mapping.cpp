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

Result<FileMapping> FileMapping::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fs_error("failed to open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fs_error("failed to stat", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("not a regular file: {}", path.string());
    }
    FileMapping m;
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            return fs_error("failed to map", path, e);
        }
        m.base_ = p;
        m.size_ = static_cast<size_t>(st.st_size);
    }
    ::close(fd);
    return m;
}

}  // namespace vemrix
