/*
 * Turns one document into chunks, cleaning it first if configured. The constructor checks the
 * settings once, so split() can rely on a non-zero size and a smaller overlap.
 */
#include "rag/splitter.h"

#include "engine/base/error.h"
#include "rag/markdown_chunker.h"
#include "rag/markdown_cleaner.h"
#include "search/unicode_text.h"

namespace vemrix {

std::optional<std::string> SplitterConfig::validate() const {
    if (chunk_size == 0) return std::string("chunk_size must be greater than 0");
    if (chunk_overlap >= chunk_size)
        return std::string("chunk_overlap must be less than chunk_size");
    return std::nullopt;
}

Splitter::Splitter(SplitterConfig config) : config_(config) {
    if (auto msg = config_.validate()) invariant_stopf("Invalid SplitterConfig: {}", *msg);
}

std::vector<std::string> Splitter::split(std::string_view text) const {
    if (text.empty()) return {};
    std::string cleaned;
    std::string_view body = text;
    if (config_.clean_markdown) {
        cleaned = clean_markdown(text);
        // body views cleaned, which must therefore outlive this block.
        body = cleaned;
    }
    // Cleaning may leave only whitespace. The trim is just a test; the chunker gets body
    // untrimmed.
    if (trim_unicode(body).empty()) return {};
    return chunk_markdown(body, static_cast<size_t>(config_.chunk_size),
                          static_cast<size_t>(config_.chunk_overlap));
}

}  // namespace vemrix
