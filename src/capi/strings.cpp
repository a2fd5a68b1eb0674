/*
 * Carries text across the C boundary in both directions. Incoming strings are checked and borrowed
 * without a copy, while outgoing ones are either allocated with malloc for the host to give back
 * or written into a buffer the host supplies. Both buffer functions share copy_prefix and differ
 * in what they return.
 */
#include "capi/strings.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/text/utf8.h"

namespace vemrix::capi {

std::optional<std::string_view> take_cstr(const char* s) noexcept {
    if (s == nullptr) return std::nullopt;
    std::string_view text(s);
    // NULL and invalid UTF-8 give the same result, so callers that must tell them apart test for
    // NULL first.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

char* to_owned_cstr(std::string_view text) {
    const size_t nul = text.find('\0');
    // "ab\0cd" becomes "ab" in a block of 3 bytes.
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    // An empty view may carry no pointer at all.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

namespace {

size_t copy_prefix(std::string_view name, char* buf, size_t cap) noexcept {
    // `cap` must be at least 1, or the subtraction would wrap around; both callers check this. One
    // byte is kept for the NUL.
    const size_t n = std::min(name.size(), cap - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return n;
}

}  // namespace

size_t copy_name_counting_bytes(std::string_view name, char* buf, size_t cap) noexcept {
    if (buf == nullptr || cap == 0) return name.size();
    return copy_prefix(name, buf, cap);
}

size_t copy_name_reporting_size(std::string_view name, char* buf, size_t cap) noexcept {
    if (buf != nullptr && cap != 0) copy_prefix(name, buf, cap);
    // Computed from the full name, so a shortened copy does not change the result.
    return name.size() + 1;
}

}  // namespace vemrix::capi
