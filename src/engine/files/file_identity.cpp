/*
 * Fills a FileIdentity from stat metadata; the path form calls stat and passes the result on.
 */
#include "engine/files/file_identity.h"

namespace vemrix {

FileIdentity file_identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

std::optional<FileIdentity> file_identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity_of(st);
}

}  // namespace vemrix
