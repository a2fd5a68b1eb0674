/*
 * Turns parsed decoder settings into the values the rest of the engine works with. The token-id
 * readers look at the kind of the next JSON value and branch to the integer or array helper, both
 * driven by a TokenIdRule. The head check builds on check_attention_heads and adds the decoders'
 * own condition. The metadata and layout builders are plain functions of their arguments, so equal
 * inputs give equal records.
 */
#include "engine/config/decoder_config.h"

#include <fmt/format.h>

#include "engine/base/error.h"
#include "engine/config/attention_heads.h"

namespace vemrix {

namespace {

// Reads an array of ids; `first_only` keeps only the first one.
Result<std::vector<uint32_t>> read_id_array(JsonReader& reader, const TokenIdRule& rule,
                                            bool first_only) {
    // Elements go through read_u32, so a bad one ends the read with its error, even when its value
    // would not have been kept.
    VEMRIX_TRY_STATUS(reader.begin_array());
    std::vector<uint32_t> ids;
    while (true) {
        VEMRIX_TRY(bool more, reader.next_element());
        if (!more) break;
        VEMRIX_TRY(uint32_t id, reader.read_u32("u32"));
        // With first_only the loop still runs to the end of the array, so the reader is left past
        // it and ready for whatever follows.
        if (!first_only || ids.empty()) ids.push_back(id);
    }
    // Without an empty_message an empty array is a valid result, so callers that need an element
    // must set one.
    if (ids.empty() && rule.empty_message) return reader.error_here(*rule.empty_message);
    return ids;
}

Result<uint32_t> read_single_id(JsonReader& reader, const TokenIdRule& rule) {
    VEMRIX_TRY(JsonReader::Integer i, reader.read_integer(rule.expected));
    // Keeps the low 32 bits instead of refusing: -1 becomes 4294967295 and 4294967301 becomes 5.
    // Array elements are stricter, since read_u32 checks their range.
    return static_cast<uint32_t>(i.bits & 0xFFFFFFFFu);
}

}  // namespace

Result<uint32_t> read_first_token_id(JsonReader& reader, const TokenIdRule& rule) {
    VEMRIX_TRY(JsonReader::Kind kind, reader.peek_kind());
    if (kind == JsonReader::Kind::Number) return read_single_id(reader, rule);
    if (kind != JsonReader::Kind::Array) return reader.invalid_type(rule.expected);
    // The rule is copied because an empty array must be an error here even if the caller's rule
    // allows it. Without the substitute message, front() below would run on an empty vector, which
    // is undefined.
    TokenIdRule one = rule;
    if (!one.empty_message) one.empty_message = "empty";
    VEMRIX_TRY(std::vector<uint32_t> ids, read_id_array(reader, one, true));
    return ids.front();
}

Result<std::vector<uint32_t>> read_token_id_list(JsonReader& reader, const TokenIdRule& rule) {
    VEMRIX_TRY(JsonReader::Kind kind, reader.peek_kind());
    if (kind == JsonReader::Kind::Number) {
        VEMRIX_TRY(uint32_t id, read_single_id(reader, rule));
        return std::vector<uint32_t>{id};
    }
    if (kind != JsonReader::Kind::Array) return reader.invalid_type(rule.expected);
    return read_id_array(reader, rule, false);
}

Status check_decoder_heads(uint64_t hidden_size, uint64_t num_heads, uint64_t num_kv_heads,
                           std::optional<uint64_t> head_dim) {
    std::optional<size_t> explicit_dim;
    if (head_dim) explicit_dim = static_cast<size_t>(*head_dim);
    // The explicit head_dim is withheld on purpose: passing it would skip the test that
    // hidden_size divides by the heads and would return that same value, leaving nothing to
    // compare. With 4096 and 32 heads the derived width is 128, so an explicit 128 passes and 160
    // is refused.
    VEMRIX_TRY(AttentionHeads heads,
               check_attention_heads(hidden_size, num_heads, num_kv_heads, std::nullopt));
    if (explicit_dim && *explicit_dim != heads.head_dim)
        return make_error(
            "head_dim {} differs from hidden_size {} / num_attention_heads {} = {}; the decoder "
            "layers take the head width from the hidden size",
            *explicit_dim, hidden_size, num_heads, heads.head_dim);
    return ok_status();
}

Activation llama_activation(std::string_view hidden_act) {
    if (hidden_act == "gelu_new") return Activation::GeluNew;
    if (hidden_act == "relu") return Activation::Relu;
    if (hidden_act == "gelu") return Activation::Gelu;
    if (hidden_act == "tanh") return Activation::Tanh;
    // Unknown words are not reported; they land here together with "silu" itself.
    return Activation::Silu;
}

ModelMetadata decoder_metadata(const DecoderShape& s) {
    // Stops on zero heads even when an explicit head_dim would make the division below
    // unnecessary.
    if (s.num_attention_heads == 0) invariant_stop("attempt to divide by zero");
    ModelMetadata m;
    m.hidden_size = s.hidden_size;
    m.num_layers = s.num_layers;
    m.num_attention_heads = s.num_attention_heads;
    m.num_kv_heads = s.num_kv_heads;
    m.head_dim = s.head_dim ? *s.head_dim : s.hidden_size / s.num_attention_heads;
    m.vocab_size = s.vocab_size;
    m.max_position_embeddings = s.max_position_embeddings;
    m.position_offset = 0;
    m.intermediate_size = 0;
    m.norm_eps = s.rms_norm_eps;
    m.rope_theta = s.rope_theta;
    // Two levels can be empty: a null pointer leaves the metadata without scaling, and a pointer
    // to an empty optional copies that emptiness.
    if (s.rope_scaling) m.rope_scaling = *s.rope_scaling;
    m.is_prenorm = true;
    m.use_rms_norm = true;
    m.activation = s.activation;
    return m;
}

ModelLayout llama_style_layout(bool tie_word_embeddings, bool qkv_bias) {
    ModelLayout l;
    l.token_embedding = "model.embed_tokens.weight";
    // When tied, both entries name the same tensor, so no separate head weight is asked for.
    l.lm_head = tie_word_embeddings ? "model.embed_tokens.weight" : "lm_head.weight";
    DecoderLayout d;
    d.final_norm_weight = "model.norm.weight";
    // The {} in the layer names is the slot for the layer index; the embedding, final norm and
    // head names have none.
    d.self_attn.q_weight = "model.layers.{}.self_attn.q_proj.weight";
    d.self_attn.k_weight = "model.layers.{}.self_attn.k_proj.weight";
    d.self_attn.v_weight = "model.layers.{}.self_attn.v_proj.weight";
    d.self_attn.o_weight = "model.layers.{}.self_attn.o_proj.weight";
    d.self_attn.norm_weight = "model.layers.{}.input_layernorm.weight";
    // Only query, key and value get bias names; the output projection has none either way.
    if (qkv_bias) {
        d.self_attn.q_bias = "model.layers.{}.self_attn.q_proj.bias";
        d.self_attn.k_bias = "model.layers.{}.self_attn.k_proj.bias";
        d.self_attn.v_bias = "model.layers.{}.self_attn.v_proj.bias";
    }
    d.ffn.up_weight = "model.layers.{}.mlp.up_proj.weight";
    d.ffn.down_weight = "model.layers.{}.mlp.down_proj.weight";
    d.ffn.gate_weight = "model.layers.{}.mlp.gate_proj.weight";
    // Despite its name this is the norm of the feed-forward block, applied before it, in line with
    // is_prenorm in the metadata.
    d.ffn.norm_weight = "model.layers.{}.post_attention_layernorm.weight";
    l.decoder = std::move(d);
    return l;
}

}  // namespace vemrix
