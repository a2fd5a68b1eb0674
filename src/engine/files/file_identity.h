// What identifies one version of a file on disk, from its metadata: the file
// itself (device and inode) and its size, modification and status-change
// times. Caches compare identities to notice files replaced or rewritten
// behind their back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vemrix {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    // The same version of the same file.
    bool operator==(const FileIdentity&) const = default;
    // The same file, whatever happened to its contents since.
    bool same_file(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

FileIdentity file_identity_of(const struct stat& st);

// The identity of the file `path` names (links followed); none when it cannot
// be read.
std::optional<FileIdentity> file_identity_of(const std::filesystem::path& path);

}  // namespace vemrix
