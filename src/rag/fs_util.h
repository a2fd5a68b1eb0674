// Small file-system helpers for the document index: crash-safe replacement of
// small files, directory syncs and a buffered append-only writer (whole-file
// reads and read-only mappings: engine/files/file_mapping.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/files/file_mapping.h"

namespace vemrix {


// Size of a file from its metadata.
Result<uint64_t> file_size_of(const std::filesystem::path& path);

// Writes `bytes` to `path` (created or truncated) in one operation and syncs it.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new
// content: writes "<path>.tmp", syncs it, renames it over `path`, syncs the directory.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// fsync on a directory, so that renames and new entries inside it are durable.
Status sync_directory(const std::filesystem::path& dir);

// Append-only file writer with its own buffer of a fixed capacity.
class BufferedFileWriter {
  public:
    BufferedFileWriter() = default;
    ~BufferedFileWriter();
    BufferedFileWriter(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter& operator=(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    // Creates or truncates `path`.
    static Result<BufferedFileWriter> create(const std::filesystem::path& path, size_t capacity);

    Status write(const void* data, size_t n);
    Status write(std::string_view s) { return write(s.data(), s.size()); }
    // Pushes the buffer to the file.
    Status flush();
    // Flushes, optionally syncs, and closes; later calls do nothing.
    Status close(bool sync);
    const std::filesystem::path& path() const { return path_; }
    // CRC-32C and count of every byte given to write() so far.
    uint32_t crc32c() const { return crc_; }
    uint64_t bytes_written() const { return written_; }

  private:
    Status write_all(const char* data, size_t n);
    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<char> buf_;
    size_t used_ = 0;
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
};

}  // namespace vemrix
