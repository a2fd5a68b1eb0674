/*
 * Walks the text once with a cursor that only moves forward, down from the root object into
 * "model", filling the tables as entries are read and noting the byte range each table came from.
 * A reader that meets a form it does not take returns false, and that passes up through the nested
 * element loops until the whole scan ends with no result and its partial tables are dropped.
 * Strings are viewed in place where possible and decoded into a shared buffer when they hold an
 * escape, so each one has to be stored before the next is read into that buffer.
 */
#include "engine/tokenizer/model_tables_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "engine/text/utf8.h"

namespace vemrix::tokenizer {
namespace {

// What a byte inside a string asks of the reader.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kLead2, kLead3, kLead4, kInvalid };

// The order of the loops matters: every byte from 0x80 up starts as invalid, then the valid lead
// bytes overwrite their ranges. What stays invalid is 0x80 to 0xBF, which cannot start a
// character, 0xC0 and 0xC1, which could only begin overlong forms, and 0xF5 upwards, which would
// pass U+10FFFF.
constexpr std::array<uint8_t, 256> make_string_bytes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kControl;
    t['"'] = kQuote;
    t['\\'] = kBackslash;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kInvalid;
    for (int c = 0xC2; c <= 0xDF; ++c) t[c] = kLead2;
    for (int c = 0xE0; c <= 0xEF; ++c) t[c] = kLead3;
    for (int c = 0xF0; c <= 0xF4; ++c) t[c] = kLead4;
    return t;
}
// Built at compile time, so classifying a byte costs one array read.
constexpr std::array<uint8_t, 256> kStringBytes = make_string_bytes();

bool in(uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; }

// Holds for a single pass: p_ stays between begin_ and end_, and the text must stay alive while
// run() works. After a false return the cursor may stand anywhere, so a failed reader cannot be
// retried.
class Scanner {
  public:
    explicit Scanner(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<ScannedModelTables> run() {
        skip_ws();
        if (!eat('{')) return std::nullopt;
        bool seen_model = false;
        if (!members([&](std::string_view key) {
                if (key != "model") return skip_value();
                if (seen_model) return false;  // repeated: the general reader decides
                seen_model = true;
                if (peek() != '{') return skip_value();
                // Steps over the brace, because members() expects the opening bracket to have been
                // read.
                ++p_;
                return model_members();
            }))
            return std::nullopt;
        // Reached with no table when "model" is missing, is not an object, or has neither value in
        // a streamed shape.
        if (!vocab_span_ && !merges_span_) return std::nullopt;
        return finish();
    }

  private:
    // A half-open byte range: `end` is the offset just past the closing bracket.
    struct Span {
        size_t begin, end;
        const char* empty;  // what replaces it
    };

    // The end of the text reads as a NUL character, which matches no bracket, so callers can
    // compare without a bounds check.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    // Leaves the cursor alone when the character differs, which lets number() use it for optional
    // signs.
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The members of an object whose "{" is read: `on_value(key)` reads each
    // value (the cursor at its first character; `key` stays valid until the
    // next string is read).
    template <typename OnValue>
    bool members(OnValue&& on_value) {
        return elements('}', [&] {
            std::string_view key;
            // Keys have their own buffer, so token strings decoded into scratch_ cannot overwrite
            // one. A nested object does reuse it, which is why callbacks compare the key before
            // they read the value.
            if (!eat('"') || !string(key, key_scratch_)) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            return on_value(key);
        });
    }

    // The elements of an object or array whose opening bracket is read, up to
    // `close`: `element()` reads each one (the cursor at its first character).
    template <typename Element>
    bool elements(char close, Element&& element) {
        skip_ws();
        // The closing bracket is accepted here only for an empty container. After a comma the loop
        // demands another element, so a trailing comma as in ["a b",] ends the scan.
        if (eat(close)) return true;
        for (;;) {
            skip_ws();
            if (!element()) return false;
            skip_ws();
            if (eat(',')) continue;
            return eat(close);
        }
    }

    bool model_members() {
        // Separate flags are needed because a value that is skipped, such as null, leaves no span
        // but still counts as the first of a repeated key.
        bool seen_vocab = false, seen_merges = false;
        return members([&](std::string_view key) {
            if (key == "vocab") {
                if (seen_vocab) return false;
                seen_vocab = true;
                const size_t at = offset();
                if (peek() == '{') {
                    if (!vocab_object()) return false;
                    // The offset was taken before the opening brace was read, so the span covers
                    // both braces. In {"model":{"vocab":{"a":0}}} it runs from 18 to 25, and {}
                    // stands in for those seven bytes. It is set only once the whole object has
                    // been read.
                    vocab_span_ = Span{at, offset(), "{}"};
                    parts_.vocab_shape = StreamedModelParts::Shape::Object;
                    return true;
                }
                if (peek() == '[') {
                    if (!vocab_array()) return false;
                    vocab_span_ = Span{at, offset(), "[]"};
                    parts_.vocab_shape = StreamedModelParts::Shape::Array;
                    return true;
                }
                // A vocabulary of another type gets no span, so it stays in the text and
                // vocab_shape remains Absent.
                return skip_value();
            }
            if (key == "merges") {
                if (seen_merges) return false;
                seen_merges = true;
                const size_t at = offset();
                if (peek() == '[') {
                    if (!merge_array()) return false;
                    merges_span_ = Span{at, offset(), "[]"};
                    parts_.has_merges = true;
                    return true;
                }
                return skip_value();
            }
            return skip_value();
        });
    }

    size_t offset() const { return static_cast<size_t>(p_ - begin_); }

    // Bytes from the cursor to the end (at most 64 MiB): no table read from
    // here holds more entries than a fifth of them (the shortest entry,
    // `"":0,`, takes five) or more bytes of text than all of them. Room for
    // that much is taken up front, so the tables of any real file never move
    // as they grow; pages never written are never made resident.
    size_t left() const { return std::min(static_cast<size_t>(end_ - p_), size_t{64} << 20); }

    // {"token": id, ...}
    bool vocab_object() {
        parts_.vocab.reserve(left() / 5 + 1, left());
        ++p_;
        return elements('}', [&] {
            std::string_view token;
            if (!eat('"') || !string(token, scratch_)) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            uint32_t id = 0;
            if (!token_id(id)) return false;
            // Added only after the id has passed its check. The token may still view scratch_,
            // which is unchanged since no string was read in between.
            parts_.vocab.add(token, id);
            return true;
        });
    }

    // [[piece, score], ...]
    bool vocab_array() {
        // The shortest entry with its comma, ["",0], takes seven bytes.
        parts_.pieces.reserve(left() / 7 + 1, left());
        parts_.scores.reserve(left() / 7 + 1);
        ++p_;
        return elements(']', [&] {
            if (!eat('[')) return false;
            skip_ws();
            std::string_view piece;
            if (!eat('"') || !string(piece, scratch_)) return false;
            skip_ws();
            if (!eat(',')) return false;
            skip_ws();
            double score = 0;
            if (!number(score)) return false;
            skip_ws();
            if (!eat(']')) return false;
            // Both tables grow together, and only once the entry is complete, so piece k and score
            // k belong to the same entry.
            parts_.pieces.append(piece);
            parts_.scores.push_back(score);
            return true;
        });
    }

    // ["a b", ...] or [["a", "b"], ...]
    bool merge_array() {
        // An entry such as "a b", takes six bytes.
        parts_.merges.reserve(left() / 6 + 1, left());
        ++p_;
        return elements(']', [&] {
            if (eat('"')) {
                std::string_view s;
                if (!string(s, scratch_)) return false;
                const size_t sp = s.find(' ');
                // Exactly one space is required, since with more the split point would be
                // ambiguous. "th e" gives "th" and "e", while "the" or "a b c" ends the scan.
                if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos)
                    return false;
                parts_.merges.add(s.substr(0, sp), s.substr(sp + 1));
                return true;
            }
            // In the pair form the two sides are already apart, so a token here may itself contain
            // spaces.
            if (!eat('[')) return false;
            skip_ws();
            std::string_view a, b;
            if (!eat('"') || !string(a, scratch_)) return false;
            // The first string may live in the scratch buffer, which the
            // second would overwrite.
            if (a.data() == scratch_.data()) {
                // A first string that views the text needs no copy, as reading the second does not
                // change the text.
                first_.assign(a);
                a = first_;
            }
            skip_ws();
            if (!eat(',')) return false;
            skip_ws();
            if (!eat('"') || !string(b, scratch_)) return false;
            skip_ws();
            if (!eat(']')) return false;
            parts_.merges.add(a, b);
            return true;
        });
    }

    // A plain non-negative integer of at most 0x7FFFFFFF (no sign, fraction,
    // exponent or leading zero).
    bool token_id(uint32_t& id) {
        const char* start = p_;
        // The loop stops after eleven digits, so v stays below 10^11 and cannot overflow, and the
        // digit count then refuses anything over ten.
        uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 11) v = v * 10 + uint64_t(*p_++ - '0');
        const size_t digits = static_cast<size_t>(p_ - start);
        if (digits == 0 || digits > 10 || (digits > 1 && *start == '0')) return false;
        // Without this test 1.5 or 1e3 would be read as id 1.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9')))
            return false;
        // Accepts 2147483647 and refuses 2147483648. The bound also keeps a real id from ever
        // equaling VocabTable's kNone, which is all ones.
        if (v > 0x7FFFFFFFull) return false;
        id = static_cast<uint32_t>(v);
        return true;
    }

    // A JSON number as a double, as the general reader gives it: integers
    // through a 64-bit integer, others correctly rounded.
    bool number(double& out) {
        const char* start = p_;
        // The minus sign is optional, and `start` still points at it, so the conversions below see
        // it.
        eat('-');
        const char* int_start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        // At least one digit is needed and a leading zero must stand alone: 0 and -0.5 pass, 01
        // and -01 do not.
        if (p_ == int_start || (p_ - int_start > 1 && *int_start == '0')) return false;
        bool integer = true;
        if (eat('.')) {
            integer = false;
            const char* f = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == f) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (!eat('+')) eat('-');
            const char* e = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == e) return false;
        }
        // An integer outside the int64_t range fails the conversion and ends the scan instead of
        // being rounded here. Going through an integer also turns -0 into plain 0.0.
        if (integer) {
            int64_t v = 0;
            const auto r = std::from_chars(start, p_, v);
            if (r.ec != std::errc() || r.ptr != p_) return false;
            out = static_cast<double>(v);
            return true;
        }
        // A value out of range for a double, such as 1e999, sets an error code and so ends the
        // scan.
        const auto r = std::from_chars(start, p_, out);
        return r.ec == std::errc() && r.ptr == p_;
    }

    // The rest of a string whose opening quote is read. `out` views the
    // text itself when the string has no escape, else `scratch`.
    bool string(std::string_view& out, std::string& scratch) {
        const char* start = p_;
        for (;;) {
            if (p_ >= end_) return false;
            const uint8_t c = static_cast<uint8_t>(*p_);
            switch (kStringBytes[c]) {
                case kPlain:
                    ++p_;
                    continue;
                case kQuote:
                    out = std::string_view(start, static_cast<size_t>(p_ - start));
                    ++p_;
                    return true;
                case kBackslash:
                    // Copies what came before the backslash and leaves the cursor on it. For ab\nc
                    // the buffer starts as "ab", and escaped_rest() adds the newline and the c.
                    scratch.assign(start, p_);
                    if (!escaped_rest(scratch)) return false;
                    out = scratch;
                    return true;
                // Control and invalid bytes land here too, and utf8_char() refuses them in its own
                // default case.
                default:
                    if (!utf8_char()) return false;
                    continue;
            }
        }
    }

    // One multi-byte UTF-8 character at the cursor, checked as the general
    // reader checks it (no overlong forms, surrogates or code points past
    // U+10FFFF).
    bool utf8_char() {
        const auto b = [&](ptrdiff_t i) { return static_cast<uint8_t>(p_[i]); };
        const uint8_t c = b(0);
        // This local hides the left() method inside the function; it counts the bytes still in the
        // text, without that method's cap.
        const ptrdiff_t left = end_ - p_;
        switch (kStringBytes[c]) {
            case kLead2:
                if (left < 2 || !in(b(1), 0x80, 0xBF)) return false;
                p_ += 2;
                return true;
            case kLead3: {
                if (left < 3) return false;
                // After 0xE0 a second byte below 0xA0 would encode something under U+0800, an
                // overlong form. After 0xED one above 0x9F would give a surrogate, U+D800 to
                // U+DFFF.
                const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
                if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF)) return false;
                p_ += 3;
                return true;
            }
            case kLead4: {
                if (left < 4) return false;
                // After 0xF0 the second byte starts at 0x90, which gives U+10000, and after 0xF4
                // it stops at 0x8F, which gives U+10FFFF at most.
                const uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
                if (!in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF))
                    return false;
                p_ += 4;
                return true;
            }
            default:
                return false;
        }
    }

    bool hex4(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = uint32_t(c - 'A' + 10);
            else
                return false;
            // The digits 00e9 take v through 0, 0, 14 and 233.
            v = v * 16 + d;
        }
        return true;
    }

    // The rest of a string from its first backslash, decoded into `s`.
    bool escaped_rest(std::string& s) {
        for (;;) {
            if (p_ >= end_) return false;
            const uint8_t c = static_cast<uint8_t>(*p_);
            switch (kStringBytes[c]) {
                case kPlain:
                    s.push_back(static_cast<char>(c));
                    ++p_;
                    continue;
                case kQuote:
                    ++p_;
                    return true;
                case kBackslash: {
                    ++p_;
                    if (p_ >= end_) return false;
                    const char e = *p_++;
                    switch (e) {
                        case '"': s.push_back('"'); break;
                        case '\\': s.push_back('\\'); break;
                        case '/': s.push_back('/'); break;
                        case 'b': s.push_back('\b'); break;
                        case 'f': s.push_back('\f'); break;
                        case 'n': s.push_back('\n'); break;
                        case 'r': s.push_back('\r'); break;
                        case 't': s.push_back('\t'); break;
                        case 'u': {
                            uint32_t cp = 0;
                            if (!hex4(cp)) return false;
                            // A low surrogate is valid only as the second half of a pair, which
                            // the next branch reads.
                            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                            if (cp >= 0xD800 && cp <= 0xDBFF) {
                                uint32_t low = 0;
                                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                                p_ += 2;
                                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                                // Each half carries ten bits. For D83D and DE00 this is 0x10000 +
                                // 0xF400 + 0x200, or U+1F600.
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            }
                            append_utf8(s, static_cast<char32_t>(cp));
                            break;
                        }
                        default:
                            return false;
                    }
                    continue;
                }
                default: {
                    // utf8_char() moves the cursor past the character, so its start is kept in
                    // order to copy all its bytes.
                    const char* from = p_;
                    if (!utf8_char()) return false;
                    s.append(from, p_);
                    continue;
                }
            }
        }
    }

    // The rest of a string whose opening quote is at the cursor, unchecked.
    bool skip_string() {
        ++p_;
        while (p_ < end_) {
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            // A backslash as the last byte must stop here, since a step of two would carry the
            // cursor past end_.
            if (*p_ == '\\' && end_ - p_ < 2) return false;
            // Taking a backslash with the byte after it keeps an escaped quote from ending the
            // string, and lets the quote after an escaped backslash end it.
            p_ += *p_ == '\\' ? 2 : 1;
        }
        return false;
    }

    // Any value, checked only as far as strings and brackets go (the general
    // reader checks the rest of the text in full).
    bool skip_value() {
        if (p_ >= end_) return false;
        if (*p_ == '"') return skip_string();
        if (*p_ == '{' || *p_ == '[') {
            // The loop tests depth at its end because the first pass counts the opening bracket.
            // Both bracket kinds share one counter, so [} also balances here. Counting instead of
            // recursing keeps deep nesting off the stack.
            size_t depth = 0;
            do {
                if (p_ >= end_) return false;
                const char c = *p_;
                if (c == '"') {
                    if (!skip_string()) return false;
                    // Goes to the loop condition, which holds, since a string is met only inside
                    // an open bracket.
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if (c == '}' || c == ']')
                    --depth;
                ++p_;
            } while (depth > 0);
            return true;
        }
        // A number, true, false or null: up to the next delimiter.
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
               *p_ != '\r' && *p_ != '\t')
            ++p_;
        return true;
    }

    std::optional<ScannedModelTables> finish() {
        ScannedModelTables out;
        for (const auto& s : {vocab_span_, merges_span_})
            if (s) out.cuts.push_back({s->begin, s->end, s->empty});
        // The spans were added vocabulary first, so they are swapped when the merges come earlier
        // in the text. They cannot overlap, being values of separate members.
        if (out.cuts.size() == 2 && out.cuts[1].begin < out.cuts[0].begin)
            std::swap(out.cuts[0], out.cuts[1]);
        // Taken from the span and not from the table's size, so an empty {} or [] still counts as
        // found.
        out.has_vocab = vocab_span_.has_value();
        out.has_merges = merges_span_.has_value();
        // Empties the scanner's tables, which is why run() can be called only once.
        out.parts = std::move(parts_);
        return out;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string scratch_, key_scratch_, first_;
    std::optional<Span> vocab_span_, merges_span_;
    StreamedModelParts parts_;
};

}  // namespace

std::optional<ScannedModelTables> scan_model_tables(std::string_view text) {
    // A new Scanner for each call means that calls share no state.
    return Scanner(text).run();
}

}  // namespace vemrix::tokenizer
