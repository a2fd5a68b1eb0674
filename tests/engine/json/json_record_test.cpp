/*
 * Parses JSON texts into a sample struct through one shared record reader and compares the
 * outcome: the filled struct for accepted texts, the message with line and column for refused
 * ones. Absent keys leave their fields at the start values, which are the struct's initialisers or
 * a record passed to parse. The last test drives JsonReader by hand, where the calls must follow
 * the order of the text.
 */
#include "engine/json/json_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/json/json_reader.h"

namespace vemrix {
namespace {

// The member order matters, because json_record_sample fills the struct as an aggregate. The
// defaulted operator== compares scale exactly, with no tolerance.
struct JsonRecordSample {
    uint64_t count = 0;             // required
    float scale = 1.5f;             // default
    std::string name = "x";         // default, alias "title"
    std::optional<uint64_t> limit;  // optional
    std::vector<std::string> tags;  // default
    bool flag = false;              // default
    uint32_t id = 7;                // default
    bool operator==(const JsonRecordSample&) const = default;
};

// The static is built on the first call and shared afterwards. The order of the field calls is
// also that of the positional array form: [5, 0.5, "n", null] sets count, scale, name and limit.
// The name given here appears in messages such as "expected struct Sample".
const JsonRecord<JsonRecordSample>& json_record_sample_reader() {
    using S = JsonRecordSample;
    using P = FieldPresence;
    static const JsonRecord<S> r = JsonRecord<S>("Sample")
                                       .field(json_field("count", &S::count, P::Required))
                                       .field(json_field("scale", &S::scale))
                                       .field(json_field("name", &S::name).alias("title"))
                                       .field(json_field("limit", &S::limit, P::Optional))
                                       .field(json_field("tags", &S::tags))
                                       .field(json_field("flag", &S::flag))
                                       .field(json_field("id", &S::id));
    return r;
}

// The default arguments repeat the struct's initialisers and must change with them, or texts that
// leave a field out no longer compare equal.
JsonRecordSample json_record_sample(uint64_t count, float scale = 1.5f, std::string name = "x",
                                    std::optional<uint64_t> limit = std::nullopt,
                                    std::vector<std::string> tags = {}, bool flag = false,
                                    uint32_t id = 7) {
    return {count, scale, std::move(name), limit, std::move(tags), flag, id};
}

TEST(JsonRecord, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        JsonRecordSample want;
    } cases[] = {
        {R"({"count": 3})", json_record_sample(3)},
        {" \n{\"count\": 3}\r\n\t ", json_record_sample(3)},
        {R"({"count": 3, "title": "t"})", json_record_sample(3, 1.5f, "t")},
        {R"({"scale": 2, "count": 0, "limit": null})", json_record_sample(0, 2.0f)},
        {R"({"count": 18446744073709551615, "limit": 5, "tags": ["a", "b\u00e9\ud83d\ude00"]})",
         json_record_sample(UINT64_MAX, 1.5f, "x", 5, {"a", "b\xc3\xa9\xf0\x9f\x98\x80"})},
        // Unknown keys are skipped whatever they hold, also when repeated.
        {R"({"other": {"a": [1, {"b": null}], "c": "\"}"}, "count": 1, "other": -2.5e-3})",
         json_record_sample(1)},
        // Keys are exact: another letter case is an unknown key.
        {R"({"count": 1, "Name": "y", "name\u0000": "z"})", json_record_sample(1)},
        {R"({"count": 1, "scale": 1e-999, "x": 0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001})",
         json_record_sample(1, 0.0f)},
        {R"({"count": 1, "scale": 1e2, "flag": true, "id": 4294967295})",
         json_record_sample(1, 100.0f, "x", std::nullopt, {}, true, 4294967295u)},
        // Positional form: Default fields may be left off at the end.
        {R"([5, 0.5, "n", null])", json_record_sample(5, 0.5f, "n")},
        {R"([5, 0.5, "n", 9, ["t"], true, 1])",
         json_record_sample(5, 0.5f, "n", 9, {"t"}, true, 1)},
    };
    for (const auto& c : cases) {
        auto r = json_record_sample_reader().parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

// -1e300 fits a double but not a float, so it becomes minus infinity and the parse still succeeds;
// 1e999, too large even for a double, is an error in the message test. 3.4028234e38 lies closest
// to the largest float and rounds to it.
TEST(JsonRecord, FloatsOutsideTheF32RangeBecomeInfinite) {
    auto r = json_record_sample_reader().parse(R"({"count": 1, "scale": -1e300})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->scale, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(json_record_sample_reader().parse(R"({"count": 1, "scale": 3.4028234e38})")->scale,
              std::numeric_limits<float>::max());
}

TEST(JsonRecord, InitialValuesAreTheDefaults) {
    JsonRecordSample initial;
    initial.name = "family default";
    initial.limit = 3;
    // Parsing starts from the given record, so the absent limit keeps its 3 although an Optional
    // field otherwise ends up without a value.
    auto r = json_record_sample_reader().parse(R"({"count": 1})", initial);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "family default");
    EXPECT_EQ(r->limit, std::optional<uint64_t>(3));
}

TEST(JsonRecord, MessagesNameTheProblemAndItsPosition) {
    // The column is that of the last character of the offending piece, counted from 1 in its line:
    // in {"count": -1} the number takes columns 11 and 12, so 12 is reported. Empty text has read
    // nothing, hence column 0. An integer that fits 64 bits but not the field is an invalid value,
    // as 4294967296 for the u32 id; one beyond 64 bits is read as floating point and becomes an
    // invalid type.
    struct Case {
        const char* text;
        // In the positional form the Optional limit must be written, if just as null: [1, 2, "n"]
        // fails at length 3. Values under unknown keys are skipped but still checked, so a bad
        // escape or 1e999 under "x" is an error.
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `count` at line 1 column 2"},
        {"{\n  \"scale\": 1\n}", "missing field `count` at line 3 column 1"},
        {R"({"count": 1, "count": 1})", "duplicate field `count` at line 1 column 20"},
        {R"({"count": 1, "name": "a", "title": "b"})",
         "duplicate field `name` at line 1 column 33"},
        {R"({"count": 1} x)", "trailing characters at line 1 column 14"},
        {R"({"count": 1}{})", "trailing characters at line 1 column 13"},
        {R"({"count": -1})", "invalid value: integer `-1`, expected usize at line 1 column 12"},
        {R"({"count": -0})",
         "invalid type: floating point `-0.0`, expected usize at line 1 column 12"},
        {R"({"count": 12.0})",
         "invalid type: floating point `12.0`, expected usize at line 1 column 14"},
        {R"({"count": 1e3})",
         "invalid type: floating point `1000.0`, expected usize at line 1 column 13"},
        {R"({"count": "3"})", "invalid type: string \"3\", expected usize at line 1 column 13"},
        {R"({"count": null})", "invalid type: null, expected usize at line 1 column 14"},
        {R"({"count": [1]})", "invalid type: sequence, expected usize at line 1 column 11"},
        {R"({"count": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column "
         "30"},
        {R"({"count": 1, "id": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {R"({"count": 1, "scale": "2"})",
         "invalid type: string \"2\", expected f32 at line 1 column 25"},
        {R"({"count": 1, "name": null})",
         "invalid type: null, expected a string at line 1 column 25"},
        {R"({"count": 1, "flag": 1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 22"},
        {R"({"count": 1, "tags": "a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 24"},
        {R"({"count": 1, "tags": [1]})",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {"[1, 2, \"n\"]",
         "invalid length 3, expected struct Sample with 7 elements at line 1 column 11"},
        {"[1, 2, \"n\", 4, [], false, 1, 8]",
         "invalid length 8, expected fewer elements in array at line 1 column 31"},
        // Syntax.
        {R"({"count": 1,})", "trailing comma at line 1 column 13"},
        {R"({"count" 1})", "expected `:` at line 1 column 10"},
        {R"({"count": 1 "x": 2})", "expected `,` or `}` at line 1 column 13"},
        {R"({count: 1})", "key must be a string at line 1 column 2"},
        {R"({"count": 01})", "invalid number at line 1 column 12"},
        {R"({"count": tru})", "expected ident at line 1 column 14"},
        {R"({"count": 1)", "EOF while parsing an object at line 1 column 11"},
        {R"({"count": "ab)", "EOF while parsing a string at line 1 column 13"},
        {"{\"count\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"count": 1, "x": "\q"})", "invalid escape at line 1 column 21"},
        {R"({"count": 1, "x": "\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 25"},
        {"{\"count\": 1, \"x\": \"\xff\"}", "invalid unicode code point at line 1 column 20"},
        {R"({"count": 1, "x": 1e999})", "number out of range at line 1 column 23"},
        {R"({"count": 1, "x": [1, 2,]})", "trailing comma at line 1 column 25"},
        {R"({"count": 1, "x": -})", "invalid number at line 1 column 20"},
    };
    for (const auto& c : cases) {
        auto r = json_record_sample_reader().parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    }
}

TEST(JsonRecord, NestingIsLimitedAlsoInSkippedValues) {
    std::string deep = R"({"count": 1, "x": )";
    // The brackets are balanced, so depth alone is at fault. 200 levels are refused and 100
    // accepted, which leaves the exact limit open; the message is therefore compared by its
    // beginning, without the column number.
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    auto r = json_record_sample_reader().parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
        << r.error().to_string();
    std::string ok = R"({"count": 1, "x": )";
    ok += std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(json_record_sample_reader().parse(ok).ok());
}

TEST(JsonReader, PullsValuesInTextOrder) {
    JsonReader r(R"( {"a": [1, -2, 3.5], "b": {"c": "d"}, "e": null} )");
    ASSERT_TRUE(r.begin_object().ok());
    auto k = r.next_key();
    ASSERT_TRUE(k.ok() && *k == std::optional<std::string>("a"));
    ASSERT_TRUE(r.begin_array().ok());
    // next_element has to come before the read of an element. The false after 3.5 has already
    // closed the array, so next_key can follow at once.
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u64(), 1u);
    ASSERT_TRUE(*r.next_element());
    auto neg = r.read_integer("i64");
    ASSERT_TRUE(neg.ok());
    EXPECT_TRUE(neg->negative);
    // bits holds the two's complement pattern, so the cast gives back -2; negative reports the
    // sign separately.
    EXPECT_EQ(static_cast<int64_t>(neg->bits), -2);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_f32(), 3.5f);
    EXPECT_FALSE(*r.next_element());
    k = r.next_key();
    ASSERT_TRUE(k.ok() && *k == std::optional<std::string>("b"));
    // read_value takes the whole nested object in one go, without begin_object or next_key for its
    // inside.
    auto doc = r.read_value();
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["c"], "d");
    k = r.next_key();
    ASSERT_TRUE(k.ok() && *k == std::optional<std::string>("e"));
    EXPECT_TRUE(*r.take_null());
    k = r.next_key();
    ASSERT_TRUE(k.ok());
    EXPECT_FALSE(k->has_value());
    EXPECT_TRUE(r.expect_end().ok());
}

}  // namespace
}  // namespace vemrix
