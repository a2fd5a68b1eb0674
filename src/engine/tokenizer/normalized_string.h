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
    std::vector<NormalizedString> split(const std::vector<MatchPiece>& matches, SplitBehavior behavior) const;

    // Direct construction for internal use.
    static NormalizedString from_parts(std::string normalized, std::vector<Align> alignments,
                                       size_t original_len, size_t original_shift);

private:
    std::string normalized_;
    std::vector<Align> alignments_;  // one per normalized byte, relative to this piece's original
    size_t original_len_ = 0;
    size_t original_shift_ = 0;
};

}  // namespace vemrix::tokenizer
