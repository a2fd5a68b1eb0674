// JsonRecord<R>: strict reading of a JSON object (or positional array) into
// a plain record R, with the rules every configuration file of the model
// layer follows:
//
//   - keys are compared exactly (byte for byte, after unescaping) with each
//     field's name and its aliases; a key that names no field is skipped with
//     its value (which must still be well-formed JSON);
//   - a field given a second time fails at its key with "duplicate field `{name}`"
//     (an alias counts as its field; the message names the field);
//   - after the closing brace, the first missing Required field in declaration
//     order fails with "missing field `{name}`";
//   - a JSON array in place of the object is read positionally in declaration
//     order; when it ends before a Required or Optional field it fails with
//     "invalid length {n}, expected struct {R} with {N} elements", n being the
//     number of fields before the missing one; Default fields take their
//     defaults; more than N elements fail with "invalid length {count},
//     expected fewer elements in array";
//   - any other value fails with "invalid type: {what}, expected struct {R}";
//   - `parse` allows only whitespace after the value ("trailing characters"),
//     and an empty text fails with "EOF while parsing a value".
// Every message ends in " at line {} column {}" (see JsonReader).
//
// Presence of a field:
//   Required  object: "missing field"; array: "invalid length"
//   Optional  object: keeps the initial value (none for std::optional);
//             array: "invalid length" (a null element still gives none)
//   Default   object and array: keeps the initial value
// The initial values are those of the record passed to `read`/`parse`
// (R{} unless given), so defaults live in R's member initializers.
//
// Example:
//   struct Gpt2Config { uint64_t n_ctx = 0; std::optional<std::string> act; std::string model_type
//   = "gpt2"; }; static const auto kReader = JsonRecord<Gpt2Config>("Gpt2Config")
//       .field(json_field("n_ctx", &Gpt2Config::n_ctx, FieldPresence::Required))
//       .field(json_field("activation_function", &Gpt2Config::act, FieldPresence::Optional))
//       .field(json_field("model_type", &Gpt2Config::model_type).alias("type"));
//   Result<Gpt2Config> c = kReader.parse(text);
//
// Value types read by json_field (through JsonValue<T>): uint64_t/size_t
// ("usize"), uint32_t ("u32"), float ("f32"), double ("f64"), bool, std::string,
// std::vector<T> (a JSON array), std::optional<T> (null gives none) and
// nlohmann::json (any value). Other types: give json_field a reader function
// `Result<T>(JsonReader&)`, or use json_field_with for a whole-record hook.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/result.h"
#include "engine/json/json_reader.h"

namespace vemrix {

enum class FieldPresence { Required, Optional, Default };

// How one value type is read from JSON.
template <typename T>
struct JsonValue;

template <>
struct JsonValue<uint64_t> {
    static Result<uint64_t> read(JsonReader& r) { return r.read_u64("usize"); }
};
template <>
struct JsonValue<uint32_t> {
    static Result<uint32_t> read(JsonReader& r) { return r.read_u32("u32"); }
};
template <>
struct JsonValue<float> {
    static Result<float> read(JsonReader& r) { return r.read_f32("f32"); }
};
template <>
struct JsonValue<double> {
    static Result<double> read(JsonReader& r) { return r.read_f64("f64"); }
};
template <>
struct JsonValue<bool> {
    static Result<bool> read(JsonReader& r) { return r.read_bool("a boolean"); }
};
template <>
struct JsonValue<std::string> {
    static Result<std::string> read(JsonReader& r) { return r.read_string("a string"); }
};
template <>
struct JsonValue<nlohmann::json> {
    static Result<nlohmann::json> read(JsonReader& r) { return r.read_value(); }
};
template <typename T>
struct JsonValue<std::optional<T>> {
    static Result<std::optional<T>> read(JsonReader& r) {
        VEMRIX_TRY(bool is_null, r.take_null());
        if (is_null) return std::optional<T>();
        VEMRIX_TRY(T v, JsonValue<T>::read(r));
        return std::optional<T>(std::move(v));
    }
};
template <typename T>
struct JsonValue<std::vector<T>> {
    static Result<std::vector<T>> read(JsonReader& r) {
        VEMRIX_TRY_STATUS(r.begin_array("a sequence"));
        std::vector<T> out;
        while (true) {
            VEMRIX_TRY(bool more, r.next_element());
            if (!more) return out;
            VEMRIX_TRY(T v, JsonValue<T>::read(r));
            out.push_back(std::move(v));
        }
    }
};

// One field of a record: its name, aliases, presence and how its value is
// read into the record.
template <typename R>
struct JsonField {
    std::string name;
    std::vector<std::string> aliases;
    FieldPresence presence = FieldPresence::Default;
    std::function<Status(JsonReader&, R&)> read;

    JsonField alias(std::string key) && {
        aliases.push_back(std::move(key));
        return std::move(*this);
    }
    bool matches(std::string_view key) const {
        if (key == name) return true;
        for (const auto& a : aliases)
            if (key == a) return true;
        return false;
    }
};

// A field stored in `member`, read by JsonValue<T>.
template <typename R, typename T>
JsonField<R> json_field(std::string name, T R::*member,
                        FieldPresence presence = FieldPresence::Default) {
    return JsonField<R>{std::move(name), {}, presence, [member](JsonReader& r, R& rec) -> Status {
                            VEMRIX_TRY(rec.*member, JsonValue<T>::read(r));
                            return ok_status();
                        }};
}

// A field stored in `member`, read by `reader` (Result<T>(JsonReader&)).
template <typename R, typename T, typename Reader>
JsonField<R> json_field(std::string name, T R::*member, FieldPresence presence, Reader reader) {
    return JsonField<R>{
        std::move(name), {}, presence, [member, reader](JsonReader& r, R& rec) -> Status {
            VEMRIX_TRY(rec.*member, reader(r));
            return ok_status();
        }};
}

// A field whose value `hook` (Status(JsonReader&, R&)) reads itself.
template <typename R, typename Hook>
JsonField<R> json_field_with(std::string name, FieldPresence presence, Hook hook) {
    return JsonField<R>{
        std::move(name), {}, presence, std::function<Status(JsonReader&, R&)>(hook)};
}

template <typename R>
class JsonRecord {
  public:
    // `name` is the record's name in messages ("struct {name}").
    explicit JsonRecord(std::string name) : name_(std::move(name)) {}

    JsonRecord&& field(JsonField<R> f) && {
        fields_.push_back(std::move(f));
        return std::move(*this);
    }
    JsonRecord& field(JsonField<R> f) & {
        fields_.push_back(std::move(f));
        return *this;
    }

    const std::string& name() const { return name_; }
    std::string expecting() const { return "struct " + name_; }

    // One record value at the reader's position.
    Result<R> read(JsonReader& r, R initial = R{}) const {
        VEMRIX_TRY(JsonReader::Kind kind, r.peek_kind());
        if (kind == JsonReader::Kind::Object) return read_object(r, std::move(initial));
        if (kind == JsonReader::Kind::Array) return read_array(r, std::move(initial));
        return r.invalid_type(expecting());
    }

    // null gives none; otherwise as `read`.
    Result<std::optional<R>> read_optional(JsonReader& r, R initial = R{}) const {
        VEMRIX_TRY(bool is_null, r.take_null());
        if (is_null) return std::optional<R>();
        VEMRIX_TRY(R v, read(r, std::move(initial)));
        return std::optional<R>(std::move(v));
    }

    // A whole text holding exactly one record value.
    Result<R> parse(std::string_view text, R initial = R{}) const {
        JsonReader r(text);
        VEMRIX_TRY(R v, read(r, std::move(initial)));
        VEMRIX_TRY_STATUS(r.expect_end());
        return v;
    }

  private:
    Result<R> read_object(JsonReader& r, R rec) const {
        VEMRIX_TRY_STATUS(r.begin_object());
        std::vector<bool> seen(fields_.size(), false);
        while (true) {
            VEMRIX_TRY(std::optional<std::string> key, r.next_key());
            if (!key) break;
            size_t i = 0;
            while (i < fields_.size() && !fields_[i].matches(*key)) ++i;
            if (i == fields_.size()) {
                VEMRIX_TRY_STATUS(r.skip_value());
                continue;
            }
            if (seen[i])
                return r.error_at(fmt::format("duplicate field `{}`", fields_[i].name),
                                  r.last_key_end());
            seen[i] = true;
            VEMRIX_TRY_STATUS(fields_[i].read(r, rec));
        }
        for (size_t i = 0; i < fields_.size(); ++i)
            if (!seen[i] && fields_[i].presence == FieldPresence::Required)
                return r.error_here(fmt::format("missing field `{}`", fields_[i].name));
        return rec;
    }

    Result<R> read_array(JsonReader& r, R rec) const {
        VEMRIX_TRY_STATUS(r.begin_array());
        size_t i = 0;
        for (; i < fields_.size(); ++i) {
            VEMRIX_TRY(bool more, r.next_element());
            if (!more) break;
            VEMRIX_TRY_STATUS(fields_[i].read(r, rec));
        }
        if (i < fields_.size()) {
            // The array ended early: the remaining fields need defaults.
            for (size_t j = i; j < fields_.size(); ++j)
                if (fields_[j].presence != FieldPresence::Default)
                    return r.error_here(
                        fmt::format("invalid length {}, expected {} with {} elements", j,
                                    expecting(), fields_.size()));
            return rec;
        }
        size_t count = fields_.size();
        while (true) {
            VEMRIX_TRY(bool more, r.next_element());
            if (!more) break;
            VEMRIX_TRY_STATUS(r.skip_value());
            ++count;
        }
        if (count > fields_.size())
            return r.error_here(
                fmt::format("invalid length {}, expected fewer elements in array", count));
        return rec;
    }

    std::string name_;
    std::vector<JsonField<R>> fields_;
};

}  // namespace vemrix
