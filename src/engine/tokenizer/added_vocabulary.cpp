/*
 * Finds added tokens in text and cuts the text into token splits and plain splits. `build` indexes
 * each token by content and id and puts its pattern into one of two tries, raw_ or normalized_,
 * whose values are indexes into tokens_, not ids. extract_and_normalize runs split_with twice,
 * with raw_ before normalization and with normalized_ after it. split_with scans from left to
 * right, takes the longest match at a position and then applies the token's single_word, lstrip
 * and rstrip flags.
 */
#include "engine/tokenizer/added_vocabulary.h"

#include <algorithm>

#include "engine/tokenizer/unicode.h"

namespace vemrix::tokenizer {

void TokenMatcher::add(std::string_view pattern, uint32_t value) {
    // An empty pattern would give the root a value. A normalized token whose content normalizes to
    // nothing is therefore never matched.
    if (pattern.empty()) return;
    first_[static_cast<unsigned char>(pattern[0])] = true;
    uint32_t node = 0;
    for (unsigned char b : pattern) {
        auto& ch = nodes_[node].children;
        auto it = std::lower_bound(ch.begin(), ch.end(), b,
                                   [](const std::pair<unsigned char, uint32_t>& p, unsigned char x) { return p.first < x; });
        if (it != ch.end() && it->first == b) {
            node = it->second;
        } else {
            const uint32_t next = static_cast<uint32_t>(nodes_.size());
            // The child must be inserted before nodes_ grows: emplace_back may move the nodes,
            // which would leave `ch` dangling.
            ch.insert(it, {b, next});
            nodes_.emplace_back();
            node = next;
        }
    }
    // Adding the same pattern again replaces its value, so the last token added wins.
    nodes_[node].value = value;
}

size_t TokenMatcher::longest_at(std::string_view s, size_t pos, uint32_t& value) const {
    size_t best = 0;
    uint32_t node = 0;
    for (size_t i = pos; i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const auto& ch = nodes_[node].children;
        auto it = std::lower_bound(ch.begin(), ch.end(), b,
                                   [](const std::pair<unsigned char, uint32_t>& p, unsigned char x) { return p.first < x; });
        if (it == ch.end() || it->first != b) break;
        node = it->second;
        // A value marks the end of a pattern, and the walk goes on in search of a longer one. With
        // "ab" and "abcd" stored, the text "abcx" passes the node for "abc", which has no value,
        // and returns 2.
        if (nodes_[node].value >= 0) {
            best = i + 1 - pos;
            value = static_cast<uint32_t>(nodes_[node].value);
        }
    }
    return best;
}

Result<AddedVocabulary> AddedVocabulary::build(std::vector<AddedToken> tokens, const Normalizer* normalizer) {
    AddedVocabulary v;
    v.tokens_ = std::move(tokens);
    for (size_t i = 0; i < v.tokens_.size(); ++i) {
        const AddedToken& t = v.tokens_[i];
        v.by_content_[t.content] = t.id;
        // Stores an index, not a pointer, so the entry stays right when the vocabulary is moved.
        // For a repeated id the later token wins.
        v.by_id_[t.id] = i;
    }
    for (size_t i = 0; i < v.tokens_.size(); ++i) {
        const AddedToken& t = v.tokens_[i];
        if (t.normalized) {
            // The pattern goes through the same step as the text it will be matched against, or
            // the two could differ.
            NormalizedString n(t.content);
            if (normalizer != nullptr) normalizer->normalize(n);
            v.normalized_.add(n.get(), static_cast<uint32_t>(i));
        } else {
            v.raw_.add(t.content, static_cast<uint32_t>(i));
        }
    }
    return v;
}

namespace {

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c) || is_mark_nonspacing(c); }

char32_t last_char(std::string_view s) {
    size_t k = s.size();
    while (k > 0 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) --k;
    // The loop stops just after the last character's lead byte, and this steps onto it. For the
    // bytes C3 A9, k goes from 2 to 1 and then to 0. `s` must not be empty.
    if (k > 0) --k;
    size_t i = k;
    return utf8_next(s, i);
}

}  // namespace

void AddedVocabulary::split_with(const TokenMatcher& m, NormalizedString&& n, std::vector<Split>& out) const {
    const std::string& s = n.get();
    if (m.empty() || s.empty()) {
        if (!n.empty()) out.push_back(Split{std::move(n), std::nullopt});
        return;
    }
    struct Piece {
        size_t start, stop;
        int64_t token;  // index in tokens_, -1 for plain text
    };
    std::vector<Piece> pieces;
    size_t start_offset = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        if (!m.may_start(static_cast<unsigned char>(s[pos]))) {
            ++pos;
            continue;
        }
        uint32_t idx = 0;
        const size_t len = m.longest_at(s, pos, idx);
        if (len == 0) {
            ++pos;
            continue;
        }
        const AddedToken& t = tokens_[idx];
        size_t start = pos, stop = pos + len;
        if (t.single_word) {
            // The `start == 0` test comes first so that last_char gets a non-empty text. The start
            // or end of the text counts as a word boundary.
            const bool start_space = start == 0 || !is_word_char(last_char(std::string_view(s).substr(0, start)));
            size_t k = stop;
            const bool stop_space = stop == s.size() || !is_word_char(utf8_next(s, k));
            if (!start_space || !stop_space) {
                pos = stop;  // not a whole word: matching goes on after it
                continue;
            }
        }
        if (t.lstrip) {
            size_t ns = start;
            while (ns > 0) {
                // Steps back over continuation bytes to the lead byte, so that whole characters
                // are tested for whitespace.
                size_t b = ns - 1;
                while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
                size_t k = b;
                if (!is_whitespace(utf8_next(s, k))) break;
                ns = b;
            }
            // Whitespace already taken by the token before, through its rstrip, must not be taken
            // twice.
            start = std::max(ns, start_offset);
        }
        if (t.rstrip) {
            while (stop < s.size()) {
                size_t k = stop;
                if (!is_whitespace(utf8_next(s, k))) break;
                stop = k;
            }
        }
        // For "a <m> b" and an lstrip token "<m>", the match at 2 to 5 grows to 1 to 5, and the
        // pieces are [0, 1) plain, [1, 5) token and [5, 7) plain.
        if (start_offset < start) pieces.push_back({start_offset, start, -1});
        pieces.push_back({start, stop, static_cast<int64_t>(idx)});
        start_offset = stop;
        pos = stop;
    }
    if (pieces.empty()) {
        out.push_back(Split{std::move(n), std::nullopt});
        return;
    }
    if (start_offset != s.size()) pieces.push_back({start_offset, s.size(), -1});
    for (const auto& p : pieces) {
        NormalizedString part = n.slice(p.start, p.stop);
        if (p.token < 0) {
            if (!part.empty()) out.push_back(Split{std::move(part), std::nullopt});
        } else {
            const AddedToken& t = tokens_[static_cast<size_t>(p.token)];
            // The token's string is the text it covers, stripped whitespace
            // included (" <mask>"); offset trimming works from that string.
            std::vector<Token> toks{Token{t.id, part.get(), {0, part.len()}}};
            out.push_back(Split{std::move(part), std::move(toks)});
        }
    }
}

PreTokenizedString AddedVocabulary::extract_and_normalize(const Normalizer* normalizer, std::string_view text) const {
    PreTokenizedString pts(text);
    // The raw pass must come first, since normalizing could change the text that raw_ has to
    // match.
    pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) { split_with(raw_, std::move(n), out); });
    pts.split([&](size_t, NormalizedString&& n, std::vector<Split>& out) {
        if (normalizer != nullptr) normalizer->normalize(n);
        split_with(normalized_, std::move(n), out);
    });
    return pts;
}

Result<std::vector<AddedToken>> added_tokens_from_json(const Json& j, const std::string& path) {
    if (!j.is_array()) return field_error(path, "expected an array");
    std::vector<AddedToken> out;
    for (size_t i = 0; i < j.size(); ++i) {
        const std::string at = path + "[" + std::to_string(i) + "]";
        const Json& t = j[i];
        AddedToken a;
        VEMRIX_TRY(uint64_t id, json_uint(t, "id", at, std::nullopt, 0x7FFFFFFF));
        a.id = static_cast<uint32_t>(id);
        VEMRIX_TRY(a.content, json_string(t, "content", at));
        if (a.content.empty()) return field_error(at + ".content", "must not be empty");
        VEMRIX_TRY(a.single_word, json_bool(t, "single_word", at, false));
        VEMRIX_TRY(a.lstrip, json_bool(t, "lstrip", at, false));
        VEMRIX_TRY(a.rstrip, json_bool(t, "rstrip", at, false));
        VEMRIX_TRY(a.special, json_bool(t, "special", at, false));
        // `special` has to be read before this, because the default is its opposite: a special
        // token without this field is matched in the raw text.
        VEMRIX_TRY(a.normalized, json_bool(t, "normalized", at, !a.special));
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace vemrix::tokenizer
