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

// download_file for a file the model may lack, always quiet. A 404 or 410
// answer is the hub's final word that the file does not exist: the call fails
// at once with that answer's error (no further attempt, no wait) and sets
// `not_on_hub`. Any other failure is retried as download_file retries it.
Status download_optional_file(const std::filesystem::path& folder, std::string_view file_name,
                              const std::string& url, bool& not_on_hub);

}  // namespace vemrix
