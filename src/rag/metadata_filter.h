// Decides whether a search hit is kept, from its metadata alone: required
// key = value pairs, excluded pairs, alternative groups and glob patterns on
// the "source" value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "search/types.h"

namespace vemrix {

class MetadataFilter {
  public:
    MetadataFilter() = default;

    MetadataFilter require(std::string key, std::string value) &&;
    MetadataFilter add_pattern(std::string pattern) &&;
    MetadataFilter& require_in_place(std::string key, std::string value);
    MetadataFilter& add_pattern_in_place(std::string pattern);

    bool matches(const Metadata& metadata) const;
    bool empty() const {
        return required_.empty() && excluded_.empty() && any_of_.empty() && patterns_.empty();
    }

    std::map<std::string, std::string> required_;
    std::map<std::string, std::string> excluded_;
    std::vector<std::map<std::string, std::string>> any_of_;
    std::vector<std::string> patterns_;
};

// The last ordinary component of a "/"-separated source value, or the whole
// value when it has none ("", "/", ".", or ending in "..").
std::string_view source_file_name(std::string_view source);

}  // namespace vemrix
