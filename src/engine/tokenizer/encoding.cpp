/*
 * Cuts, pads and joins encodings, which are parallel arrays with one entry per token and must all
 * keep the same length. sequence_ranges records which positions belong to which input sequence,
 * and overflowing holds the windows that truncation cut off. Truncating discards the ranges, so
 * they have to be set afterwards; padding and merging then keep them in step with the moved
 * positions. truncate_encodings and pad_encodings work out the lengths for a pair or a batch and
 * leave the cutting and filling to the members.
 */
#include "engine/tokenizer/encoding.h"

#include <algorithm>

namespace vemrix::tokenizer {

// Positions outside every range, such as special tokens or padding, stay nullopt: size 4 with
// range [1, 3) for sequence 0 gives nullopt, 0, 0, nullopt. Where ranges overlap, the higher
// sequence number wins.
std::vector<std::optional<size_t>> Encoding::sequence_ids() const {
    // Sequences 0 .. n-1 for n recorded ranges (one without any); a sequence
    // without a range of its own covers the whole encoding.
    std::vector<std::optional<size_t>> out(size());
    const size_t n = sequence_ranges.empty() ? 1 : sequence_ranges.size();
    for (size_t seq = 0; seq < n; ++seq) {
        const auto it = sequence_ranges.find(seq);
        const auto [start, stop] =
            it != sequence_ranges.end() ? it->second : std::pair<size_t, size_t>{0, size()};
        for (size_t i = start; i < stop && i < out.size(); ++i) out[i] = seq;
    }
    return out;
}

// Each overflowing part gets a range over its own length, since its positions start again at 0.
void Encoding::set_sequence_id(size_t id) {
    sequence_ranges[id] = {0, size()};
    for (auto& o : overflowing) o.set_sequence_id(id);
}

// Changes this encoding only; overflowing parts keep their type ids.
void Encoding::set_type_ids(uint32_t type_id) { type_ids.assign(size(), type_id); }

// Copies positions [start, stop) of every array and needs start <= stop <= size(). The result has
// no sequence ranges and no overflowing parts.
Encoding Encoding::slice(size_t start, size_t stop) const {
    Encoding e;
    auto cut = [&](auto& dst, const auto& src) { dst.assign(src.begin() + static_cast<long>(start), src.begin() + static_cast<long>(stop)); };
    cut(e.ids, ids);
    cut(e.type_ids, type_ids);
    cut(e.tokens, tokens);
    cut(e.words, words);
    cut(e.offsets, offsets);
    cut(e.special_tokens_mask, special_tokens_mask);
    cut(e.attention_mask, attention_mask);
    return e;
}

// Keeps one window of at most max_len tokens and stores the others in overflowing, neighbours
// sharing stride tokens. For 10 tokens, max_len 4 and stride 1, Right keeps [0, 4) and stores [3,
// 7) and [6, 10); Left keeps [6, 10) and stores [3, 7) and [0, 4). A cut replaces earlier
// overflowing parts, while an encoding that already fits is left untouched.
Status Encoding::truncate(size_t max_len, size_t stride, Direction direction) {
    const size_t len = size();
    if (max_len >= len) return ok_status();
    // Handled before the stride check, which would reject even stride 0 here. The entire encoding
    // becomes the single overflowing part.
    if (max_len == 0) {
        Encoding whole = std::move(*this);
        *this = Encoding();
        overflowing.push_back(std::move(whole));
        return ok_status();
    }
    if (stride >= max_len)
        return make_error("Truncation error: stride ({}) must be strictly less than max_len ({})", stride, max_len);
    sequence_ranges.clear();
    // At least 1, because stride < max_len was checked above; the loops depend on that to advance.
    const size_t step = max_len - stride;
    std::vector<std::pair<size_t, size_t>> parts;
    if (direction == Direction::Right) {
        for (size_t start = 0; start < len; start += step) {
            const size_t stop = std::min(start + max_len, len);
            parts.emplace_back(start, stop);
            // Without this stop, the example of 10 tokens would get a further window [9, 10) that
            // the last one already contains.
            if (stop == len) break;
        }
    } else {
        // Windows from the end backwards.
        for (size_t i = len; i > 0;) {
            const size_t stop = i;
            // The window nearest the start may be shorter: 9 tokens with max_len 4 and stride 1
            // give [5, 9), [2, 6), [0, 3).
            const size_t start = stop > max_len ? stop - max_len : 0;
            parts.emplace_back(start, stop);
            if (start == 0) break;
            if (i <= step) break;
            i -= step;
        }
    }
    Encoding out = slice(parts[0].first, parts[0].second);
    for (size_t k = 1; k < parts.size(); ++k) out.overflowing.push_back(slice(parts[k].first, parts[k].second));
    *this = std::move(out);
    return ok_status();
}

void Encoding::pad(size_t target, uint32_t pad_id, uint32_t pad_type_id, const std::string& pad_token,
                   Direction direction) {
    // Comes before the early return, so the parts are padded even when this encoding is long
    // enough.
    for (auto& o : overflowing) o.pad(target, pad_id, pad_type_id, pad_token, direction);
    if (size() >= target) return;
    const size_t n = target - size();
    if (direction == Direction::Left) {
        ids.insert(ids.begin(), n, pad_id);
        type_ids.insert(type_ids.begin(), n, pad_type_id);
        tokens.insert(tokens.begin(), n, pad_token);
        words.insert(words.begin(), n, std::nullopt);
        attention_mask.insert(attention_mask.begin(), n, 0);
        special_tokens_mask.insert(special_tokens_mask.begin(), n, 1);
        offsets.insert(offsets.begin(), n, Offsets{0, 0});
        // Tokens move right by n, and their ranges with them: padding 3 tokens to 5 turns [0, 3)
        // into [2, 5). Padding on the right moves nothing.
        for (auto& [seq, r] : sequence_ranges) r = {r.first + n, r.second + n};
    } else {
        ids.insert(ids.end(), n, pad_id);
        type_ids.insert(type_ids.end(), n, pad_type_id);
        tokens.insert(tokens.end(), n, pad_token);
        words.insert(words.end(), n, std::nullopt);
        attention_mask.insert(attention_mask.end(), n, 0);
        special_tokens_mask.insert(special_tokens_mask.end(), n, 1);
        offsets.insert(offsets.end(), n, Offsets{0, 0});
    }
}

namespace {

// A copy of everything but the overflowing parts.
Encoding main_part(const Encoding& e) {
    Encoding c;
    c.ids = e.ids;
    c.type_ids = e.type_ids;
    c.tokens = e.tokens;
    c.words = e.words;
    c.offsets = e.offsets;
    c.special_tokens_mask = e.special_tokens_mask;
    c.attention_mask = e.attention_mask;
    c.sequence_ranges = e.sequence_ranges;
    return c;
}

}  // namespace

void Encoding::merge_with(Encoding pair, bool growing_offsets) {
    // Every overflowing part is combined with the other side's main part and
    // overflowing parts; combined parts do not carry parts of their own.
    std::vector<Encoding> overflowings;
    // Built before the arrays below grow, while this encoding still holds only its own tokens. Two
    // parts here and one in pair give 2 * (1 + 1) + 1 = 5 combinations. The nested merges get
    // parts without overflowing, so they recurse no further.
    if (!overflowing.empty() || !pair.overflowing.empty()) {
        const Encoding pair_main = main_part(pair);
        for (const auto& self_o : overflowing) {
            Encoding n = main_part(self_o);
            n.merge_with(pair_main, growing_offsets);
            overflowings.push_back(std::move(n));
            for (const auto& other_o : pair.overflowing) {
                Encoding m = main_part(self_o);
                m.merge_with(main_part(other_o), growing_offsets);
                overflowings.push_back(std::move(m));
            }
        }
        if (!pair.overflowing.empty()) {
            const Encoding self_main = main_part(*this);
            for (const auto& other_o : pair.overflowing) {
                Encoding n = self_main;
                n.merge_with(main_part(other_o), growing_offsets);
                overflowings.push_back(std::move(n));
            }
        }
    }
    // Taken before ids are appended, as the pair's ranges must shift by the old length.
    const size_t self_len = size();
    for (const auto& [seq, r] : pair.sequence_ranges) sequence_ranges[seq] = {self_len + r.first, self_len + r.second};
    ids.insert(ids.end(), pair.ids.begin(), pair.ids.end());
    type_ids.insert(type_ids.end(), pair.type_ids.begin(), pair.type_ids.end());
    tokens.insert(tokens.end(), std::make_move_iterator(pair.tokens.begin()), std::make_move_iterator(pair.tokens.end()));
    words.insert(words.end(), pair.words.begin(), pair.words.end());
    // Read once, before the loop changes offsets.back(). If the last offset is (5, 8), the pair's
    // (0, 3) becomes (8, 11).
    const size_t shift = growing_offsets && !offsets.empty() ? offsets.back().second : 0;
    for (const auto& [a, b] : pair.offsets) offsets.emplace_back(a + shift, b + shift);
    special_tokens_mask.insert(special_tokens_mask.end(), pair.special_tokens_mask.begin(), pair.special_tokens_mask.end());
    attention_mask.insert(attention_mask.end(), pair.attention_mask.begin(), pair.attention_mask.end());
    overflowing = std::move(overflowings);
}

// Brings the combined size of a and b down to max_length. If cutting b fails, a has already been
// cut.
Status truncate_encodings(Encoding& a, Encoding* b, const TruncationParams& p) {
    if (p.max_length == 0) {
        VEMRIX_TRY_STATUS(a.truncate(0, p.stride, p.direction));
        if (b != nullptr) VEMRIX_TRY_STATUS(b->truncate(0, p.stride, p.direction));
        return ok_status();
    }
    const size_t total = a.size() + (b != nullptr ? b->size() : 0);
    if (total <= p.max_length) return ok_status();
    const size_t to_remove = total - p.max_length;
    if (p.strategy == TruncationStrategy::LongestFirst) {
        if (b == nullptr) return a.truncate(total - to_remove, p.stride, p.direction);
        size_t n1 = a.size(), n2 = b->size();
        // n1 is the shorter length from here on, and the swap is undone before cutting. The
        // shorter side stays whole if it can: sizes 3 and 10 with max_length 8 become 3 and 5.
        const bool swap = n1 > n2;
        if (swap) std::swap(n1, n2);
        // Keeps max_length - n1 below from wrapping around; making both equal leads to the even
        // split.
        if (n1 > p.max_length) {
            n2 = n1;
        } else {
            n2 = std::max(n1, p.max_length - n1);
        }
        // Neither side fits whole, so both get half, the odd token going to the longer one: sizes
        // 10 and 6 with max_length 9 become 5 and 4.
        if (n1 + n2 > p.max_length) {
            n1 = p.max_length / 2;
            n2 = n1 + p.max_length % 2;
        }
        if (swap) std::swap(n1, n2);
        VEMRIX_TRY_STATUS(a.truncate(n1, p.stride, p.direction));
        return b->truncate(n2, p.stride, p.direction);
    }
    Encoding* target = &a;
    if (p.strategy == TruncationStrategy::OnlySecond) {
        if (b == nullptr) return make_error("Truncation error: Second sequence not provided");
        target = b;
    }
    const size_t len = target->size();
    // The target must keep at least one token, so a length equal to to_remove is an error as well.
    if (len > to_remove) return target->truncate(len - to_remove, p.stride, p.direction);
    return make_error("Truncation error: Sequence to truncate too short to respect the provided max_length");
}

// Pads to one common length; a longer encoding is not cut. batch_longest looks at the encodings
// themselves, not their overflowing parts.
void pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& p) {
    if (encodings.empty()) return;
    size_t len = p.fixed_length;
    if (p.batch_longest) {
        len = 0;
        for (const auto& e : encodings) len = std::max(len, e.size());
    }
    // Rounds up: 13 with a multiple of 8 gives 13 + 8 - 5 = 16. A multiple of 0 is ignored, which
    // also avoids dividing by zero.
    if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && len % *p.pad_to_multiple_of != 0)
        len += *p.pad_to_multiple_of - len % *p.pad_to_multiple_of;
    for (auto& e : encodings) e.pad(len, p.pad_id, p.pad_type_id, p.pad_token, p.direction);
}

}  // namespace vemrix::tokenizer
