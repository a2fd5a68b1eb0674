// Reading tokenizer.json values with errors that name the offending field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/result.h"

namespace vemrix::tokenizer {

using Json = nlohmann::json;

inline Error field_error(const std::string& path, const std::string& what) {
    return make_error("invalid tokenizer.json field \"{}\": {}", path, what);
}

// The library calls integers and floats alike "number", so a refused 3.5 or -1 is reported as "got
// number".
inline std::string json_kind(const Json& j) { return j.type_name(); }

// A required object member; `path` names the member in errors.
inline Result<const Json*> json_member(const Json& obj, const char* key, const std::string& path) {
    // A parent of the wrong type is reported under its own path, an absent member under the path
    // with the key added. The pointer returned at the end points into `obj` and lasts no longer
    // than it does.
    if (!obj.is_object()) return field_error(path, "expected an object");
    auto it = obj.find(key);
    if (it == obj.end()) return field_error(path + "." + key, "missing");
    return &*it;
}

// Optional member: nullptr when absent or null.
inline const Json* json_optional(const Json& obj, const char* key) {
    // A value that is not an object counts as having no members, so callers see "absent" here
    // where json_member would report an error.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

inline Result<std::string> json_string(const Json& obj, const char* key, const std::string& path) {
    VEMRIX_TRY(const Json* v, json_member(obj, key, path));
    // json_member lets null through as present, so null fails here with "got null";
    // json_opt_string treats it as absent.
    if (!v->is_string()) return field_error(path + "." + key, "expected a string, got " + json_kind(*v));
    return v->get<std::string>();
}

inline Result<std::optional<std::string>> json_opt_string(const Json& obj, const char* key,
                                                          const std::string& path) {
    const Json* v = json_optional(obj, key);
    if (v == nullptr) return std::optional<std::string>{};
    if (!v->is_string()) return field_error(path + "." + key, "expected a string, got " + json_kind(*v));
    return std::optional<std::string>(v->get<std::string>());
}

inline Result<bool> json_bool(const Json& obj, const char* key, const std::string& path, bool fallback) {
    const Json* v = json_optional(obj, key);
    // Only absent and null take the fallback; a value of another type, such as "true" in quotes,
    // is an error.
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return field_error(path + "." + key, "expected a boolean, got " + json_kind(*v));
    return v->get<bool>();
}

inline Result<uint64_t> json_uint(const Json& obj, const char* key, const std::string& path,
                                  std::optional<uint64_t> fallback, uint64_t max = UINT32_MAX) {
    const Json* v = json_optional(obj, key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return field_error(path + "." + key, "missing");
    }
    // Parsed text holds 7 as unsigned, while a Json built from an int holds it as signed, so both
    // forms are taken. 7.0 is a float and is refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
        return field_error(path + "." + key, "expected a non-negative integer, got " + json_kind(*v));
    const uint64_t x = v->get<uint64_t>();
    // With the default `max`, 4294967295 passes and 4294967296 fails. The fallback has already
    // been returned without this check.
    if (x > max) return field_error(path + "." + key, "value out of range");
    return x;
}

// Limits the nesting of "Sequence" steps so hostile files cannot exhaust
// the stack: `ok()` is false beyond 32 levels.
class NestingGuard {
public:
    // The count rises before `ok()` can be asked: with 32 guards alive it is still true, with 33
    // it is false.
    NestingGuard() { ++depth(); }
    ~NestingGuard() { --depth(); }
    // A copy would lower the count a second time for a single raise.
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool ok() const { return depth() <= 32; }

private:
    static int& depth() {
        // One count per thread, so parses running side by side do not add up.
        thread_local int d = 0;
        return d;
    }
};

// A string holding exactly one character.
Result<char32_t> json_char(const Json& obj, const char* key, const std::string& path,
                           std::optional<char32_t> fallback);

}  // namespace vemrix::tokenizer
