/*
 * Builds per-layer weight names from templates and splits a bracketed row range off a weight name.
 * The two public functions do not depend on each other; the range parser answers nullopt instead
 * of an error for text that does not fit.
 */
#include "engine/weights/layer_names.h"

#include <charconv>

namespace vemrix {

std::string layer_name(std::string_view tmpl, uint64_t index) {
    const std::string idx = std::to_string(index);
    std::string out;
    out.reserve(tmpl.size() + 8);
    size_t pos = 0;
    for (;;) {
        const size_t hit = tmpl.find("{}", pos);
        if (hit == std::string_view::npos) {
            out.append(tmpl.substr(pos));
            return out;
        }
        out.append(tmpl.substr(pos, hit - pos));
        out.append(idx);
        // Continues after the placeholder in the template, so inserted digits are never searched
        // again: "{}.{}" with index 3 gives "3.3".
        pos = hit + 2;
    }
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_name_text(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// An unsigned 64-bit decimal: digits only after an optional '+'.
std::optional<uint64_t> parse_name_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Also catches a lone "+", whose sign has just been removed.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // With only digits left, this fails when the number does not fit 64 bits.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<RowRange> parse_row_range_suffix(std::string_view name) {
    if (name.empty() || name.back() != ']') return std::nullopt;
    const size_t open = name.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    // The last character is ']', so '[' lies at least one place before it and the length cannot
    // wrap. For "w[0:4]" it is 6 - 1 - 2 = 3, giving "0:4".
    const std::string_view inner = name.substr(open + 1, name.size() - open - 2);
    const size_t colon = inner.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto start = parse_name_u64(trim_name_text(inner.substr(0, colon)));
    const auto end = parse_name_u64(trim_name_text(inner.substr(colon + 1)));
    if (!start || !end || *start >= *end) return std::nullopt;
    return RowRange{std::string(name.substr(0, open)), *start, *end};
}

}  // namespace vemrix
