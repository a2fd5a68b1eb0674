// A string under normalization that remembers, for every byte, which bytes
// of the original text it came from, so token offsets can be mapped back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemrix::tokenizer {

using Offsets = std::pair<size_t, size_t>;
// Original byte range of one normalized byte (texts are below 4 GiB).
using Align = std::pair<uint32_t, uint32_t>;

// How a split treats the delimiters it finds.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One piece of a string: its byte range and whether it is a match.
struct MatchPiece {
    Offsets offsets;
    bool is_match;
};

// Anything that can find matches in a string; the result covers the whole
// string with alternating matches and gaps (a single (0,0) gap for "").
using Matcher = std::function<void(std::string_view, std::vector<MatchPiece>&)>;

// Matcher helpers.
void find_char_matches(std::string_view s, const std::function<bool(char32_t)>& pred,
                       std::vector<MatchPiece>& out);
void find_string_matches(std::string_view s, std::string_view needle, std::vector<MatchPiece>& out);

class NormalizedString {
public:
    class Rewriter;

    NormalizedString() = default;
    explicit NormalizedString(std::string_view original);

    const std::string& get() const { return normalized_; }
    size_t len() const { return normalized_.size(); }
    bool empty() const { return normalized_.empty(); }
    size_t len_original() const { return original_len_; }
    // Byte range of this piece in the full original text.
    Offsets offsets_original() const { return {original_shift_, original_shift_ + original_len_}; }
    const std::vector<Align>& alignments() const { return alignments_; }

    // Maps a range of normalized bytes to the original bytes (relative to
    // this piece); false when the range is outside the string.
    bool convert_normalized(size_t start, size_t end, Offsets& out) const;

    // Replaces the whole normalized string by characters with change marks:
    // 0 replaces the next character, +1 inserts, -n replaces the next
    // character and removes the n after it. `initial_offset` characters are
    // removed at the start.
    void transform(const std::vector<std::pair<char32_t, int>>& changes, size_t initial_offset);
    // The same over the byte range [start, end) of the normalized string.
    void transform_range(size_t start, size_t end, const std::vector<std::pair<char32_t, int>>& changes,
                         size_t initial_offset);

    void prepend(std::string_view s);
    void append(std::string_view s);
    void lowercase();
    void strip(bool left, bool right);
    void filter(const std::function<bool(char32_t)>& keep);
    // Replaces every match by `content`.
    void replace(const std::vector<MatchPiece>& matches, std::string_view content);
    void replace_char(char32_t from, std::string_view content);

    // Sub-piece over the normalized byte range [start, end) (char boundaries).
    NormalizedString slice(size_t start, size_t end) const;
    // Splits according to matches and a delimiter behavior; empty pieces kept.
    std::vector<NormalizedString> split(const std::vector<MatchPiece>& matches, SplitBehavior behavior) const&;
    // The same, moving the string itself out when it is the only piece.
    std::vector<NormalizedString> split(const std::vector<MatchPiece>& matches, SplitBehavior behavior) &&;
    // The (byte range, removed) of the pieces split() makes, in order.
    static void split_ranges(const std::vector<MatchPiece>& matches, SplitBehavior behavior,
                             std::vector<std::pair<Offsets, bool>>& out);
    // Whether slice(0, len()) is the string as it is.
    bool slices_whole() const {
        return !normalized_.empty() && alignments_.front().first == 0 && alignments_.back().second == original_len_;
    }

    // Direct construction for internal use.
    static NormalizedString from_parts(std::string normalized, std::vector<Align> alignments,
                                       size_t original_len, size_t original_shift);

private:
    std::string normalized_;
    std::vector<Align> alignments_;  // one per normalized byte, relative to this piece's original
    size_t original_len_ = 0;
    size_t original_shift_ = 0;
};

// Applies a change list, as transform() reads it, handed over a piece at a
// time: runs of characters that stay as they are are copied in bulk rather
// than listed one by one. The result is that of transform() with the whole
// list; nothing changes until finish().
class NormalizedString::Rewriter {
public:
    // Rewrites the whole string.
    explicit Rewriter(NormalizedString& s) : Rewriter(s, 0, s.len()) {}
    // Rewrites the normalized bytes [start, end).
    Rewriter(NormalizedString& s, size_t start, size_t end);
    ~Rewriter();
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // Removes `n` characters at the start; only before any entry.
    void skip_leading(size_t n);
    // The characters of normalized bytes [from, to) as entries that keep
    // them as they are, (c, 0) each.
    void keep(size_t from, size_t to);
    // One entry of the change list.
    void change(char32_t c, int mark);
    // Adds `delta` to the mark of the last entry given; none: nothing.
    void adjust_last(int delta);
    bool started() const { return started_; }
    // Replaces the rewritten range by the result.
    void finish();

private:
    void begin();
    void flush();
    size_t take_chars(size_t n);

    NormalizedString& s_;
    size_t start_, end_;
    size_t offset_;  // next byte of the old string to be consumed
    std::string out_;
    std::vector<Align> aligns_;
    bool started_ = false;
    bool held_ = false;  // the last entry, kept back while its mark may change
    char32_t held_c_ = 0;
    int held_mark_ = 0;
};

}  // namespace vemrix::tokenizer
