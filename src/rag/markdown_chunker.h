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

// Each chunk is trimmed of whitespace and non-empty. With 0 < overlap <
// capacity, the new text of each chunk is packed into capacity - overlap
// characters and every chunk after the first starts with up to `overlap`
// characters (whole words) of the text before it.
std::vector<std::string> chunk_markdown(std::string_view text, size_t capacity, size_t overlap);

}  // namespace vemrix
