/*
 * Turns an activation name from text into an Activation value, lower-casing it first so that
 * letter case does not matter and then comparing it with a fixed set of spellings.
 */
#include "engine/cpu/encoder/activation_names.h"

#include <utf8proc.h>

#include <cstdlib>

namespace vemrix {

namespace {

// Full Unicode lower-casing; bytes that are not valid UTF-8 are kept as they are.
std::string lower(std::string_view s) {
    // Built by appending, because a lower-cased character can take a different number of bytes
    // than the original.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // Copying one byte and stepping past it guarantees progress on malformed input.
        if (n <= 0) {
            out += s[i++];
            continue;
        }
        utf8proc_uint8_t buf[4];
        const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        i += static_cast<size_t>(n);
    }
    return out;
}

}  // namespace

Result<Activation> activation_from_str(std::string_view name) {
    const std::string l = lower(name);
    // These three spellings share one kind, so later code cannot tell them apart.
    if (l == "gelu" || l == "gelu_new" || l == "gelu_fast") return Activation::GeluNew;
    if (l == "relu") return Activation::Relu;
    if (l == "silu" || l == "swish") return Activation::Silu;
    if (l == "tanh") return Activation::Tanh;
    return Error("unknown activation function: " + std::string(name));
}

}  // namespace vemrix
