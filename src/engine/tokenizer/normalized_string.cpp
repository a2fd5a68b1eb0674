#include "engine/tokenizer/normalized_string.h"

#include <algorithm>

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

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
            if (last_offset < b) out.push_back({{last_offset, b}, false});
            out.push_back({{b, i}, true});
            last_offset = i;
        }
    }
    if (s.size() > last_offset) out.push_back({{last_offset, s.size()}, false});
}

void find_string_matches(std::string_view s, std::string_view needle, std::vector<MatchPiece>& out) {
    out.clear();
    if (needle.empty()) {
        out.push_back({{0, s.size()}, false});
        return;
    }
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

NormalizedString::NormalizedString(std::string_view original)
    : normalized_(original), original_len_(original.size()) {
    alignments_.reserve(original.size());
    size_t i = 0;
    while (i < original.size()) {
        const size_t b = i;
        size_t n = utf8_len(static_cast<unsigned char>(original[i]));
        if (b + n > original.size()) n = original.size() - b;
        i += n;
        for (size_t k = 0; k < n; ++k) alignments_.emplace_back(static_cast<uint32_t>(b), static_cast<uint32_t>(i));
    }
}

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
        if (normalized_.empty() && start == 0) {
            out = {0, original_len_};
            return true;
        }
        out = {start, end};
        return true;
    }
    if (start > end || end > alignments_.size()) return false;
    out = {alignments_[start].first, alignments_[end - 1].second};
    return true;
}

void NormalizedString::transform(const std::vector<std::pair<char32_t, int>>& changes, size_t initial_offset) {
    transform_range(0, normalized_.size(), changes, initial_offset);
}

void NormalizedString::transform_range(size_t start, size_t end,
                                       const std::vector<std::pair<char32_t, int>>& changes,
                                       size_t initial_offset) {
    // Characters of the replaced range, consumed as the changes say.
    const std::string_view old = std::string_view(normalized_).substr(start, end - start);
    size_t cursor = 0;  // byte position in `old`
    auto take_chars = [&](size_t n) {
        size_t bytes = 0;
        for (size_t k = 0; k < n && cursor < old.size(); ++k) {
            const size_t l = std::min(utf8_len(static_cast<unsigned char>(old[cursor])), old.size() - cursor);
            cursor += l;
            bytes += l;
        }
        return bytes;
    };
    size_t offset = start + take_chars(initial_offset);
    std::string out;
    out.reserve(changes.size() + 8);
    std::vector<Align> aligns;
    aligns.reserve(changes.size() + 8);
    for (const auto& [c, change] : changes) {
        const size_t idx = offset;
        Align align;
        if (change > 0) {
            align = idx < 1 || alignments_.empty() ? Align{0, 0} : alignments_[std::min(idx, alignments_.size()) - 1];
        } else {
            align = idx < alignments_.size() ? alignments_[idx]
                                             : (alignments_.empty() ? Align{0, 0} : alignments_.back());
        }
        if (change <= 0) offset += take_chars(1);
        if (change < 0) offset += take_chars(static_cast<size_t>(-change));
        const size_t before = out.size();
        utf8_append(out, c);
        for (size_t k = before; k < out.size(); ++k) aligns.push_back(align);
    }
    alignments_.erase(alignments_.begin() + static_cast<long>(start), alignments_.begin() + static_cast<long>(end));
    alignments_.insert(alignments_.begin() + static_cast<long>(start), aligns.begin(), aligns.end());
    normalized_.replace(start, end - start, out);
}

void NormalizedString::prepend(std::string_view s) {
    if (normalized_.empty() || s.empty()) return;
    size_t i = 0;
    const char32_t next = utf8_next(normalized_, i);
    std::vector<std::pair<char32_t, int>> changes;
    size_t j = 0;
    bool first = true;
    while (j < s.size()) {
        changes.emplace_back(utf8_next(s, j), first ? 0 : 1);
        first = false;
    }
    changes.emplace_back(next, 1);
    transform_range(0, i, changes, 0);
}

void NormalizedString::append(std::string_view s) {
    if (normalized_.empty() || s.empty()) return;
    // The last character stays and the new ones follow it.
    size_t last = normalized_.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(normalized_[last]) & 0xC0) == 0x80) --last;
    size_t i = last;
    const char32_t prev = utf8_next(normalized_, i);
    std::vector<std::pair<char32_t, int>> changes{{prev, 0}};
    size_t j = 0;
    while (j < s.size()) changes.emplace_back(utf8_next(s, j), 1);
    transform_range(last, normalized_.size(), changes, 0);
}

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
        for (size_t k = 0; k < n; ++k) changes.emplace_back(buf[k], k > 0 ? 1 : 0);
    }
    transform(changes, 0);
}

void NormalizedString::strip(bool left, bool right) {
    std::vector<char32_t> chars;
    size_t i = 0;
    while (i < normalized_.size()) chars.push_back(utf8_next(normalized_, i));
    size_t lead = 0, trail = 0;
    if (left)
        while (lead < chars.size() && is_whitespace(chars[lead])) ++lead;
    if (right)
        while (trail < chars.size() - lead && is_whitespace(chars[chars.size() - 1 - trail])) ++trail;
    if (lead == 0 && trail == 0) return;
    std::vector<std::pair<char32_t, int>> changes;
    for (size_t k = lead; k + trail < chars.size(); ++k) changes.emplace_back(chars[k], 0);
    transform(changes, lead);
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
    int removed = 0;
    size_t removed_start = 0;
    bool have_last = false;
    char32_t last_c = 0;
    std::vector<std::pair<char32_t, int>> changes;
    changes.reserve(normalized_.size());
    size_t i = 0;
    bool any_removed = false;
    while (i < normalized_.size()) {
        const char32_t c = utf8_next(normalized_, i);
        if (keep(c)) {
            if (have_last) {
                changes.emplace_back(last_c, -removed);
            } else {
                removed_start = static_cast<size_t>(removed);
            }
            last_c = c;
            have_last = true;
            removed = 0;
        } else {
            ++removed;
            any_removed = true;
        }
    }
    if (!any_removed) return;
    if (have_last) changes.emplace_back(last_c, -removed);
    transform(changes, removed_start);
}

void NormalizedString::replace(const std::vector<MatchPiece>& matches, std::string_view content) {
    bool any = false;
    for (const auto& m : matches) any |= m.is_match;
    if (!any) return;
    size_t size = 0;
    for (const auto& m : matches)
        size += m.is_match ? content.size() : m.offsets.second - m.offsets.first;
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
    std::vector<MatchPiece> m;
    find_string_matches(normalized_, utf8_encode(from), m);
    replace(m, content);
}

NormalizedString NormalizedString::slice(size_t start, size_t end) const {
    start = std::min(start, normalized_.size());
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
        n.alignments_.emplace_back(a > base ? a - base : 0, b > base ? b - base : 0);
    }
    n.original_len_ = orig.second - orig.first;
    n.original_shift_ = original_shift_ + orig.first;
    return n;
}

std::vector<NormalizedString> NormalizedString::split(const std::vector<MatchPiece>& matches,
                                                      SplitBehavior behavior) const {
    std::vector<std::pair<Offsets, bool>> splits;  // (offsets, remove)
    splits.reserve(matches.size());
    switch (behavior) {
        case SplitBehavior::Isolated:
            for (const auto& m : matches) splits.push_back({m.offsets, false});
            break;
        case SplitBehavior::Removed:
            for (const auto& m : matches) splits.push_back({m.offsets, m.is_match});
            break;
        case SplitBehavior::Contiguous: {
            bool prev = false;
            for (const auto& m : matches) {
                if (m.is_match == prev && !splits.empty()) {
                    splits.back().first.second = m.offsets.second;
                } else {
                    splits.push_back({m.offsets, false});
                }
                prev = m.is_match;
            }
            break;
        }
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
            std::reverse(splits.begin(), splits.end());
            break;
        }
    }
    std::vector<NormalizedString> out;
    out.reserve(splits.size());
    for (const auto& [off, remove] : splits)
        if (!remove) out.push_back(slice(off.first, off.second));
    return out;
}

}  // namespace vemrix::tokenizer

