// Turns one input file into chunk records: reads it as UTF-8, splits it and
// tags every piece with its source, position and the number of pieces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "rag/splitter.h"
#include "search/types.h"

namespace vemrix {

struct LoaderConfig {
    std::optional<uint64_t> max_file_size;
    std::vector<std::string> extensions;
    std::vector<std::string> exclude_patterns;
    uint64_t chunk_size = 512;
    uint64_t chunk_overlap = 50;
    bool clean_markdown = true;
    bool recursive = true;
    bool include_hidden = false;
    bool quiet = false;
};

class DocumentLoader {
  public:
    // Stops with "Invalid SplitterConfig: {}" on bad splitting settings.
    explicit DocumentLoader(LoaderConfig config);

    // Chunks of the file in reading order. Prints "Splitting file: ..." and
    // "  -> Generated N chunks" to standard error unless quiet.
    Result<std::vector<Chunk>> split_file(const std::filesystem::path& path) const;

    const LoaderConfig& config() const { return config_; }

  private:
    LoaderConfig config_;
    Splitter splitter_;
};

}  // namespace vemrix
