#include "rag/document_loader.h"

#include <fmt/format.h>

#include <cstdio>

#include "rag/fs_util.h"
#include "search/binary_codec.h"
#include "search/unicode_text.h"

namespace vemrix {

namespace {

SplitterConfig splitter_config(const LoaderConfig& c) {
    return SplitterConfig{c.chunk_size, c.chunk_overlap, c.clean_markdown};
}

// The path as text, with byte sequences that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& p) {
    const std::string& raw = p.native();
    if (is_valid_utf8(raw)) return raw;
    return u32_to_utf8(utf8_to_u32(raw));
}

}  // namespace

DocumentLoader::DocumentLoader(LoaderConfig config)
    : config_(std::move(config)), splitter_(splitter_config(config_)) {}

Result<std::vector<Chunk>> DocumentLoader::split_file(const std::filesystem::path& path) const {
    // The size limit holds for every file read, also one named directly or
    // one that grew after it was found.
    VEMRIX_TRY(std::string text, config_.max_file_size
                                     ? read_file_bytes(path, *config_.max_file_size)
                                     : read_file_bytes(path));
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    const std::string shown = display_path(path);
    // Console lines; fputs ignores a failing standard error instead of throwing.
    if (!config_.quiet)
        std::fputs(fmt::format("Splitting file: {} (Size: {} bytes)\n", shown, text.size()).c_str(),
                   stderr);
    std::vector<std::string> pieces = splitter_.split(text);
    if (!config_.quiet)
        std::fputs(fmt::format("  -> Generated {} chunks\n", pieces.size()).c_str(), stderr);
    std::vector<Chunk> chunks;
    chunks.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        Chunk c = Chunk::make(std::move(pieces[i]));
        c.metadata.chunk_index = i;
        c.metadata.total_chunks = pieces.size();
        c.metadata.source = shown;
        chunks.push_back(std::move(c));
    }
    return chunks;
}

}  // namespace vemrix
