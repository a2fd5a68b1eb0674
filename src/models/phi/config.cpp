/*
 * Reads a PhiConfig through the shared Llama-style JSON and GGUF readers, seeded with the
 * Qwen-style defaults, and describes where its weights lie. layout() starts from the plain Llama
 * names and replaces the attention and gate/up entries with row ranges of fused tensors.
 */
#include "models/phi/config.h"

#include <fmt/format.h>

#include "engine/config/decoder_config.h"
#include "models/qwen/config.h"

namespace vemrix {

PhiConfig::PhiConfig() : LlamaConfigFields(qwen_style_json_defaults()) {}

Result<PhiConfig> PhiConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(LlamaConfigFields f,
               read_llama_style_config(text, "PhiConfig", qwen_style_json_defaults()));
    return PhiConfig(std::move(f));
}

Result<std::shared_ptr<const PhiConfig>> PhiConfig::load(
    const WeightLoader& loader, std::optional<std::string_view> config_json) {
    if (!loader.is_gguf()) return config_from_json<PhiConfig>(config_json);
    VEMRIX_TRY(LlamaConfigFields f,
               read_llama_style_gguf(loader, qwen_style_gguf_defaults("phi3", "Phi3ForCausalLM")));
    return std::make_shared<const PhiConfig>(PhiConfig(std::move(f)));
}

ModelMetadata PhiConfig::metadata() const { return llama_style_metadata(*this, Activation::Silu); }

ModelLayout PhiConfig::layout() const {
    ModelLayout l = llama_style_layout(tie_word_embeddings, false);
    const uint64_t h = hidden_size;
    // The fused rows are query (H), key (KV·D), value (KV·D): with grouped
    // key/value heads the key and value parts are shorter than H.
    const uint64_t d = head_dim.value_or(num_attention_heads ? h / num_attention_heads : 0);
    // With hidden size 3072, 32 heads and 8 key/value heads, d is 96 and kv is 768: query takes
    // rows 0:3072, key 3072:3840 and value 3840:4608. Zero heads without a head_dim give d = 0
    // instead of a division by zero.
    const uint64_t kv = num_key_value_heads * d;
    const uint64_t i = intermediate_size;
    auto& attn = l.decoder->self_attn;
    // The doubled braces come out of fmt as a literal {}, which keeps the layer placeholder in the
    // name while the row bounds are filled in now.
    attn.q_weight = fmt::format("model.layers.{{}}.self_attn.qkv_proj.weight[0:{}]", h);
    attn.k_weight = fmt::format("model.layers.{{}}.self_attn.qkv_proj.weight[{}:{}]", h, h + kv);
    attn.v_weight =
        fmt::format("model.layers.{{}}.self_attn.qkv_proj.weight[{}:{}]", h + kv, h + 2 * kv);
    auto& ffn = l.decoder->ffn;
    ffn.gate_weight = fmt::format("model.layers.{{}}.mlp.gate_up_proj.weight[0:{}]", i);
    // The up rows follow the gate rows: an intermediate size of 8192 gives 0:8192 and 8192:16384.
    ffn.up_weight = fmt::format("model.layers.{{}}.mlp.gate_up_proj.weight[{}:{}]", i, 2 * i);
    return l;
}

Result<std::shared_ptr<const PhiConfig>> load_phi_config_closure(const ModelWeights& weights) {
    return PhiConfig::load(weights.loader(), std::string_view(weights.config_json()));
}

}  // namespace vemrix
