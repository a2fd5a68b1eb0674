// Loading arbitrary bytes as tokenizer.json never crashes, never takes memory
// out of proportion to the input and never throws: it is a tokenizer or an
// error. A tokenizer that loads encodes and decodes a short text safely.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/tokenizer/json_limits.h"
#include "engine/tokenizer/tokenizer.h"

using namespace vemrix::tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = Tokenizer::from_json_string(text);
    if (!t.ok()) return 0;
    // Whatever loads was within the limits.
    if (measure_json_shape(text).max_depth > kMaxJsonDepth) __builtin_trap();
    for (const char* s : {"Hello, world!", "ab  <x> é日本 12", ""}) {
        auto e = t->encode(s, true);
        if (!e.ok()) continue;
        for (const auto& [b, end] : e->offsets)
            if (b > end || end > std::string_view(s).size()) __builtin_trap();
        (void)t->decode(e->ids, true);
        (void)t->decode(e->ids, false);
    }
    return 0;
}
