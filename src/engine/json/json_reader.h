// JsonReader: a strict, single-pass pull reader over one JSON text.
//
// The reader walks the text without building a document. Callers pull values
// in the order the text holds them; every failure is an `Error` whose message
// ends in " at line {} column {}" (1-based line, column = bytes consumed on
// that line), in the wording of serde_json's messages:
//   "EOF while parsing a value", "trailing characters", "expected value",
//   "invalid type: floating point `12.0`, expected usize",
//   "invalid value: integer `-1`, expected usize", "recursion limit exceeded", ...
// Nesting deeper than 128 arrays/objects is refused, also inside skipped values.
//
// Typical use (records are best read through `JsonRecord`, json_record.h):
//   JsonReader r(text);
//   VEMRIX_TRY_STATUS(r.begin_object());
//   while (true) {
//       VEMRIX_TRY(auto key, r.next_key());   // none at the closing brace
//       if (!key) break;
//       if (*key == "n") { VEMRIX_TRY(n, r.read_u64()); } else { VEMRIX_TRY_STATUS(r.skip_value());
//       }
//   }
//   VEMRIX_TRY_STATUS(r.expect_end());
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/result.h"

namespace vemrix {

class JsonReader {
  public:
    // What the next value is, judged from its first character.
    enum class Kind { Null, Bool, Number, String, Array, Object };

    explicit JsonReader(std::string_view text) : text_(text) {}

    // The kind of the next value (whitespace skipped, nothing consumed).
    // Errors: "EOF while parsing a value", "expected value".
    Result<Kind> peek_kind();
    // Consumes a `null` when one comes next; true when it did.
    Result<bool> take_null();

    // Scalars. `expected` names the wanted type in "invalid type" messages.
    // Unsigned integers: a JSON integer without fraction or exponent; a
    // negative one is an "invalid value", above the type's range too.
    Result<uint64_t> read_u64(std::string_view expected = "usize");
    Result<uint32_t> read_u32(std::string_view expected = "u32");
    // Any JSON number, narrowed to 32 bits.
    Result<float> read_f32(std::string_view expected = "f32");
    Result<double> read_f64(std::string_view expected = "f64");
    Result<bool> read_bool(std::string_view expected = "a boolean");
    Result<std::string> read_string(std::string_view expected = "a string");
    // A JSON integer (no fraction or exponent): its low 64 bits (two's
    // complement when negative) and its sign. Integers outside the 64-bit
    // ranges read as floating point, an invalid type here.
    struct Integer {
        uint64_t bits = 0;  // two's complement for negative values
        bool negative = false;
    };
    Result<Integer> read_integer(std::string_view expected);

    // Objects: `begin_object` consumes '{'; `next_key` consumes the separator
    // and the key with its ':' and returns it (unescaped), or none after the
    // closing '}'. The caller must read or skip the value after each key.
    Status begin_object(std::string_view expected = "a map");
    Result<std::optional<std::string>> next_key();
    // Arrays: `begin_array` consumes '['; `next_element` returns true when an
    // element follows (the caller then reads it) and false after ']'.
    Status begin_array(std::string_view expected = "a sequence");
    Result<bool> next_element();

    // Reads and discards one well-formed value of any kind.
    Status skip_value();
    // Reads one value of any kind into a document (for free-form sections
    // such as "id2label"). The document's objects are sorted by key, and a
    // key given twice keeps its last value.
    Result<nlohmann::json> read_value();

    // After the top-level value: only whitespace may follow ("trailing characters").
    Status expect_end();

    // An "invalid type: {what comes next}, expected {expected}" error; the
    // offending scalar is consumed first so that the position follows it.
    Error invalid_type(std::string_view expected);
    // `message` followed by the current position.
    Error error_here(std::string_view message) const;
    // `message` followed by the position of byte offset `at`.
    Error error_at(std::string_view message, size_t at) const;

    size_t offset() const { return pos_; }
    // Byte offset just past the last key that `next_key` returned.
    size_t last_key_end() const { return key_end_; }
    std::string_view text() const { return text_; }

  private:
    void skip_ws();
    Result<std::string> parse_string_body();  // after the opening quote
    struct Number {
        enum { Unsigned, Negative, Float } kind = Unsigned;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0.0;
    };
    Result<Number> parse_number();
    // A number without fraction or exponent ("invalid type" otherwise).
    Result<Number> parse_integer(std::string_view expected);
    Error invalid_value(const Number& n, std::string_view expected) const;
    // Before the next member of the open array or object: false after
    // consuming its `close`; otherwise true, past the separator that must
    // follow an earlier member.
    Result<bool> next_member(char close, std::string_view eof_message,
                             std::string_view separator_message);
    Status parse_literal(std::string_view word);
    Result<nlohmann::json> parse_any(int depth);
    Status enter();  // depth accounting for arrays and objects
    std::string describe_number(const Number& n) const;

    std::string_view text_;
    size_t pos_ = 0;
    size_t key_end_ = 0;
    int depth_ = 0;
    // Bit d: the open container at depth d has had a member or element.
    std::bitset<160> first_;
};

// The serde-style description of an unexpected float: "floating point `12.0`".
std::string json_float_description(double value);

}  // namespace vemrix
