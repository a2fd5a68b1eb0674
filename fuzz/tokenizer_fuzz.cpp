// Encoding arbitrary bytes with small embedded tokenizers never crashes or
// reads out of bounds: invalid UTF-8 is an error, everything else encodes,
// and decoding any ids is safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "engine/tokenizer/pre_tokenizers.h"
#include "engine/tokenizer/regex.h"
#include "engine/tokenizer/tokenizer.h"
#include "engine/tokenizer/unicode.h"

using namespace vemrix::tokenizer;

namespace {

// Byte-level BPE: every byte character plus a few merges, behind NFC, a
// regex split and added tokens.
std::string byte_level_json() {
    nlohmann::json vocab = nlohmann::json::object();
    uint32_t id = 0;
    for (char32_t c : bytes_to_chars()) vocab[utf8_encode(c)] = id++;
    const std::vector<std::string> merges = {"Ġ t", "h e", "Ġt he", "i n", "Ġ a", "e r", "o n", "Ġ Ġ"};
    for (const auto& m : merges) {
        const size_t sp = m.find(' ');
        const std::string merged = m.substr(0, sp) + m.substr(sp + 1);
        if (!vocab.contains(merged)) vocab[merged] = id++;
    }
    nlohmann::json j = {
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"},
             {"pattern", {{"Regex", R"((?i:'s|'t)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+(?!\S)|\s+)"}}},
             {"behavior", "Isolated"},
             {"invert", false}},
            {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
        {"post_processor", {{"type", "ByteLevel"}, {"trim_offsets", true}, {"add_prefix_space", true}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"added_tokens",
         {{{"id", id}, {"content", "<|end|>"}, {"special", true}, {"lstrip", true}, {"rstrip", true}},
          {{"id", id + 1}, {"content", "ab"}, {"special", false}, {"single_word", true}, {"normalized", true}}}}};
    return j.dump();
}

// WordPiece behind the BERT normalizer, with a template and truncation.
std::string wordpiece_json() {
    nlohmann::json vocab = {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"the", 3}, {"##s", 4}, {"a", 5}, {"##b", 6}, {"!", 7}};
    nlohmann::json j = {
        {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}, {"strip_accents", nullptr}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"model", {{"vocab", vocab}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", "[CLS] $A [SEP]"},
          {"pair", "[CLS] $A [SEP] $B:1 [SEP]:1"},
          {"special_tokens",
           {{"[CLS]", {{"id", "[CLS]"}, {"ids", {1}}, {"tokens", {"[CLS]"}}}},
            {"[SEP]", {{"id", "[SEP]"}, {"ids", {2}}, {"tokens", {"[SEP]"}}}}}}}},
        {"decoder", {{"type", "WordPiece"}}},
        {"truncation", {{"max_length", 16}, {"stride", 1}, {"strategy", "LongestFirst"}, {"direction", "Left"}}},
        {"padding", {{"strategy", {{"Fixed", 12}}}, {"pad_id", 0}, {"pad_token", "[UNK]"}}}};
    return j.dump();
}

// Whether our word matchers' Unicode tables (utf8proc's categories and the
// White_Space property) and Oniguruma's class the code point alike as a
// letter, number or space. They need not: Debian's Oniguruma 6.9.8 knows
// Unicode 14.0, utf8proc 2.8 Unicode 15.0 (U+31600, a letter since Unicode 15,
// is no letter to Oniguruma).
bool classed_alike(char32_t c) {
    static const std::vector<std::shared_ptr<Regex>> onig = [] {
        std::vector<std::shared_ptr<Regex>> v;
        for (const char* p : {R"(\p{L})", R"(\p{N})", R"(\s)"}) v.push_back(Regex::compile(p, false).value());
        return v;
    }();
    static std::unordered_map<char32_t, bool> seen;
    if (auto it = seen.find(c); it != seen.end()) return it->second;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool space = is_whitespace(c);
    const bool ours[3] = {!space && cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO,
                          !space && cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO, space};
    const std::string one = utf8_encode(c);
    std::vector<Offsets> found;
    bool alike = true;
    for (size_t k = 0; k < 3; ++k) {
        onig[k]->find_all(one, found);
        alike = alike && (!found.empty()) == ours[k];
    }
    return seen[c] = alike;
}

// The hand-written word matchers must agree with Oniguruma on any text whose
// code points both tables class alike.
void check_word_patterns(const std::string& text) {
    for (size_t i = 0; i < text.size();)
        if (!classed_alike(utf8_next(text, i))) return;
    static const std::vector<std::pair<std::shared_ptr<Regex>, std::shared_ptr<Regex>>> pairs = [] {
        std::vector<std::pair<std::shared_ptr<Regex>, std::shared_ptr<Regex>>> v;
        for (const char* p :
             {R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
              R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
              R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"})
            v.emplace_back(Regex::compile(p).value(), Regex::compile(p, false).value());
        return v;
    }();
    std::vector<Offsets> a, b;
    for (const auto& [native, onig] : pairs) {
        native->find_all(text, a);
        onig->find_all(text, b);
        if (a != b) __builtin_trap();
    }
}

const Tokenizer& get(int which) {
    static const Tokenizer a = Tokenizer::from_json_string(byte_level_json()).value();
    static const Tokenizer b = Tokenizer::from_json_string(wordpiece_json()).value();
    return which == 0 ? a : b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Tokenizer& t = get(data[0] & 1);
    const bool as_pair = data[0] & 2;
    const std::string second = text.substr(text.size() / 2);  // may start inside a character
    const bool valid = utf8_invalid_at(text) == std::string::npos &&
                       (!as_pair || utf8_invalid_at(second) == std::string::npos);
    auto e = as_pair ? t.encode_pair(text, second, true) : t.encode(text, data[0] & 4);
    if (utf8_invalid_at(text) == std::string::npos) check_word_patterns(text);
    if (valid && !e.ok() && e.error().to_string().find("Truncation") == std::string::npos) __builtin_trap();
    if (!valid && e.ok()) __builtin_trap();
    if (e.ok()) {
        for (const auto& [s, end] : e->offsets)
            if (s > end || end > text.size()) __builtin_trap();
        (void)t.decode(e->ids, data[0] & 8);
    }
    // Arbitrary ids decode without harm.
    std::vector<uint32_t> ids;
    for (size_t i = 1; i + 1 < size; i += 2) ids.push_back(static_cast<uint32_t>(data[i]) * 4 + data[i + 1]);
    (void)t.decode(ids, false);
    return 0;
}
