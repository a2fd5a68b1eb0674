/*
 * Parses and checks a GPT-2 config.json, then derives from it the engine's metadata and the names
 * of the weight tensors. The two derivations are independent functions of the same struct.
 * Deserialization refuses head counts that would break the head-size division, and the metadata
 * step guards against zero again for structs filled in by hand.
 */
#include "models/gpt2/config.h"

#include <fmt/format.h>

#include "engine/cpu/encoder/activation_names.h"
#include "engine/json/json_record.h"

namespace vemrix {

std::string gpt2_default_model_type() { return "gpt2"; }

namespace {

const JsonRecord<Gpt2Config>& gpt2_reader() {
    using C = Gpt2Config;
    using P = FieldPresence;
    static const JsonRecord<C> reader =
        JsonRecord<C>("Gpt2Config")
            .field(json_field("vocab_size", &C::vocab_size, P::Required))
            .field(json_field("n_ctx", &C::n_ctx, P::Required))
            .field(json_field("n_embd", &C::n_embd, P::Required))
            .field(json_field("n_layer", &C::n_layer, P::Required))
            .field(json_field("n_head", &C::n_head, P::Required))
            .field(json_field("layer_norm_epsilon", &C::layer_norm_epsilon, P::Required))
            .field(json_field("activation_function", &C::activation_function, P::Optional))
            .field(json_field("model_type", &C::model_type));
    return reader;
}

}  // namespace

Result<Gpt2Config> Gpt2Config::deserialize(std::string_view text) {
    VEMRIX_TRY(Gpt2Config c, gpt2_reader().parse(text));
    // Zero must be ruled out before the remainder below, which is undefined for a zero divisor.
    // With n_embd 768, 12 heads pass at 64 values each, while 10 heads leave a remainder of 8 and
    // are refused.
    if (c.n_head == 0) return Error("n_head must not be zero");
    if (c.n_embd % c.n_head != 0)
        return make_error("n_embd {} is not a multiple of n_head {}", c.n_embd, c.n_head);
    return c;
}

ModelMetadata gpt2_metadata(const Gpt2Config& c) {
    if (c.n_head == 0) invariant_stop("attempt to divide by zero");
    ModelMetadata m;
    m.hidden_size = c.n_embd;
    m.num_layers = c.n_layer;
    m.num_attention_heads = c.n_head;
    m.num_kv_heads = c.n_head;
    m.head_dim = c.n_embd / c.n_head;
    m.vocab_size = c.vocab_size;
    m.max_position_embeddings = c.n_ctx;
    m.norm_eps = c.layer_norm_epsilon;
    m.is_prenorm = true;
    m.use_rms_norm = false;
    m.activation = Activation::GeluNew;
    if (c.activation_function) {
        auto a = activation_from_str(*c.activation_function);
        // A name that does not parse is not an error; the GeluNew set above stays.
        if (a.ok()) m.activation = *a;
    }
    return m;
}

ModelLayout gpt2_model_layout(const Gpt2Config& c) {
    const bool distil = c.model_type == "distilgpt2";
    const std::string p = distil ? "transformer." : "";
    // l has no trailing dot, so each suffix below begins with one: "distilgpt2" gives
    // "transformer.h.{}.attn.c_attn.weight", any other model type "h.{}.attn.c_attn.weight".
    const std::string l = distil ? "transformer.h.{}" : "h.{}";
    ModelLayout m;
    m.token_embedding = p + "wte.weight";
    // The same name as the token embedding, because GPT-2 ties its output projection to that
    // table.
    m.lm_head = p + "wte.weight";
    DecoderLayout d;
    d.position_embedding = p + "wpe.weight";
    d.final_norm_weight = p + "ln_f.weight";
    d.final_norm_bias = p + "ln_f.bias";
    d.self_attn.q_weight = l + ".attn.c_attn.weight";
    d.self_attn.q_bias = l + ".attn.c_attn.bias";
    d.self_attn.k_weight = "";
    d.self_attn.v_weight = "";
    d.self_attn.o_weight = l + ".attn.c_proj.weight";
    d.self_attn.o_bias = l + ".attn.c_proj.bias";
    d.self_attn.norm_weight = l + ".ln_1.weight";
    d.self_attn.norm_bias = l + ".ln_1.bias";
    d.ffn.up_weight = l + ".mlp.c_fc.weight";
    d.ffn.up_bias = l + ".mlp.c_fc.bias";
    d.ffn.down_weight = l + ".mlp.c_proj.weight";
    d.ffn.down_bias = l + ".mlp.c_proj.bias";
    d.ffn.norm_weight = l + ".ln_2.weight";
    d.ffn.norm_bias = l + ".ln_2.bias";
    m.decoder = std::move(d);
    return m;
}

}  // namespace vemrix
