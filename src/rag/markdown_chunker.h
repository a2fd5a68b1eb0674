// Markdown-aware text chunker: cuts a text into pieces of at most `capacity`
// characters (code points, counted after trimming), choosing its cut points
// by markdown structure, coarsest first: sections by heading level, thematic
// breaks, blocks (paragraphs, code blocks, lists and items, block quotes),
// lines, sentences, words, grapheme clusters and finally single characters.
// Consecutive pieces of the chosen level are packed while they fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemrix {

// Each chunk is trimmed of whitespace, non-empty and filled up to `capacity`
// characters. With an overlap, every chunk after the first starts with the
// tail of the chunk before it (whole words, up to `overlap` characters and
// never more than half the capacity), counted within the capacity; a text
// that fits the capacity is one chunk.
std::vector<std::string> chunk_markdown(std::string_view text, size_t capacity, size_t overlap);

}  // namespace vemrix
