#include "engine/tokenizer/json_limits.h"

#include <vector>

namespace vemrix::tokenizer {
namespace {

// Heap cost of one allocation of n bytes with the C library's allocator
// (16-byte granules, 8 bytes of header, at least 32).
constexpr size_t heap(size_t n) { return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16; }

// Costs of the tree's parts: a value slot in an array (16 bytes, with room
// for growth), an object member (tree node, key string and value), an array
// or object of its own, a string value and the heap bytes of a long string.
constexpr size_t kArraySlot = 24;
constexpr size_t kMember = heap(32 + 32 + 16);
constexpr size_t kArray = heap(24);
constexpr size_t kObject = heap(48);
constexpr size_t kString = heap(32);
constexpr size_t string_heap(size_t len) { return len > 15 ? heap(len + 1) : 0; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stops at kMaxJsonDepth + 1 levels: deeper text is refused anyway.
JsonShape measure(std::string_view t, bool stop_when_too_deep) {
    JsonShape out;
    // Per open container: true for an object. In an object, `key_next` says
    // whether the next string is a member name.
    std::vector<bool> is_object;
    bool key_next = false;
    auto slot = [&]() -> size_t {
        if (is_object.empty()) return 0;
        return is_object.back() ? 0 : kArraySlot;  // members are counted at their name
    };
    const size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = t[i];
        if (is_ws(c)) continue;
        switch (c) {
            case '[':
            case '{':
                out.estimated_bytes += slot() + (c == '[' ? kArray : kObject);
                is_object.push_back(c == '{');
                key_next = c == '{';
                if (is_object.size() > out.max_depth) out.max_depth = is_object.size();
                if (stop_when_too_deep && out.max_depth > kMaxJsonDepth) return out;
                break;
            case ']':
            case '}':
                if (!is_object.empty()) is_object.pop_back();
                key_next = false;
                break;
            case ',':
                key_next = !is_object.empty() && is_object.back();
                break;
            case ':':
                key_next = false;
                break;
            case '"': {
                const size_t start = i + 1;
                ++i;
                while (i < n && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
                const size_t len = (i < n ? i : n) - start;
                if (key_next) {
                    out.estimated_bytes += kMember + string_heap(len);
                } else {
                    out.estimated_bytes += slot() + kString + string_heap(len);
                }
                key_next = false;
                break;
            }
            default:
                // A number or literal: its bytes up to the next delimiter.
                out.estimated_bytes += slot();
                while (i + 1 < n && !is_ws(t[i + 1]) && t[i + 1] != ',' && t[i + 1] != ']' &&
                       t[i + 1] != '}' && t[i + 1] != ':')
                    ++i;
                break;
        }
    }
    return out;
}

}  // namespace

JsonShape measure_json_shape(std::string_view text) { return measure(text, false); }

Status check_json_limits(std::string_view text) {
    const JsonShape s = measure(text, true);
    if (s.max_depth > kMaxJsonDepth) {
        return make_error(
            "tokenizer.json is nested too deeply: more than {} levels of arrays and objects",
            kMaxJsonDepth);
    }
    const size_t limit = kMaxJsonTreeFactor * text.size() + kJsonTreeAllowance;
    if (s.estimated_bytes > limit) {
        return make_error(
            "tokenizer.json is refused: its values would take about {} MB in memory, more than {} "
            "times the "
            "file's {} bytes",
            s.estimated_bytes >> 20, kMaxJsonTreeFactor, text.size());
    }
    return ok_status();
}

}  // namespace vemrix::tokenizer
