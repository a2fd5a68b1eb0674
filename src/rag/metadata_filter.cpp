/*
 * Collects conditions on a hit's metadata and tests them together in matches(). All kinds of
 * condition must hold, and a kind with no entries passes, so an empty filter accepts everything.
 */
#include "rag/metadata_filter.h"

#include "rag/glob.h"

namespace vemrix {

// Works on a temporary, so calls can be chained in one expression; the filter is moved out and the
// old object should not be used afterwards.
MetadataFilter MetadataFilter::require(std::string key, std::string value) && {
    require_in_place(std::move(key), std::move(value));
    return std::move(*this);
}

MetadataFilter MetadataFilter::add_pattern(std::string pattern) && {
    add_pattern_in_place(std::move(pattern));
    return std::move(*this);
}

MetadataFilter& MetadataFilter::require_in_place(std::string key, std::string value) {
    // Requiring the same key again replaces the earlier value.
    required_[std::move(key)] = std::move(value);
    return *this;
}

MetadataFilter& MetadataFilter::add_pattern_in_place(std::string pattern) {
    patterns_.push_back(std::move(pattern));
    return *this;
}

std::string_view source_file_name(std::string_view source) {
    std::string_view last;
    bool have = false;
    size_t i = 0;
    bool first = true;
    while (i <= source.size()) {
        size_t j = source.find('/', i);
        if (j == std::string_view::npos) j = source.size();
        std::string_view comp = source.substr(i, j - i);
        // Empty components and any "." after the start are skipped, so "a/b/" and "a/b/." both
        // give "b".
        const bool keep = !comp.empty() && (comp != "." || (first && i == 0));
        if (keep) {
            last = comp;
            have = true;
        }
        first = false;
        i = j + 1;
    }
    if (!have || last == "." || last == "..") return source;
    return last;
}

namespace {

bool holds(const Metadata& m, const std::string& k, const std::string& v) {
    auto it = m.find(k);
    return it != m.end() && it->second == v;
}

}  // namespace

bool MetadataFilter::matches(const Metadata& metadata) const {
    for (const auto& [k, v] : required_)
        if (!holds(metadata, k, v)) return false;
    for (const auto& [k, v] : excluded_)
        if (holds(metadata, k, v)) return false;
    if (!any_of_.empty()) {
        bool any = false;
        for (const auto& group : any_of_) {
            // An empty group counts as fulfilled.
            bool all = true;
            for (const auto& [k, v] : group) all = all && holds(metadata, k, v);
            if (all) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    if (patterns_.empty()) return true;
    auto it = metadata.find("source");
    // Once there are patterns, a hit without a source is rejected.
    if (it == metadata.end()) return false;
    const std::string& source = it->second;
    const std::string_view name = source_file_name(source);
    for (const auto& p : patterns_) {
        // For the source "a/b.md", "*.md" is tested against "b.md", but a pattern with a '/'
        // against the whole value.
        const bool whole = p.find('/') != std::string::npos;
        if (glob_match(p, whole ? std::string_view(source) : name)) return true;
    }
    return false;
}

}  // namespace vemrix
