// Intake of C strings and copies of returned strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemrix::capi {

// The bytes before the first NUL, when they form valid UTF-8; nullopt otherwise.
// The view borrows the caller's memory for the duration of the call.
std::optional<std::string_view> take_cstr(const char* s) noexcept;

// A library-owned copy of `text` for the host, NUL-terminated and allocated as
// exactly its length plus one byte; a NUL inside `text` ends the copy there.
char* to_owned_cstr(std::string_view text);

// Copies a model name into the caller's buffer: returns the bytes copied (or
// the name's length when buf is NULL or cap is 0), the NUL always written.
size_t copy_name_counting_bytes(std::string_view name, char* buf, size_t cap) noexcept;
// Same copy, but always returns the size the whole name needs (length + 1).
size_t copy_name_reporting_size(std::string_view name, char* buf, size_t cap) noexcept;

}  // namespace vemrix::capi
