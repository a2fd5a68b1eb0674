// Loading arbitrary bytes as tokenizer.json never crashes, never takes memory
// out of proportion to the input and never throws: it is a tokenizer or an
// error. A tokenizer that loads encodes and decodes a short text safely. The
// quick pass over the vocabulary and merges reads exactly what the general
// reader (the stream reader, which never takes it) reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/tokenizer/json_limits.h"
#include "engine/tokenizer/json_reader.h"
#include "engine/tokenizer/tokenizer.h"

using namespace vemrix::tokenizer;

namespace {

bool same_strings(const TokenStrings& a, const TokenStrings& b) {
    if (a.size() != b.size()) return false;
    for (uint32_t e = 0; e < a.size(); ++e)
        if (a.at(e) != b.at(e)) return false;
    return true;
}

void check_quick_pass(std::string_view text) {
    const size_t budget = text.size() + (size_t{1} << 20);
    std::istringstream in{std::string(text)};
    auto general = parse_tokenizer_json(in, budget);
    auto quick = parse_tokenizer_json(text, budget);
    if (general.ok() != quick.ok()) __builtin_trap();
    if (!general.ok()) {
        if (general.error().to_string() != quick.error().to_string()) __builtin_trap();
        return;
    }
    const StreamedModelParts& g = general->model;
    const StreamedModelParts& q = quick->model;
    if (general->tree != quick->tree || g.vocab_shape != q.vocab_shape ||
        g.has_merges != q.has_merges || g.vocab_error.has_value() != q.vocab_error.has_value() ||
        g.merges_error.has_value() != q.merges_error.has_value())
        __builtin_trap();
    if (g.vocab.size() != q.vocab.size() || !same_strings(g.pieces, q.pieces) ||
        g.scores.size() != q.scores.size() || g.merges.size() != q.merges.size())
        __builtin_trap();
    for (uint32_t e = 0; e < g.vocab.size(); ++e)
        if (g.vocab.token(e) != q.vocab.token(e)) __builtin_trap();
    VocabTable gv = g.vocab, qv = q.vocab;
    if (gv.finish("v").ok() != qv.finish("v").ok() || gv.id_bound() != qv.id_bound())
        __builtin_trap();
    for (uint32_t id = 0; id < gv.id_bound(); ++id)
        if (gv.at(id) != qv.at(id)) __builtin_trap();
    for (size_t i = 0; i < g.scores.size(); ++i)
        if (std::memcmp(&g.scores[i], &q.scores[i], sizeof(double)) != 0) __builtin_trap();
    for (size_t i = 0; i < g.merges.size(); ++i)
        if (g.merges.at(i) != q.merges.at(i)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_quick_pass(text);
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
