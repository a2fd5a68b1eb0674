/*
 * Edits UTF-8 text step by step while alignments_ runs parallel to normalized_, one original byte
 * range per current byte, so an edit must keep the two the same length. Larger edits become a list
 * of (character, mark) entries that a Rewriter plays against the old text, building new buffers
 * which finish() puts in place. Smaller or simpler edits touch the two members directly. The match
 * finders cut a string into pieces, which replace() and split() then consume, and slice() makes
 * each part a string of its own, with alignments rebased to its part of the original.
 */
#include "engine/tokenizer/normalized_string.h"

#include <algorithm>
#include <utility>

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

// Each matching character becomes a piece of its own, so neighbours are not merged: for "a  b" and
// a test for blanks the pieces are [0,1), match [1,2), match [2,3) and [3,4).
void find_char_matches(std::string_view s, const std::function<bool(char32_t)>& pred,
                       std::vector<MatchPiece>& out) {
    out.clear();
    if (s.empty()) {
        out.push_back({{0, 0}, false});
        return;
    }
    size_t last_offset = 0, i = 0;
    while (i < s.size()) {
        const size_t b = i;
        const char32_t c = utf8_next(s, i);
        if (pred(c)) {
            // A gap is written only when it has bytes, so a match at the start or right after
            // another match has no empty piece before it.
            if (last_offset < b) out.push_back({{last_offset, b}, false});
            out.push_back({{b, i}, true});
            last_offset = i;
        }
    }
    if (s.size() > last_offset) out.push_back({{last_offset, s.size()}, false});
}

// Matches are found left to right and never overlap: "aa" in "aaa" gives match [0,2) and gap
// [2,3).
void find_string_matches(std::string_view s, std::string_view needle, std::vector<MatchPiece>& out) {
    out.clear();
    // An empty needle would be found at every position without pos moving on, so the loop below
    // would not end.
    if (needle.empty()) {
        out.push_back({{0, s.size()}, false});
        return;
    }
    // Without this case an empty string would give no piece at all, since the final gap is written
    // only when bytes are left.
    if (s.empty()) {
        out.push_back({{0, 0}, false});
        return;
    }
    size_t prev = 0, pos = 0;
    while ((pos = s.find(needle, pos)) != std::string_view::npos) {
        if (prev != pos) out.push_back({{prev, pos}, false});
        out.push_back({{pos, pos + needle.size()}, true});
        pos += needle.size();
        prev = pos;
    }
    if (prev != s.size()) out.push_back({{prev, s.size()}, false});
}

// Every byte of a character gets the range of the whole character, so "aé" (1 + 2 bytes) starts as
// (0,1), (1,3), (1,3).
NormalizedString::NormalizedString(std::string_view original)
    : normalized_(original), original_len_(original.size()) {
    alignments_.reserve(original.size());
    size_t i = 0;
    while (i < original.size()) {
        const size_t b = i;
        size_t n = utf8_len(static_cast<unsigned char>(original[i]));
        // A character cut off by the end of the text is shortened to the bytes there are, which
        // keeps one alignment per byte.
        if (b + n > original.size()) n = original.size() - b;
        i += n;
        for (size_t k = 0; k < n; ++k) alignments_.emplace_back(static_cast<uint32_t>(b), static_cast<uint32_t>(i));
    }
}

// Takes the parts unchecked: the caller must give one alignment per byte of `normalized`, relative
// to the piece's own original, because the other methods index both by the same position.
NormalizedString NormalizedString::from_parts(std::string normalized, std::vector<Align> alignments,
                                              size_t original_len, size_t original_shift) {
    NormalizedString n;
    n.normalized_ = std::move(normalized);
    n.alignments_ = std::move(alignments);
    n.original_len_ = original_len;
    n.original_shift_ = original_shift;
    return n;
}

bool NormalizedString::convert_normalized(size_t start, size_t end, Offsets& out) const {
    if (start == end) {
        // A string emptied by edits still stands for its whole original: three blanks stripped to
        // "" map (0,0) to (0,3).
        if (normalized_.empty() && start == 0) {
            out = {0, original_len_};
            return true;
        }
        out = {start, end};
        return true;
    }
    // Past this check start < end <= size holds, so both lookups below, including end - 1, are in
    // range.
    if (start > end || end > alignments_.size()) return false;
    out = {alignments_[start].first, alignments_[end - 1].second};
    return true;
}

void NormalizedString::transform(const std::vector<std::pair<char32_t, int>>& changes, size_t initial_offset) {
    transform_range(0, normalized_.size(), changes, initial_offset);
}

// Marks and initial_offset count old characters, while start and end are bytes. Old characters in
// the range that no entry consumes disappear as well, because finish() replaces the whole range.
void NormalizedString::transform_range(size_t start, size_t end,
                                       const std::vector<std::pair<char32_t, int>>& changes,
                                       size_t initial_offset) {
    Rewriter r(*this, start, end);
    r.skip_leading(initial_offset);
    for (const auto& [c, mark] : changes) r.change(c, mark);
    r.finish();
}

namespace {

// Buffers of finished rewrites, kept per thread for the next ones: a text
// is rewritten by several normalizers in a row, and fresh buffers of its
// size each time would keep the allocator growing and trimming its heap.
struct SpareBuffers {
    static constexpr size_t kMaxBytes = size_t{1} << 20;  // larger ones are freed
    std::vector<std::string> strings;
    std::vector<std::vector<Align>> aligns;
};

// Being thread_local, the spares need no lock, and a Rewriter takes from and gives back to those
// of the thread it runs on.
SpareBuffers& spare_buffers() {
    thread_local SpareBuffers spare;
    return spare;
}

}  // namespace

NormalizedString::Rewriter::Rewriter(NormalizedString& s, size_t start, size_t end)
    : s_(s), start_(start), end_(end), offset_(start) {}

// Hands the buffers on for later rewrites, at most four of each kind. After a finish() over the
// whole string they are the string's former buffers, as the two were swapped.
NormalizedString::Rewriter::~Rewriter() {
    SpareBuffers& spare = spare_buffers();
    if (out_.capacity() > 0 && out_.capacity() <= SpareBuffers::kMaxBytes && spare.strings.size() < 4) {
        // Spares must be empty when stored, since begin() appends to them without clearing.
        out_.clear();
        spare.strings.push_back(std::move(out_));
    }
    if (aligns_.capacity() > 0 && aligns_.capacity() * sizeof(Align) <= SpareBuffers::kMaxBytes &&
        spare.aligns.size() < 4) {
        aligns_.clear();
        spare.aligns.push_back(std::move(aligns_));
    }
}

// Runs at the first change() or keep(), so a rewrite that only skips characters takes no buffers.
void NormalizedString::Rewriter::begin() {
    started_ = true;
    SpareBuffers& spare = spare_buffers();
    if (!spare.strings.empty()) {
        out_ = std::move(spare.strings.back());
        spare.strings.pop_back();
    }
    if (!spare.aligns.empty()) {
        aligns_ = std::move(spare.aligns.back());
        spare.aligns.pop_back();
    }
    // Room for some growth (decompositions), so that spare buffers seldom
    // need to grow.
    const size_t want = (end_ - start_) + (end_ - start_) / 4 + 64;
    out_.reserve(want);
    aligns_.reserve(want);
}

// Moves offset_ over up to n old characters without writing anything, and returns their bytes. It
// stops at end_, so a count that is too large just consumes the rest of the range.
size_t NormalizedString::Rewriter::take_chars(size_t n) {
    const std::string& t = s_.normalized_;
    size_t bytes = 0;
    for (size_t k = 0; k < n && offset_ < end_; ++k) {
        // The limit keeps a character whose lead byte promises more bytes than remain from
        // carrying offset_ past end_.
        const size_t l = std::min(utf8_len(static_cast<unsigned char>(t[offset_])), end_ - offset_);
        offset_ += l;
        bytes += l;
    }
    return bytes;
}

void NormalizedString::Rewriter::skip_leading(size_t n) { take_chars(n); }

// Plays the held entry: picks its alignment, consumes old characters, then writes the new one. The
// alignment has to be picked first, as consuming moves offset_. Over "abc", the entry (x, -1)
// takes a's range (0,1), consumes a and b, and leaves offset_ at c.
void NormalizedString::Rewriter::flush() {
    if (!held_) return;
    held_ = false;
    const std::vector<Align>& al = s_.alignments_;
    const size_t idx = offset_;
    Align align;
    if (held_mark_ > 0) {
        // An inserted character has no old one of its own, so it shares the range of the byte just
        // before offset_; at the very start there is none and it gets (0,0).
        align = idx < 1 || al.empty() ? Align{0, 0} : al[std::min(idx, al.size()) - 1];
    } else {
        // An entry that comes after the old text is used up falls back on the last alignment.
        align = idx < al.size() ? al[idx] : (al.empty() ? Align{0, 0} : al.back());
    }
    if (held_mark_ <= 0) take_chars(1);
    // These are the removed characters, on top of the replaced one consumed above.
    if (held_mark_ < 0) take_chars(static_cast<size_t>(-held_mark_));
    const size_t before = out_.size();
    utf8_append(out_, held_c_);
    // One alignment per encoded byte, not per character, keeps aligns_ as long as out_.
    for (size_t k = before; k < out_.size(); ++k) aligns_.push_back(align);
}

// Entries are written one step late: a new one pushes out the one before, which until then
// adjust_last() can still alter.
void NormalizedString::Rewriter::change(char32_t c, int mark) {
    if (!started_) begin();
    flush();
    held_ = true;
    held_c_ = c;
    held_mark_ = mark;
}

void NormalizedString::Rewriter::adjust_last(int delta) {
    if (held_) held_mark_ += delta;
}

// Both ends must lie on character boundaries, as the bytes are decoded and copied from there.
void NormalizedString::Rewriter::keep(size_t from, size_t to) {
    if (from >= to) return;
    if (!started_) begin();
    const std::string& t = s_.normalized_;
    // The held entry has not consumed its characters yet, so offset_ is behind until it is flushed
    // and the comparison below would fail. In filter() on "a b", the entry for a carries mark -1,
    // and flushing it moves offset_ from 0 to 2, where the next run starts.
    flush();
    if (offset_ != from) {
        // The entries so far consumed other than [0, from): each character
        // takes its alignment where the consumed text has got to.
        size_t i = from;
        while (i < to) {
            const char32_t c = utf8_next(t, i);
            change(c, 0);
        }
        return;
    }
    // All but the last character are copied, each byte aligned as its
    // character's first byte (as an entry (c, 0) would be); the last is held
    // back as an entry since a later adjustment may apply to it.
    size_t last = to - 1;
    while (last > from && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
    const std::vector<Align>& al = s_.alignments_;
    out_.append(t, from, last - from);
    const size_t base = aligns_.size();
    // Copied byte for byte first; only characters of several bytes need the correction that
    // follows.
    aligns_.insert(aligns_.end(), al.begin() + static_cast<long>(from), al.begin() + static_cast<long>(last));
    // Every byte of a character takes its first byte's alignment.
    for (size_t i = from; i < last; ++i) {
        const unsigned char b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) continue;
        const size_t n = std::min(utf8_len(b), last - i);
        for (size_t k = 1; k < n; ++k) aligns_[base + (i - from) + k] = al[i];
        // The loop's own ++i adds the last step to the next character.
        i += n - 1;
    }
    // The bulk copy bypassed take_chars(), so offset_ is moved by hand. It stops at the last
    // character and not at `to`, because the held entry consumes that one when it is flushed.
    offset_ = last;
    size_t i = last;
    change(utf8_next(t, i), 0);
}

// Writes the entry still held, then puts the result in place. The original length and shift stay
// as they were, since only the normalized side changes. Call it once, as out_ may hold the old
// text afterwards.
void NormalizedString::Rewriter::finish() {
    flush();
    std::vector<Align>& al = s_.alignments_;
    if (start_ == 0 && end_ >= s_.normalized_.size()) {
        // The old buffers go back to the spares.
        s_.normalized_.swap(out_);
        al.swap(aligns_);
        return;
    }
    // For a partial range the same bytes are exchanged in both members, so that later positions
    // still agree.
    al.erase(al.begin() + static_cast<long>(start_), al.begin() + static_cast<long>(end_));
    al.insert(al.begin() + static_cast<long>(start_), aligns_.begin(), aligns_.end());
    s_.normalized_.replace(start_, end_ - start_, out_);
}

// An empty string stays empty, as it has no character whose alignment the new text could share.
// Otherwise the new text maps to the first character: "xy" before "ab" gives (0,1), (0,1), (0,1),
// (1,2).
void NormalizedString::prepend(std::string_view s) {
    if (normalized_.empty() || s.empty()) return;
    // As a change list: the first new character replaces the first one, the
    // rest and the first character itself are inserted after it.
    const size_t first = std::min(utf8_len(static_cast<unsigned char>(normalized_[0])), normalized_.size());
    const size_t lead = std::min(utf8_len(static_cast<unsigned char>(s[0])), s.size());
    // Both are copied before the fill and the insert, which overwrite and may move the elements
    // they come from.
    const Align head = alignments_[0];
    const Align rest = alignments_[first - 1];
    std::fill(alignments_.begin(), alignments_.begin() + static_cast<long>(first), rest);
    alignments_.insert(alignments_.begin(), s.size(), rest);
    std::fill(alignments_.begin(), alignments_.begin() + static_cast<long>(lead), head);
    normalized_.insert(0, s);
}

// The new characters map to the last old one: "!" after "ab" gets (1,2). As in prepend(), an empty
// string is left alone.
void NormalizedString::append(std::string_view s) {
    if (normalized_.empty() || s.empty()) return;
    // The last character stays and the new ones follow it.
    size_t last = normalized_.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(normalized_[last]) & 0xC0) == 0x80) --last;
    size_t i = last;
    const char32_t prev = utf8_next(normalized_, i);
    // The last character is listed as kept so that the insertions have a consumed character to
    // follow. The range covers just that character, so the text before it is not rewritten.
    std::vector<std::pair<char32_t, int>> changes{{prev, 0}};
    size_t j = 0;
    while (j < s.size()) changes.emplace_back(utf8_next(s, j), 1);
    transform_range(last, normalized_.size(), changes, 0);
}

// Tries the cheapest way first: plain ASCII in place, then a new text of the same shape, and only
// then a change list that rebuilds the alignments.
void NormalizedString::lowercase() {
    bool ascii = true;
    for (unsigned char b : normalized_) ascii &= b < 0x80;
    if (ascii) {
        for (char& ch : normalized_)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return;
    }
    // When every character maps to one character of the same encoded size
    // the bytes are rewritten in place and the alignments stay as they are.
    char32_t buf[3];
    // Built apart from normalized_, so that giving up halfway leaves the text whole for the change
    // list below.
    std::string lowered;
    lowered.reserve(normalized_.size());
    bool same_shape = true;
    size_t i = 0;
    while (i < normalized_.size() && same_shape) {
        const size_t start = i;
        const char32_t c = utf8_next(normalized_, i);
        const size_t n = to_lower_full(c, buf);
        if (n != 1 || utf8_encoded_len(buf[0]) != i - start) same_shape = false;
        else utf8_append(lowered, buf[0]);
    }
    if (same_shape) {
        normalized_ = std::move(lowered);
        return;
    }
    std::vector<std::pair<char32_t, int>> changes;
    changes.reserve(normalized_.size());
    i = 0;
    while (i < normalized_.size()) {
        const char32_t c = utf8_next(normalized_, i);
        const size_t n = to_lower_full(c, buf);
        // The first result replaces the character and further ones are inserted after it, so all
        // of them share its alignment: two results give the marks 0 and 1.
        for (size_t k = 0; k < n; ++k) changes.emplace_back(buf[k], k > 0 ? 1 : 0);
    }
    transform(changes, 0);
}

// Decodes everything first, so that the end can be walked backwards by character. For "  ab " lead
// is 2 and trail is 1, and the entries a and b keep the ranges (2,3) and (3,4).
void NormalizedString::strip(bool left, bool right) {
    std::vector<char32_t> chars;
    size_t i = 0;
    while (i < normalized_.size()) chars.push_back(utf8_next(normalized_, i));
    size_t lead = 0, trail = 0;
    if (left)
        while (lead < chars.size() && is_whitespace(chars[lead])) ++lead;
    // Limiting trail to what lead left over keeps a string of blanks from being counted twice: two
    // blanks give lead 2 and trail 0.
    if (right)
        while (trail < chars.size() - lead && is_whitespace(chars[chars.size() - 1 - trail])) ++trail;
    if (lead == 0 && trail == 0) return;
    std::vector<std::pair<char32_t, int>> changes;
    // Trailing blanks get no entry, which is enough to drop them; the leading ones are skipped
    // through the initial offset.
    for (size_t k = lead; k + trail < chars.size(); ++k) changes.emplace_back(chars[k], 0);
    transform(changes, lead);
}

// The predicate can be asked about the same character more than once, so it must give the same
// answer each time.
void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
    // The change list keeps each kept character and removes the ones after
    // it up to the next kept one; those before the first are removed at the
    // start.
    const std::string& t = normalized_;
    size_t i = 0;
    size_t first_removed = t.size();
    while (i < t.size()) {
        const size_t b = i;
        if (!keep(utf8_next(t, i))) {
            first_removed = b;
            break;
        }
    }
    // With nothing to remove, the string is left untouched and no Rewriter is set up.
    if (first_removed == t.size()) return;
    Rewriter r(*this);
    size_t run = 0;  // start of the current run of kept characters
    i = first_removed;
    while (i < t.size()) {
        // A run of removed characters starts at i.
        const size_t run_end = i;
        size_t removed = 0;
        while (i < t.size()) {
            const size_t b = i;
            if (keep(utf8_next(t, i))) {
                i = b;
                break;
            }
            ++removed;
        }
        // Only a string that starts with removed characters gets here with 0; there is no kept
        // character before them to carry the removal in its mark.
        if (run_end == 0) {
            r.skip_leading(removed);
        } else {
            r.keep(run, run_end);
            // In "a--b" the entry for a ends up with mark -2, so flushing it consumes a and both
            // dashes.
            r.adjust_last(-static_cast<int>(removed));
        }
        run = i;
        while (i < t.size()) {
            const size_t b = i;
            if (!keep(utf8_next(t, i))) {
                i = b;
                break;
            }
        }
    }
    // Empty when the text ends in removed characters, and keep() then does nothing; the mark of
    // the last kept character already covers them.
    r.keep(run, t.size());
    r.finish();
}

// The result is made up of the pieces alone, so they must cover the string in order; bytes outside
// them would be lost. With "__" for the blank in "a b" the alignments become (0,1), (1,2), (1,2),
// (2,3). Empty content deletes the matches.
void NormalizedString::replace(const std::vector<MatchPiece>& matches, std::string_view content) {
    bool any = false;
    for (const auto& m : matches) any |= m.is_match;
    if (!any) return;
    size_t size = 0;
    for (const auto& m : matches)
        size += m.is_match ? content.size() : m.offsets.second - m.offsets.first;
    // Text and alignments are built aside because later pieces still read the old ones by their
    // old positions.
    std::string out;
    std::vector<Align> aligns;
    out.reserve(size);
    aligns.reserve(size);
    for (const auto& m : matches) {
        const auto [s, e] = m.offsets;
        if (!m.is_match) {
            out.append(normalized_, s, e - s);
            aligns.insert(aligns.end(), alignments_.begin() + static_cast<long>(s),
                          alignments_.begin() + static_cast<long>(e));
            continue;
        }
        // Inserted characters share the alignment of the last replaced byte.
        const Align align = e == 0 || e > alignments_.size() ? Align{0, 0} : alignments_[e - 1];
        out.append(content);
        aligns.insert(aligns.end(), content.size(), align);
    }
    normalized_ = std::move(out);
    alignments_ = std::move(aligns);
}

void NormalizedString::replace_char(char32_t from, std::string_view content) {
    char buf[4];
    size_t n = 0;
    if (from < 0x80) {
        buf[n++] = static_cast<char>(from);
    } else {
        const std::string e = utf8_encode(from);
        n = std::min(e.size(), sizeof buf);
        e.copy(buf, n);
    }
    const std::string_view needle(buf, n);
    // Searching bytes is enough, since in valid UTF-8 an encoded character cannot match in the
    // middle of another. The early return spares building the pieces when there is nothing to
    // replace.
    if (normalized_.find(needle) == std::string::npos) return;
    std::vector<MatchPiece> m;
    find_string_matches(normalized_, needle, m);
    replace(m, content);
}

// Positions past the end are clamped. If "  hello" was stripped to "hello", slice(1, 3) maps to
// original bytes (3,5); the piece "el" gets alignments (0,1) and (1,2), original length 2 and a
// shift larger by 3.
NormalizedString NormalizedString::slice(size_t start, size_t end) const {
    start = std::min(start, normalized_.size());
    // start has to be clamped first, because std::clamp requires its lower bound not to exceed the
    // upper one.
    end = std::clamp(end, start, normalized_.size());
    Offsets orig{0, 0};
    if (!convert_normalized(start, end, orig)) orig = {0, 0};
    if (orig.second < orig.first) orig.second = orig.first;
    orig.second = std::min(orig.second, original_len_);
    orig.first = std::min(orig.first, orig.second);
    NormalizedString n;
    n.normalized_ = normalized_.substr(start, end - start);
    n.alignments_.reserve(end - start);
    const uint32_t base = static_cast<uint32_t>(orig.first);
    for (size_t k = start; k < end; ++k) {
        const auto [a, b] = alignments_[k];
        // The offsets are unsigned, so a value below base becomes 0 instead of wrapping round to a
        // huge number.
        n.alignments_.emplace_back(a > base ? a - base : 0, b > base ? b - base : 0);
    }
    n.original_len_ = orig.second - orig.first;
    // Shifts add up, so a slice of a slice still reports its place in the full original text.
    n.original_shift_ = original_shift_ + orig.first;
    return n;
}

// Works on ranges alone and needs no string. Only Removed sets the flag; the other behaviors keep
// every byte and differ in where they cut.
void NormalizedString::split_ranges(const std::vector<MatchPiece>& matches, SplitBehavior behavior,
                                    std::vector<std::pair<Offsets, bool>>& splits) {
    splits.clear();
    splits.reserve(matches.size());
    switch (behavior) {
        case SplitBehavior::Isolated:
            for (const auto& m : matches) splits.push_back({m.offsets, false});
            break;
        case SplitBehavior::Removed:
            for (const auto& m : matches) splits.push_back({m.offsets, m.is_match});
            break;
        // Neighbours of the same kind are joined: "a--b" with single dashes as matches gives
        // [0,1), [1,3), [3,4).
        case SplitBehavior::Contiguous: {
            bool prev = false;
            for (const auto& m : matches) {
                // prev starts as false, so a gap in first place would look like a continuation;
                // the check for empty makes it open a piece.
                if (m.is_match == prev && !splits.empty()) {
                    splits.back().first.second = m.offsets.second;
                } else {
                    splits.push_back({m.offsets, false});
                }
                prev = m.is_match;
            }
            break;
        }
        // Only the first match of a row joins the piece before it: "a--b" gives [0,2), [2,3),
        // [3,4).
        case SplitBehavior::MergedWithPrevious: {
            bool prev = false;
            for (const auto& m : matches) {
                if (m.is_match && !prev && !splits.empty()) {
                    splits.back().first.second = m.offsets.second;
                } else {
                    splits.push_back({m.offsets, false});
                }
                prev = m.is_match;
            }
            break;
        }
        // Walks backwards, so that the following piece already exists when a match is to be joined
        // to its front: "a--b" gives [0,1), [1,2), [2,4).
        case SplitBehavior::MergedWithNext: {
            bool prev = false;
            for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
                if (it->is_match && !prev && !splits.empty()) {
                    splits.back().first.first = it->offsets.first;
                } else {
                    splits.push_back({it->offsets, false});
                }
                prev = it->is_match;
            }
            // The pieces were gathered from the end and are put back in text order.
            std::reverse(splits.begin(), splits.end());
            break;
        }
    }
}

std::vector<NormalizedString> NormalizedString::split(const std::vector<MatchPiece>& matches,
                                                      SplitBehavior behavior) const& {
    std::vector<std::pair<Offsets, bool>> splits;
    split_ranges(matches, behavior, splits);
    std::vector<NormalizedString> out;
    out.reserve(splits.size());
    for (const auto& [off, remove] : splits)
        if (!remove) out.push_back(slice(off.first, off.second));
    return out;
}

std::vector<NormalizedString> NormalizedString::split(const std::vector<MatchPiece>& matches,
                                                      SplitBehavior behavior) && {
    std::vector<std::pair<Offsets, bool>> splits;
    split_ranges(matches, behavior, splits);
    // A piece covering the whole string is the string itself when its
    // alignments span the whole original (slice() then changes nothing).
    if (splits.size() == 1 && !splits[0].second && splits[0].first == Offsets{0, normalized_.size()} &&
        slices_whole()) {
        std::vector<NormalizedString> out;
        // This string is left moved-from, so the caller must not rely on its contents afterwards.
        out.push_back(std::move(*this));
        return out;
    }
    // The const overload works out the ranges again and copies each piece through slice().
    return std::as_const(*this).split(matches, behavior);
}

}  // namespace vemrix::tokenizer

