/*
 * Writes a GGUF file's metadata out as one line of configuration JSON. gguf_metadata_to_config
 * settles the architecture name first, because it prefixes most of the keys read after it, then
 * prepares the rope scaling object and the vocabulary size, and formats everything into one
 * template. The small readers turn an absent or mistyped entry into an empty optional, which
 * becomes null or a default further on. Floats go through f32_json_text, which lays out the digits
 * and exponent from std::to_chars itself.
 */
#include "engine/weights/gguf_config.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/weights/metadata_value.h"

namespace vemrix {
namespace {

std::optional<uint32_t> read_int(const GgufMetadata& md, const std::string& key) {
    auto it = md.find(key);
    if (it == md.end()) return std::nullopt;
    auto v = metadata_unsigned(it->second);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<float> read_float(const GgufMetadata& md, const std::string& key) {
    auto it = md.find(key);
    if (it == md.end() || !it->second.is_number()) return std::nullopt;
    return narrow_to_f32(it->second.get<double>());
}

std::string int_or_null(std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("null"); }

// The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on such a
// string from the file.
std::string gguf_json_string(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string f32_json_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same float,
    // and the scientific form has an exponent even for 0 ("0e+00"), so the search for 'e' below
    // succeeds.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    const int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
    const int length = static_cast<int>(digits.size());
    // 1.5e+20 gives digits "15" and exp10 20, hence k = 19 and kk = 21; the sign is already
    // written and plays no part here.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    // Whole numbers: 10000 arrives as "1e+04", so k = 4 and kk = 5, and four zeros plus ".0" give
    // "10000.0".
    if (k >= 0 && kk <= 13) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        // 1e-05 has kk = -4, so four zeros go between "0." and the digit: "0.00001". At 1e-07 kk
        // is -6 and the exponent form takes over.
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::optional<uint64_t> gguf_vocab_size(const GgufLoader& loader, std::string_view arch) {
    const GgufMetadata& md = loader.metadata();
    // A key whose value does not read as an unsigned integer counts as absent, and the search
    // moves on to the next source.
    if (auto v = read_int(md, "general.vocabulary_size")) return *v;
    if (auto v = read_int(md, fmt::format("{}.vocab_size", arch))) return *v;
    if (auto it = md.find("tokenizer.ggml.tokens"); it != md.end() && it->second.is_array() && !it->second.empty())
        return it->second.size();
    // The loader stores dimensions outermost first, so the front one is the row count. The empty
    // check matters because the loader drops sizes of 0 and 1 and may leave none.
    if (auto it = loader.tensors().find("token_embd.weight"); it != loader.tensors().end() && !it->second.dims.empty())
        return it->second.dims.front();
    return std::nullopt;
}

Result<std::string> gguf_metadata_to_config(const GgufLoader& loader) {
    const GgufMetadata& md = loader.metadata();
    std::string arch = kGgufDefaultArchitecture;
    if (auto it = md.find("general.architecture"); it != md.end() && it->second.is_string())
        arch = it->second.get_ref<const std::string&>();
    auto key = [&](const char* suffix) { return arch + suffix; };

    // Holds finished JSON, either null or an object, and goes into the template without quotes. A
    // string scaling type is what switches the object on; the other fields then fall back one by
    // one, the context length trying two keys before 8192.
    std::string rope_scaling = "null";
    if (auto it = md.find(key(".rope.scaling.type")); it != md.end() && it->second.is_string()) {
        rope_scaling = fmt::format(
            "{{\"factor\":{},\"high_freq_factor\":{},\"low_freq_factor\":{},"
            "\"original_max_position_embeddings\":{},\"rope_type\":{}}}",
            f32_json_text(read_float(md, key(".rope.scaling.factor")).value_or(32.0f)),
            f32_json_text(read_float(md, key(".rope.scaling.high_freq_factor")).value_or(4.0f)),
            f32_json_text(read_float(md, key(".rope.scaling.low_freq_factor")).value_or(1.0f)),
            read_int(md, key(".rope.scaling.orig_ctx_len"))
                .value_or(
                    read_int(md, key(".rope.scaling.original_context_length")).value_or(8192)),
            gguf_json_string(it->second.get_ref<const std::string&>()));
    }
    const std::optional<uint64_t> vocab = gguf_vocab_size(loader, arch);
    // Doubled braces print as single ones. The "{" ending one literal and the "}" opening the next
    // join into one placeholder, the one for rope_scaling. The arguments are matched by position,
    // so a new key needs its argument at the same place in the list.
    return fmt::format(
        "{{\"architecture\":{},\"bos_token_id\":{},\"eos_token_id\":{},\"hidden_size\":{},"
        "\"intermediate_size\":{},\"max_position_embeddings\":{},\"num_attention_heads\":{},"
        "\"num_hidden_layers\":{},\"num_key_value_heads\":{},\"rms_norm_eps\":{},\"rope_scaling\":{"
        "},"
        "\"rope_theta\":{},\"vocab_size\":{}}}",
        gguf_json_string(arch), int_or_null(read_int(md, "tokenizer.ggml.bos_token_id")),
        int_or_null(read_int(md, "tokenizer.ggml.eos_token_id")),
        int_or_null(read_int(md, key(".embedding_length"))),
        int_or_null(read_int(md, key(".feed_forward_length"))),
        int_or_null(read_int(md, key(".context_length"))),
        int_or_null(read_int(md, key(".attention.head_count"))),
        int_or_null(read_int(md, key(".block_count"))),
        int_or_null(read_int(md, key(".attention.head_count_kv"))),
        f32_json_text(read_float(md, key(".attention.layer_norm_rms_epsilon")).value_or(1e-5f)),
        rope_scaling, f32_json_text(read_float(md, key(".rope.freq_base")).value_or(10000.0f)),
        vocab ? std::to_string(*vocab) : std::string("null"));
}

}  // namespace vemrix
