// Whether a model file in the cache can still be read: a file that was cut
// short or garbled after its download keeps its final name, so the
// downloader alone would take it as done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vemrix {

enum class CachedFileFormat { Json, Safetensors, Gguf };

// Why the file at `path` cannot be read as `format`, as a text that names the
// file; none when it can. Only what a cut or a garbled copy produces counts:
//   Json         the text is not one JSON value (trailing white space allowed,
//                a NUL byte is not white space);
//   Safetensors  shorter than its 8-byte length field, a header that does not
//                fit in the file or is not a JSON object, or tensor data placed
//                past the end;
//   Gguf         shorter than its magic, a magic that is not GGUF's, a header
//                that does not decode, or tensor data placed past the end.
// A file that is whole but uses what the loaders refuse (an unknown element
// type, a header above the loader's size limit, a big-endian GGUF) is not
// judged here: fetching it again would bring the same bytes. A name that is
// missing, unreadable or not a regular file cannot be read either; nothing
// blocks on a FIFO. A file found readable is remembered by its identity
// (device, inode, size, times), so checking it again while it is unchanged
// costs one stat.
std::optional<std::string> cached_file_damage(const std::filesystem::path& path,
                                              CachedFileFormat format);

}  // namespace vemrix
