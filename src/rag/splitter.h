// Splits one document's text into chunks: optional markdown cleaning, then the
// markdown-aware chunker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemrix {

struct SplitterConfig {
    uint64_t chunk_size = 512;
    uint64_t chunk_overlap = 50;
    bool clean_markdown = true;

    // The first problem found, or nothing when the settings are usable.
    std::optional<std::string> validate() const;
};

class Splitter {
  public:
    // Stops with "Invalid SplitterConfig: {}" (an invariant stop) on bad settings.
    explicit Splitter(SplitterConfig config);

    std::vector<std::string> split(std::string_view text) const;
    const SplitterConfig& config() const { return config_; }

  private:
    SplitterConfig config_;
};

}  // namespace vemrix
