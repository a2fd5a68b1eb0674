// Regular files opened for reading (never a FIFO, device or socket: those are
// refused before anything can block on them), read whole or mapped read-only,
// and the error text of a failed file operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

// "<what> <path>: <strerror(errnum)>".
Error fs_error(std::string_view what, const std::filesystem::path& path, int errnum);

// A descriptor of a regular file opened read-only, for a caller that keeps
// its own error texts. The open never blocks (a FIFO without a writer would):
// a FIFO, device, socket or directory under the name is refused at once.
// Errors: the system's message (`os_error`) when the open or stat fails;
// "not a regular file" otherwise. The caller closes the descriptor.
Result<int> open_regular_file(const std::filesystem::path& path);

// A regular file opened for reading: its descriptor (closed with the
// object) and its size. The open itself never blocks: a FIFO without a
// writer, a device or a socket under the name is refused at once.
class OpenedFile {
  public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Errors: "failed to open <path>: …", "failed to stat <path>: …",
    // "not a regular file: <path>" (symbolic links are followed).
    static Result<OpenedFile> open(const std::filesystem::path& path);
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Reads a whole regular file. Files larger than `max_bytes` are refused before
// anything is allocated: "file too large: <path> (<n> bytes, limit <max>)".
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    uint64_t max_bytes = uint64_t{1} << 34);

// A whole file mapped read-only (an empty file maps to an empty view).
class FileMapping {
  public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    static Result<FileMapping> open(const std::filesystem::path& path);
    std::string_view bytes() const { return {static_cast<const char*>(base_), size_}; }

  private:
    void* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vemrix
