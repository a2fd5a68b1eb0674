// One file from the model hub into a model folder: resumable through a
// ".part" file, authenticated by HF_TOKEN, retried up to five attempts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

inline constexpr int kDownloadAttempts = 5;

// Downloads `url` to folder/file_name unless that file exists. The body goes
// to "file_name.part" and is renamed when complete. The version the part holds
// (the answer's strong ETag, else its Last-Modified) is kept in
// "file_name.part.version"; a part is resumed (Range with If-Range) only with
// that record and only while the server still serves that version, and starts
// over otherwise. Where the hub announces a SHA-256 (an ETag or X-Linked-Etag
// of 64 hex digits), the finished part must have it before the rename. Concurrent calls for the same destination, in
// this or other processes, take turns through a lock file beside it. Progress
// and retry lines go to standard error unless `quiet`. Blocks the caller.
Status download_file(const std::filesystem::path& folder, std::string_view file_name,
                     const std::string& url, bool quiet);

// What a 404 or 410 answer means: a failed attempt like any other (the file
// must exist, so it is retried), or the final word that an optional file is
// absent (no further attempt, no wait).
enum class NotFoundAnswer { Retry, Final };
Status download_file(const std::filesystem::path& folder, std::string_view file_name,
                     const std::string& url, bool quiet, NotFoundAnswer not_found);

}  // namespace vemrix
