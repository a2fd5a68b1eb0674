// A whole file mapped read-only for reading it in one pass (an empty file
// maps to an empty view), and the error text of a failed file operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

// "<what> <path>: <strerror(errnum)>".
Error fs_error(std::string_view what, const std::filesystem::path& path, int errnum);

// A regular file opened for reading: its descriptor (closed with the
// object) and its size.
class OpenedFile {
  public:
    OpenedFile() = default;
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Errors: "failed to open <path>: …", "failed to stat <path>: …",
    // "not a regular file: <path>".
    static Result<OpenedFile> open(const std::filesystem::path& path);
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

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
