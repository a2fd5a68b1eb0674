#include "rag/markdown_chunker.h"

#include <cmark.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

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

constexpr size_t kNoPos = SIZE_MAX;

// A set of byte positions with the next member at or after a position and the
// last one before it found in a few word operations: one bit per position and
// summary levels of one bit per non-empty word below.
class PositionSet {
  public:
    explicit PositionSet(size_t n) {
        size_t bits = n + 1;
        do {
            levels_.emplace_back((bits + 63) / 64, 0);
            bits = levels_.back().size();
        } while (bits > 64);
    }
    void insert(size_t p) {
        for (auto& words : levels_) {
            uint64_t& w = words[p >> 6];
            const bool was_empty = w == 0;
            w |= uint64_t{1} << (p & 63);
            if (!was_empty) return;
            p >>= 6;
        }
    }
    // First member >= p, or kNoPos.
    size_t next(size_t p) const { return next_in(0, p); }
    // Last member < p, or kNoPos.
    size_t prev(size_t p) const { return prev_in(0, p); }

  private:
    size_t next_in(size_t lv, size_t i) const {
        const auto& words = levels_[lv];
        size_t w = i >> 6;
        if (w >= words.size()) return kNoPos;
        if (const uint64_t m = words[w] & (~uint64_t{0} << (i & 63)); m != 0)
            return (w << 6) + static_cast<size_t>(__builtin_ctzll(m));
        if (lv + 1 == levels_.size()) {
            while (++w < words.size())
                if (words[w] != 0) return (w << 6) + static_cast<size_t>(__builtin_ctzll(words[w]));
            return kNoPos;
        }
        w = next_in(lv + 1, w + 1);
        return w == kNoPos ? kNoPos : (w << 6) + static_cast<size_t>(__builtin_ctzll(words[w]));
    }
    size_t prev_in(size_t lv, size_t i) const {
        const auto& words = levels_[lv];
        if (i == 0) return kNoPos;
        size_t w = (i - 1) >> 6;
        if (w >= words.size()) w = words.size() - 1, i = words.size() << 6;
        const unsigned bit = (i - 1) & 63;
        const uint64_t mask = bit == 63 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1;
        if (const uint64_t m = words[w] & mask; m != 0)
            return (w << 6) + 63 - static_cast<size_t>(__builtin_clzll(m));
        if (lv + 1 == levels_.size()) {
            while (w-- > 0)
                if (words[w] != 0)
                    return (w << 6) + 63 - static_cast<size_t>(__builtin_clzll(words[w]));
            return kNoPos;
        }
        w = prev_in(lv + 1, w);
        return w == kNoPos ? kNoPos
                           : (w << 6) + 63 - static_cast<size_t>(__builtin_clzll(words[w]));
    }

    std::vector<std::vector<uint64_t>> levels_;
};

char32_t chunker_decode_at(std::string_view t, size_t i, size_t len) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data() + i),
                                    static_cast<utf8proc_ssize_t>(len), &cp);
    return n <= 0 || cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

// The text is parsed as markdown one window at a time, so that the parse tree
// (a node per block, line and inline mark) stays small whatever the text.
// A window ends where no block can be open (see next_window_end) once it
// holds kParseWindow bytes or kParseWeight lines and inline marks, and in any
// case at kParseWindowMax bytes or kParseWeightMax of them.
constexpr size_t kParseWindow = size_t{64} << 10;
constexpr size_t kParseWindowMax = size_t{256} << 10;
constexpr size_t kParseWeight = 1024;
constexpr size_t kParseWeightMax = 4096;

bool is_inline_mark(char c) {
    switch (c) {
        case '\n':
        case '[':
        case ']':
        case '!':
        case '`':
        case '*':
        case '_':
        case '<':
        case '&':
        case '\\':
            return true;
        default:
            return false;
    }
}

class Chunker {
  public:
    // Memory: one byte per text byte for the boundary levels and about a
    // sixth of a byte for the position sets and counts.
    Chunker(std::string_view text, size_t capacity, size_t overlap)
        : t_(text),
          cap_(capacity),
          overlap_(overlap),
          level_(text.size() + 1, kNone),
          starts_(text.size() / 64 + 1, 0),
          before_(text.size() / 64 + 1, 0),
          solid_(text.size()) {
        const size_t n = t_.size();
        utf8proc_int32_t state = 0;
        char32_t prev = 0, last_solid = 0;
        bool prev_space = false, any = false, any_solid = false;
        for (size_t i = 0; i < n;) {
            const size_t len = utf8_seq_len(t_, i);
            const char32_t cp = chunker_decode_at(t_, i, len);
            const bool space = is_unicode_space(cp);
            starts_[i >> 6] |= uint64_t{1} << (i & 63);
            if (!space) solid_.insert(i);
            mark(i, kChar);
            if (any) {
                if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                     static_cast<utf8proc_int32_t>(cp), &state))
                    mark(i, kGrapheme);
                if (prev_space && !space) {
                    mark(i, kWord);
                    // A sentence starts after terminal punctuation and whitespace.
                    if (any_solid &&
                        (last_solid == U'.' || last_solid == U'!' || last_solid == U'?'))
                        mark(i, kSentence);
                }
                if (prev == U'\n' || (prev == U'\r' && cp != U'\n')) mark(i, kLine);
            }
            if (!space) {
                last_solid = cp;
                any_solid = true;
            }
            prev = cp;
            prev_space = space;
            any = true;
            i += len;
        }
        uint32_t count = 0;
        for (size_t w = 0; w < starts_.size(); ++w) {
            before_[w] = count;
            count += static_cast<uint32_t>(__builtin_popcountll(starts_[w]));
        }
        Fence fence;
        for (size_t b = 0; b < n;) {
            const auto [e, fence_at_end] = next_window_end(b, fence);
            mark_blocks(b, e, fence);
            b = e;
            fence = fence_at_end;
        }
    }

    std::vector<std::pair<size_t, size_t>> run() {
        split(0, t_.size(), 1);
        return std::move(chunks_);
    }

  private:
    // Characters before byte p (p a character start or the end).
    size_t cp(size_t p) const {
        const uint64_t below =
            (p & 63) == 0 ? 0 : starts_[p >> 6] & ((uint64_t{1} << (p & 63)) - 1);
        return before_[p >> 6] + static_cast<size_t>(__builtin_popcountll(below));
    }
    // First non-space character start at or after p (the end when none).
    size_t fwd(size_t p) const {
        const size_t q = solid_.next(p);
        return q == kNoPos || q > t_.size() ? t_.size() : q;
    }
    // End of the last non-space character that starts before p (0 when none).
    size_t bwd(size_t p) const {
        const size_t q = solid_.prev(p);
        return q == kNoPos ? 0 : q + utf8_seq_len(t_, q);
    }
    // Characters of text[a, b) after trimming.
    size_t measure(size_t a, size_t b) const {
        const size_t s = fwd(a), e = bwd(b);
        return s < e ? cp(e) - cp(s) : 0;
    }

    void mark(size_t p, uint8_t lvl) {
        if (p < level_.size()) level_[p] = std::min(level_[p], lvl);
    }

    // A fenced code block open at a window's start: its fence character and length.
    struct Fence {
        char c = 0;
        size_t len = 0;
    };

    // End of the markdown window starting at b: the first line start after
    // the soft limits that follows a blank line, begins unindented and lies
    // outside a fenced code block, so that no block spans it; failing that,
    // the last line start (or character start) before the hard limits.
    std::pair<size_t, Fence> next_window_end(size_t b, Fence open) const {
        const size_t n = t_.size();
        char fence = open.c;
        size_t fence_len = open.len, weight = 0;
        bool prev_blank = false;
        size_t ls = b;  // start of the current line
        for (size_t i = b; i < n; ++i) {
            // Code block lines are no nodes of the parse.
            if (fence == 0 && is_inline_mark(t_[i])) ++weight;
            if (i - b >= kParseWindowMax || weight >= kParseWeightMax) {
                const Fence state{fence, fence_len};
                if (ls > b) return {ls, state};
                size_t cut = i;
                while (cut > b && (static_cast<unsigned char>(t_[cut]) & 0xC0) == 0x80) --cut;
                return {cut > b ? cut : i + 1, state};
            }
            if (t_[i] != '\n') continue;
            const std::string_view line = t_.substr(ls, i - ls);
            const size_t ind = line.find_first_not_of(' ');
            const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
            if (ind != std::string_view::npos && ind <= 3 &&
                (line[ind] == '`' || line[ind] == '~')) {
                const char c = line[ind];
                const size_t run = line.find_first_not_of(c, ind);
                const size_t len = (run == std::string_view::npos ? line.size() : run) - ind;
                if (len >= 3) {
                    if (fence == 0) {
                        fence = c;
                        fence_len = len;
                    } else if (c == fence && len >= fence_len &&
                               line.find_first_not_of(" \t\r", ind + len) ==
                                   std::string_view::npos) {
                        fence = 0;
                    }
                }
            }
            ls = i + 1;
            prev_blank = blank;
            if ((ls - b >= kParseWindow || weight >= kParseWeight) && prev_blank && fence == 0 &&
                ls < n && t_[ls] != ' ' && t_[ls] != '\t' && t_[ls] != '\r' && t_[ls] != '\n')
                return {ls, Fence{}};
        }
        return {n, Fence{}};
    }

    // Marks the starts of headings, thematic breaks and blocks of the
    // markdown text[b, e). A window that starts inside a fenced code block is
    // parsed behind a copy of its opening fence, a line of its own.
    void mark_blocks(size_t b, size_t e, Fence open) {
        const std::string_view w = t_.substr(b, e - b);
        std::string fenced;
        std::string_view parsed = w;
        size_t extra_lines = 0;
        if (open.c != 0) {
            fenced.assign(open.len, open.c);
            fenced.push_back('\n');
            fenced.append(w);
            parsed = fenced;
            extra_lines = 1;
        }
        // Line starts as cmark counts lines (\n, \r\n or \r end a line).
        std::vector<size_t> line_start{0};
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == '\n' || (w[i] == '\r' && (i + 1 >= w.size() || w[i + 1] != '\n')))
                line_start.push_back(i + 1);
        }
        std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(
            cmark_parse_document(parsed.data(), parsed.size(), CMARK_OPT_DEFAULT), cmark_node_free);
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
            const int line = cmark_node_get_start_line(node) - static_cast<int>(extra_lines);
            if (line < 1 || static_cast<size_t>(line) > line_start.size()) continue;
            const size_t p = b + line_start[static_cast<size_t>(line) - 1];
            if (p > 0 && p < t_.size()) mark(p, lvl);
        }
    }

    void emit(size_t a, size_t b) {
        const size_t s = fwd(a), e = bwd(b);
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
            const size_t f = fwd(p);
            return f < s ? f : s;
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
        uint8_t lvl = kNone;
        for (size_t p = a + 1; p < b; ++p) lvl = std::min(lvl, level_[p]);
        if (lvl == kNone) {
            emit(a, b);  // unreachable: every code point start is a boundary
            return;
        }
        lvl = std::max(lvl, min_level);
        // The chunk being filled is text[cur, cur_end); it is open once it
        // holds some non-whitespace text.
        size_t cur = a, cur_end = a, piece_start = a;
        for (size_t c = a + 1;; ++c) {
            if (c < b && level_[c] > lvl) continue;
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
            if (c >= b) break;
        }
        if (measure(cur, cur_end) > 0) emit(cur, cur_end);
    }

    std::string_view t_;
    size_t cap_;
    size_t overlap_;
    // Per byte position (texts are cut into windows below 4 GiB, so 32 bits suffice).
    std::vector<uint8_t> level_;
    std::vector<uint64_t> starts_;  // one bit per character start
    std::vector<uint32_t> before_;  // characters before each word of starts_
    PositionSet solid_;             // starts of non-space characters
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
