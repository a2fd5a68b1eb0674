/*
 * Reads JSON text piece by piece, on demand, without building a tree unless read_value is asked
 * for one. One cursor, pos_, moves forward through text_: peek_kind finds the next value's type
 * from its first byte, and the typed readers then consume the value or return an error with its
 * position. Containers are walked by begin_object or begin_array, followed by next_key or
 * next_element until these report the end; each value in between must be read or skipped before
 * the next call. depth_ and the per-level flags in first_ track nesting and commas. A caller
 * finishes with expect_end, since the other readers do not look beyond their own value.
 */
#include "engine/json/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/json/json_errors.h"
#include "engine/text/utf8.h"

namespace vemrix {

namespace {

// The limit counts open arrays and objects: 128 nested levels are accepted and the 129th is
// refused. first_ is indexed by depth, so it needs room for index 128.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// serde's Unexpected::Str display: the text in double quotes with JSON escapes.
std::string quoted_text(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Follows the same rule as the float case of json_value_description, so 2.0 is worded alike
// whether it comes from the reader or from a parsed value. Change both together.
std::string json_float_description(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16)
        return fmt::format("floating point `{:.1f}`", value);
    return fmt::format("floating point `{}`", value);
}

// The column is the number of bytes before `at` on its line. Callers pass pos_ + 1 to blame the
// unread byte under the cursor, which makes its column count from 1; error_here reports the bytes
// consumed so far.
Error JsonReader::error_at(std::string_view message, size_t at) const {
    return Error(std::string(message) + json_position_suffix(text_, at));
}

Error JsonReader::error_here(std::string_view message) const { return error_at(message, pos_); }

void JsonReader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips whitespace but leaves the cursor on the value's first byte, so calling it again is
// harmless. On success text_[pos_] is in range, which the callers rely on. Only that byte is
// judged: a word such as txt passes as Bool here and fails later in parse_literal.
Result<JsonReader::Kind> JsonReader::peek_kind() {
    skip_ws();
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    switch (text_[pos_]) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Bool;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        default:
            if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::Number;
            return error_at("expected value", pos_ + 1);
    }
}

// Does not look at what follows the word. In nullx the x is left for the next separator check or
// expect_end to refuse.
Status JsonReader::parse_literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (text_[pos_] != word[i]) return error_at("expected ident", pos_ + 1);
        ++pos_;
    }
    return ok_status();
}

// Lets a caller treat null as an absent value: on false only whitespace has been consumed, and the
// value can still be read by another method.
Result<bool> JsonReader::take_null() {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Null) return false;
    VEMRIX_TRY_STATUS(parse_literal("null"));
    return true;
}

// Needs the cursor on a minus sign or a digit, as peek_kind leaves it for Kind::Number. The text
// is first scanned against the JSON number grammar, then converted from the marked range, so the
// conversion sees only checked characters.
Result<JsonReader::Number> JsonReader::parse_number() {
    const size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error_at("invalid number", pos_ + 1);
    const size_t int_start = pos_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_]))
            return error_at("invalid number", pos_ + 1);
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    const size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return error_at("invalid number", pos_ + 1);
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return error_at("invalid number", pos_ + 1);
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    Number n;
    // A fraction or exponent makes the number a float even when its value is whole, so 1e2 does
    // not become the integer 100.
    if (!is_float) {
        uint64_t u = 0;
        // Starts after the sign, because from_chars accepts no minus for an unsigned type. It
        // fails when the digits exceed 64 bits, and then the float path below takes over:
        // 18446744073709551616 becomes a float.
        const auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, u);
        if (r.ec == std::errc()) {
            if (!negative) {
                n.kind = Number::Unsigned;
                n.u = u;
                return n;
            }
            // "-0" reads as the float -0.0, as serde_json reads it.
            if (u > 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
                n.kind = Number::Negative;
                n.i = static_cast<int64_t>(0 - u);
                return n;
            }
        }
        // Out of the integer ranges: read as a float, as serde_json does.
    }
    double d = 0.0;
    const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused. Without an exponent
        // only a non-zero integer part can overflow; with one, its sign decides.
        bool big = text_[int_start] != '0';
        for (size_t i = int_end; i < pos_; ++i) {
            if (text_[i] == 'e' || text_[i] == 'E') {
                // Reading i + 1 stays in range, since the scan above required a digit after the
                // exponent mark. So 1e400 is refused, while 1e-400 reads as zero with its sign
                // kept.
                big = text_[i + 1] != '-';
                break;
            }
        }
        if (big) return error_here("number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return error_here("invalid number");
    }
    if (!std::isfinite(d)) return error_here("number out of range");
    n.kind = Number::Float;
    n.f = d;
    return n;
}

std::string JsonReader::describe_number(const Number& n) const {
    switch (n.kind) {
        case Number::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case Number::Negative:
            return fmt::format("integer `{}`", n.i);
        default:
            return json_float_description(n.f);
    }
}

// Needs the cursor just past the opening quote and leaves it just past the closing one. Object
// keys and string values both come through here, so they share the same escape and UTF-8 rules.
Result<std::string> JsonReader::parse_string_body() {
    std::string out;
    while (true) {
        // Copy a run of plain bytes.
        const size_t run = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20)
            ++pos_;
        if (pos_ > run) {
            const std::string_view bytes = text_.substr(run, pos_ - run);
            // A run ends only at an ASCII byte or the end of the text, and bytes of a multi-byte
            // UTF-8 character are all 0x80 or above. A character is therefore not split between
            // runs, and each run can be checked by itself.
            if (!is_valid_utf8(bytes)) return error_here("invalid unicode code point");
            out.append(bytes);
        }
        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') return out;
        if (c != '\\')
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // Consumes four hex digits of either case, moving the cursor with each one; 00e9
                // gives 0xE9.
                auto hex4 = [&]() -> Result<uint32_t> {
                    uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
                        const char h = text_[pos_++];
                        v <<= 4;
                        if (h >= '0' && h <= '9')
                            v |= static_cast<uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            v |= static_cast<uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            v |= static_cast<uint32_t>(h - 'A' + 10);
                        else
                            return error_here("invalid escape");
                    }
                    return v;
                };
                VEMRIX_TRY(uint32_t cp, hex4());
                // The second half of a surrogate pair cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return error_here("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
                        return error_here("unexpected end of hex escape");
                    }
                    pos_ += 2;
                    VEMRIX_TRY(uint32_t lo, hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return error_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return error_here("invalid escape");
        }
    }
}

Error JsonReader::invalid_type(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind.ok()) return kind.error();
    std::string what;
    switch (*kind) {
        case Kind::Null: {
            auto st = parse_literal("null");
            if (!st.ok()) return st.error();
            what = "null";
            break;
        }
        case Kind::Bool: {
            const bool t = text_[pos_] == 't';
            auto st = parse_literal(t ? "true" : "false");
            if (!st.ok()) return st.error();
            what = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::Number: {
            auto n = parse_number();
            if (!n.ok()) return n.error();
            what = describe_number(*n);
            break;
        }
        case Kind::String: {
            ++pos_;
            auto s = parse_string_body();
            if (!s.ok()) return s.error();
            what = "string " + quoted_text(*s);
            break;
        }
        // Only the opening bracket is passed, without enter, so depth_ stays as it was and the
        // contents remain unread.
        case Kind::Array:
            ++pos_;
            what = "sequence";
            break;
        case Kind::Object:
            ++pos_;
            what = "map";
            break;
    }
    return error_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

Result<JsonReader::Number> JsonReader::parse_integer(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Number) return invalid_type(expected);
    VEMRIX_TRY(Number n, parse_number());
    // Floats are refused by form and not by value: 3.0 is an invalid type here, and so is an
    // integer too large for 64 bits, which parse_number has turned into a float.
    if (n.kind == Number::Float)
        return error_here(
            fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    return n;
}

// For numbers of the right type but outside the wanted range. The number has already been
// consumed, so the position lies just after it.
Error JsonReader::invalid_value(const Number& n, std::string_view expected) const {
    return error_here(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

Result<JsonReader::Integer> JsonReader::read_integer(std::string_view expected) {
    VEMRIX_TRY(Number n, parse_integer(expected));
    // A negative number travels as its two's complement bits with the flag true. The flag tells -1
    // from 18446744073709551615, which have the same bits.
    if (n.kind == Number::Negative) return Integer{static_cast<uint64_t>(n.i), true};
    return Integer{n.u, false};
}

Result<uint64_t> JsonReader::read_u64(std::string_view expected) {
    VEMRIX_TRY(Number n, parse_integer(expected));
    if (n.kind == Number::Negative) return invalid_value(n, expected);
    return n.u;
}

Result<uint32_t> JsonReader::read_u32(std::string_view expected) {
    VEMRIX_TRY(Number n, parse_integer(expected));
    // The sign is tested first because n.u is filled only for unsigned numbers. 4294967295 passes
    // and 4294967296 is an invalid value.
    if (n.kind == Number::Negative || n.u > std::numeric_limits<uint32_t>::max())
        return invalid_value(n, expected);
    return static_cast<uint32_t>(n.u);
}

Result<double> JsonReader::read_f64(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Number) return invalid_type(expected);
    VEMRIX_TRY(Number n, parse_number());
    // Integers are accepted too, but those beyond 2^53 may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    switch (n.kind) {
        case Number::Unsigned:
            return static_cast<double>(n.u);
        case Number::Negative:
            return static_cast<double>(n.i);
        default:
            return n.f;
    }
}

Result<float> JsonReader::read_f32(std::string_view expected) {
    VEMRIX_TRY(double d, read_f64(expected));
    // Round to nearest; magnitudes past the float range become infinities
    // (a plain cast of such a double is undefined).
    constexpr double kOverflow = 3.4028235677973366e38;  // halfway past FLT_MAX
    // The test includes the halfway point itself: FLT_MAX has an odd significand, so rounding a
    // tie to even goes up, to infinity.
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Result<bool> JsonReader::read_bool(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Bool) return invalid_type(expected);
    // Must be read before parse_literal moves the cursor.
    const bool t = text_[pos_] == 't';
    VEMRIX_TRY_STATUS(parse_literal(t ? "true" : "false"));
    return t;
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::String) return invalid_type(expected);
    ++pos_;
    return parse_string_body();
}

// Called once the opening bracket has been consumed. Both container kinds pass through here, so
// the nesting limit also bounds the recursion in parse_any and skip_value.
Status JsonReader::enter() {
    if (depth_ >= kMaxDepth) return error_here("recursion limit exceeded");
    ++depth_;
    // An earlier container at this depth may have left its flag set. In [[1],[2]] the second inner
    // array reuses the flag of the first and would otherwise demand a comma before the 2.
    first_.set(static_cast<size_t>(depth_), false);
    return ok_status();
}

Status JsonReader::begin_object(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Object) return invalid_type(expected);
    ++pos_;
    return enter();
}

// Shared step for objects and arrays. True leaves the cursor on the first byte of the next member,
// in range; false means the closing bracket was consumed and depth_ is back at the parent. After
// false the caller must stop, because another call would act on the parent container.
Result<bool> JsonReader::next_member(char close, std::string_view eof_message,
                                     std::string_view separator_message) {
    skip_ws();
    // Despite the name, the bit is true once a member has been started at this level, and from
    // then on a comma is required.
    const bool had_member = first_.test(static_cast<size_t>(depth_));
    if (pos_ >= text_.size()) return error_here(eof_message);
    if (text_[pos_] == close) {
        ++pos_;
        --depth_;
        return false;
    }
    if (had_member) {
        if (text_[pos_] != ',') return error_at(separator_message, pos_ + 1);
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        // Checked here because the comma has just been consumed: [1,] is refused, while [] was
        // already accepted above.
        if (text_[pos_] == close) return error_at("trailing comma", pos_ + 1);
    }
    return true;
}

// Returns the key with the colon consumed, so the cursor is ready for the value, or an empty
// optional at the end of the object. Repeated keys are not detected; each is handed out in turn.
Result<std::optional<std::string>> JsonReader::next_key() {
    VEMRIX_TRY(bool more, next_member('}', "EOF while parsing an object", "expected `,` or `}`"));
    if (!more) return std::optional<std::string>();
    if (text_[pos_] != '"') return error_at("key must be a string", pos_ + 1);
    ++pos_;
    VEMRIX_TRY(std::string key, parse_string_body());
    // Marks the offset just past the key's closing quote, before any whitespace or colon: 4 for
    // {"a" : 1}.
    key_end_ = pos_;
    skip_ws();
    if (pos_ >= text_.size()) return error_here("EOF while parsing an object");
    if (text_[pos_] != ':') return error_at("expected `:`", pos_ + 1);
    ++pos_;
    first_.set(static_cast<size_t>(depth_), true);
    return std::optional<std::string>(std::move(key));
}

Status JsonReader::begin_array(std::string_view expected) {
    VEMRIX_TRY(Kind k, peek_kind());
    if (k != Kind::Array) return invalid_type(expected);
    ++pos_;
    return enter();
}

// Says only that something other than the closing bracket follows; whether it is a valid value
// shows when it is read. That is how [,1] fails, with "expected value" at the comma.
Result<bool> JsonReader::next_element() {
    VEMRIX_TRY(bool more, next_member(']', "EOF while parsing a list", "expected `,` or `]`"));
    if (more) first_.set(static_cast<size_t>(depth_), true);
    return more;
}

// Builds the tree by recursion through the same public steps that callers use. The argument has no
// effect; nesting is limited by depth_ in enter, which also counts containers the caller has
// already opened.
Result<nlohmann::json> JsonReader::parse_any(int /*depth*/) {
    VEMRIX_TRY(Kind k, peek_kind());
    switch (k) {
        case Kind::Null:
            VEMRIX_TRY_STATUS(parse_literal("null"));
            return nlohmann::json(nullptr);
        case Kind::Bool: {
            VEMRIX_TRY(bool b, read_bool());
            return nlohmann::json(b);
        }
        case Kind::Number: {
            VEMRIX_TRY(Number n, parse_number());
            // Keeping the three number kinds apart preserves the full 64-bit integer ranges, which
            // a double could not hold exactly.
            if (n.kind == Number::Unsigned) return nlohmann::json(n.u);
            if (n.kind == Number::Negative) return nlohmann::json(n.i);
            return nlohmann::json(n.f);
        }
        case Kind::String: {
            ++pos_;
            VEMRIX_TRY(std::string s, parse_string_body());
            return nlohmann::json(std::move(s));
        }
        case Kind::Array: {
            VEMRIX_TRY_STATUS(begin_array());
            nlohmann::json arr = nlohmann::json::array();
            while (true) {
                VEMRIX_TRY(bool more, next_element());
                if (!more) break;
                VEMRIX_TRY(nlohmann::json v, parse_any(0));
                arr.push_back(std::move(v));
            }
            return arr;
        }
        case Kind::Object: {
            VEMRIX_TRY_STATUS(begin_object());
            nlohmann::json obj = nlohmann::json::object();
            while (true) {
                VEMRIX_TRY(auto key, next_key());
                if (!key) break;
                VEMRIX_TRY(nlohmann::json v, parse_any(0));
                // The last of several equal keys wins: {"a":1,"a":2} yields 2. The default
                // nlohmann object sorts its keys, so the order in the text is not kept.
                obj[*key] = std::move(v);
            }
            return obj;
        }
    }
    return error_here("expected value");
}

Result<nlohmann::json> JsonReader::read_value() { return parse_any(0); }

// Steps over one whole value without building a tree, typically for a key the caller does not
// know. The value is still checked in full, under the same nesting limit: a bad escape or 1e400
// inside it is an error just as in read_value.
Status JsonReader::skip_value() {
    VEMRIX_TRY(Kind k, peek_kind());
    switch (k) {
        case Kind::Null:
            return parse_literal("null");
        case Kind::Bool:
            return parse_literal(text_[pos_] == 't' ? "true" : "false");
        case Kind::Number: {
            VEMRIX_TRY(Number n, parse_number());
            (void)n;
            return ok_status();
        }
        case Kind::String: {
            ++pos_;
            // The string is decoded and dropped, since finding the closing quote means following
            // the escapes.
            VEMRIX_TRY(std::string s, parse_string_body());
            (void)s;
            return ok_status();
        }
        case Kind::Array: {
            VEMRIX_TRY_STATUS(begin_array());
            while (true) {
                VEMRIX_TRY(bool more, next_element());
                if (!more) return ok_status();
                VEMRIX_TRY_STATUS(skip_value());
            }
        }
        case Kind::Object: {
            VEMRIX_TRY_STATUS(begin_object());
            while (true) {
                VEMRIX_TRY(auto key, next_key());
                if (!key) return ok_status();
                VEMRIX_TRY_STATUS(skip_value());
            }
        }
    }
    return ok_status();
}

// To be called after the outermost value. Only whitespace may remain, so the text 1 2 is refused
// at its second number.
Status JsonReader::expect_end() {
    skip_ws();
    if (pos_ < text_.size()) return error_at("trailing characters", pos_ + 1);
    return ok_status();
}

}  // namespace vemrix
