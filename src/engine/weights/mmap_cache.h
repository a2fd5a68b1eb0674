// Read-only memory maps of weight files, shared through a process-wide cache.
//
// Every weight file is mapped once per canonical path while it is in use;
// later requests get a new handle to the same mapping. The cache itself holds
// no mapping: when the last handle goes (the last loader, and the last tensor
// read in place from the file), the file is unmapped, and a later request maps
// it afresh. A cache hit re-checks
// the file's identity (device, inode, size, modification and status-change times): a file that
// was replaced or rewritten since it was mapped is mapped again, so later
// loads see the current bytes and never read past the end of a shrunk file
// through a stale mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/files/file_identity.h"

namespace vemrix {

// One whole file mapped read-only and shared (or, for tests and fuzzing, a
// block of bytes held in memory). Unmapped when the last handle goes. Its
// pages may be dropped from the resident set (engine/tensor/mapped_pages.h).
class MappedFile {
public:
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    const FileIdentity& identity() const { return identity_; }

    // A "mapping" over bytes held in memory, with no file behind it.
    static std::shared_ptr<const MappedFile> from_bytes(std::vector<uint8_t> bytes);

private:
    friend struct MmapCacheAccess;
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    FileIdentity identity_;
    std::vector<uint8_t> owned_;
};

using SharedMapping = std::shared_ptr<const MappedFile>;

// The cache's one operation: the mapping of `path`'s file, mapped on first
// request. Errors: "failed to canonicalize path: {:?}", "failed to open file
// for mmap: {:?}", "memory map length overflows isize", or the system error.
Result<SharedMapping> get_or_map_file(const std::filesystem::path& path);

// Number of files the cache holds a live mapping of (for tests).
size_t mmap_cache_entry_count();

}  // namespace vemrix
