#include "rag/markdown_chunker.h"

#include <cmark.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "search/unicode_text.h"

namespace vemrix {

namespace {

// Boundary levels, coarse to fine. Level h (1..6) is the start of a heading of
// level h; a position gets the coarsest level at which it is a boundary.
enum : uint8_t {
    kThematic = 7,
    kBlock = 8,
    kLine = 9,
    kSentence = 10,
    kWord = 11,
    kGrapheme = 12,
    kChar = 13,
    kNone = 255,
};

class Chunker {
  public:
    Chunker(std::string_view text, size_t capacity, size_t overlap)
        : t_(text), cap_(capacity), overlap_(overlap) {
        const size_t n = t_.size();
        level_.assign(n + 1, kNone);
        cp_.assign(n + 1, 0);
        fwd_.assign(n + 1, static_cast<uint32_t>(n));
        bwd_.assign(n + 1, 0);
        // Code points, whitespace, characters, graphemes, words, sentences, lines.
        std::vector<uint32_t> starts;
        std::vector<char32_t> cps;
        for (size_t i = 0; i < n; i += utf8_seq_len(t_, i)) {
            starts.push_back(static_cast<uint32_t>(i));
            cps.push_back(utf8_to_u32(t_.substr(i, utf8_seq_len(t_, i)))[0]);
        }
        {
            size_t c = 0, k = 0;
            for (size_t i = 0; i <= n; ++i) {
                if (k < starts.size() && starts[k] == i) {
                    cp_[i] = static_cast<uint32_t>(c++);
                    ++k;
                } else {
                    cp_[i] = static_cast<uint32_t>(
                        c);  // inside a sequence: count it as the next boundary's
                }
            }
        }
        std::vector<bool> space(cps.size());
        for (size_t k = 0; k < cps.size(); ++k) space[k] = is_unicode_space(cps[k]);
        // fwd_[p]: first non-space char start at or after p; bwd_[p]: end of the last non-space
        // char before p.
        {
            size_t next = n;
            size_t k = cps.size();
            for (size_t p = n + 1; p-- > 0;) {
                while (k > 0 && starts[k - 1] >= p) {
                    --k;
                    if (!space[k]) next = starts[k];
                }
                fwd_[p] = static_cast<uint32_t>(next);
            }
            size_t last = 0;
            k = 0;
            for (size_t p = 0; p <= n; ++p) {
                while (k < cps.size() && starts[k] < p) {
                    if (!space[k]) last = starts[k] + utf8_seq_len(t_, starts[k]);
                    ++k;
                }
                bwd_[p] = static_cast<uint32_t>(last);
            }
        }
        utf8proc_int32_t state = 0;
        for (size_t k = 0; k < cps.size(); ++k) {
            mark(starts[k], kChar);
            if (k > 0 &&
                utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[k - 1]),
                                                 static_cast<utf8proc_int32_t>(cps[k]), &state))
                mark(starts[k], kGrapheme);
            if (k > 0 && space[k - 1] && !space[k]) {
                mark(starts[k], kWord);
                // A sentence starts after terminal punctuation and whitespace.
                size_t j = k - 1;
                while (j > 0 && space[j]) --j;
                if (!space[j] && (cps[j] == U'.' || cps[j] == U'!' || cps[j] == U'?'))
                    mark(starts[k], kSentence);
            }
            if (k > 0 && (cps[k - 1] == U'\n' || (cps[k - 1] == U'\r' && cps[k] != U'\n')))
                mark(starts[k], kLine);
        }
        mark_blocks();
    }

    std::vector<std::pair<size_t, size_t>> run() {
        split(0, t_.size(), 1);
        return chunks_;
    }

    // Characters of text[a, b) after trimming.
    size_t measure(size_t a, size_t b) const {
        const size_t s = fwd_[a], e = bwd_[b];
        return s < e ? cp_[e] - cp_[s] : 0;
    }

  private:
    void mark(size_t p, uint8_t lvl) {
        if (p < level_.size()) level_[p] = std::min(level_[p], lvl);
    }

    void mark_blocks() {
        // Line starts as cmark counts lines (\n, \r\n or \r end a line).
        std::vector<size_t> line_start{0};
        for (size_t i = 0; i < t_.size(); ++i) {
            if (t_[i] == '\n' || (t_[i] == '\r' && (i + 1 >= t_.size() || t_[i + 1] != '\n')))
                line_start.push_back(i + 1);
        }
        std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(
            cmark_parse_document(t_.data(), t_.size(), CMARK_OPT_DEFAULT), cmark_node_free);
        if (!doc) return;
        std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> it(cmark_iter_new(doc.get()),
                                                              cmark_iter_free);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
            if (ev != CMARK_EVENT_ENTER) continue;
            cmark_node* node = cmark_iter_get_node(it.get());
            uint8_t lvl;
            switch (cmark_node_get_type(node)) {
                case CMARK_NODE_HEADING:
                    lvl =
                        static_cast<uint8_t>(std::clamp(cmark_node_get_heading_level(node), 1, 6));
                    break;
                case CMARK_NODE_THEMATIC_BREAK:
                    lvl = kThematic;
                    break;
                case CMARK_NODE_PARAGRAPH:
                case CMARK_NODE_CODE_BLOCK:
                case CMARK_NODE_HTML_BLOCK:
                case CMARK_NODE_LIST:
                case CMARK_NODE_ITEM:
                case CMARK_NODE_BLOCK_QUOTE:
                case CMARK_NODE_CUSTOM_BLOCK:
                    lvl = kBlock;
                    break;
                default:
                    continue;
            }
            const int line = cmark_node_get_start_line(node);
            if (line < 1 || static_cast<size_t>(line) > line_start.size()) continue;
            const size_t p = line_start[static_cast<size_t>(line) - 1];
            if (p > 0 && p < t_.size()) mark(p, lvl);
        }
    }

    void emit(size_t a, size_t b) {
        const size_t s = fwd_[a], e = bwd_[b];
        if (s < e) chunks_.emplace_back(s, e);
    }

    // Start of a chunk whose own text begins at `s` and (for now) ends at `e`:
    // after a previous chunk, it begins earlier with the tail of that chunk,
    // the most whole words that stay within the overlap and keep the chunk
    // within capacity (none when even one word would not fit).
    size_t open_chunk(size_t s, size_t e) const {
        if (overlap_ == 0 || chunks_.empty() || measure(s, e) == 0) return s;
        const auto [prev_s, prev_e] = chunks_.back();
        for (size_t p = prev_s + 1; p < prev_e; ++p) {
            if (level_[p] > kWord || measure(p, prev_e) > overlap_) continue;
            if (measure(p, e) > cap_) continue;
            return fwd_[p] < s ? fwd_[p] : s;
        }
        return s;
    }

    // Packs the pieces of text[a, b) into chunks, cutting at the coarsest
    // level that has cuts; a piece too large for one chunk is split finer.
    void split(size_t a, size_t b, uint8_t min_level) {
        if (measure(a, b) <= cap_) {
            emit(open_chunk(a, b), b);
            return;
        }
        for (uint8_t lvl = min_level; lvl <= kChar; ++lvl) {
            std::vector<size_t> cuts;
            for (size_t p = a + 1; p < b; ++p)
                if (level_[p] <= lvl) cuts.push_back(p);
            if (cuts.empty()) continue;
            cuts.push_back(b);
            // The chunk being filled is text[cur, cur_end); it is open once it
            // holds some non-whitespace text.
            size_t cur = a, cur_end = a, piece_start = a;
            for (size_t c : cuts) {
                const bool open = measure(cur, cur_end) > 0;
                if (open && measure(cur, c) <= cap_) {
                    cur_end = c;
                } else {
                    if (open) emit(cur, cur_end);
                    if (measure(piece_start, c) <= cap_) {
                        cur = open_chunk(piece_start, c);
                        cur_end = c;
                    } else {
                        split(piece_start, c, static_cast<uint8_t>(lvl + 1));
                        cur = cur_end = c;
                    }
                }
                piece_start = c;
            }
            if (measure(cur, cur_end) > 0) emit(cur, cur_end);
            return;
        }
        emit(a, b);  // unreachable: every code point start is a boundary
    }

    std::string_view t_;
    size_t cap_;
    size_t overlap_;
    // Per byte position (texts are cut into windows below 4 GiB, so 32 bits suffice).
    std::vector<uint8_t> level_;
    std::vector<uint32_t> cp_;
    std::vector<uint32_t> fwd_, bwd_;
    std::vector<std::pair<size_t, size_t>> chunks_;
};

}  // namespace

namespace {

// Chunks one window of the text (below 4 GiB).
void chunk_window(std::string_view text, size_t capacity, size_t overlap,
                  std::vector<std::string>& out) {
    Chunker ch(text, capacity, overlap);
    for (const auto& [s, e] : ch.run()) out.emplace_back(text.substr(s, e - s));
}

constexpr size_t kWindowBytes = size_t{1} << 30;

}  // namespace

std::vector<std::string> chunk_markdown(std::string_view text, size_t capacity, size_t overlap) {
    std::vector<std::string> out;
    if (text.empty() || capacity == 0) return out;
    // Chunks are filled up to the capacity, the carried tail of the previous
    // chunk included. The carried tail is held to half the capacity, so that
    // every chunk brings at least as much new text as it repeats. Very large
    // texts are chunked in windows that end at a line feed (or a character
    // boundary).
    overlap = std::min(overlap, capacity / 2);
    while (!text.empty()) {
        size_t cut = text.size();
        if (cut > kWindowBytes) {
            cut = text.rfind('\n', kWindowBytes);
            if (cut == std::string_view::npos || cut == 0) {
                cut = kWindowBytes;
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            } else {
                ++cut;
            }
        }
        chunk_window(text.substr(0, cut), capacity, overlap, out);
        text.remove_prefix(cut);
    }
    return out;
}

}  // namespace vemrix
