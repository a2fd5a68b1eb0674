/*
 * Turns Qwen model settings into a QwenConfig from one of two sources. load asks the loader which
 * format it has: GGUF metadata is read with the GGUF defaults, anything else goes through the JSON
 * path. Both routes end in a QwenConfig built around LlamaConfigFields, from which metadata and
 * layout are computed on demand.
 */
#include "models/qwen/config.h"

#include "engine/config/decoder_config.h"

namespace vemrix {

LlamaConfigFields qwen_style_json_defaults() {
    LlamaConfigFields f;
    f.rms_norm_eps = 1e-6f;
    f.rope_theta = 1000000.0f;
    f.tie_word_embeddings = false;
    f.attention_bias = true;
    return f;
}

LlamaStyleGgufDefaults qwen_style_gguf_defaults(std::string_view default_arch,
                                                std::string architecture_entry) {
    LlamaStyleGgufDefaults d;
    d.default_arch = default_arch;
    d.llama_fallback = true;
    d.default_original_context = 32768;
    d.kv_divisor = 1;
    d.default_vocab_size = 151936;
    d.default_context_length = 32768;
    d.default_rms_norm_eps = 1e-6f;
    d.default_rope_theta = 1000000.0f;
    // Id 151643 serves as start, padding and one of the two end ids, so the id alone does not tell
    // which role a token plays.
    d.bos_token_id = 151643;
    d.eos_token_id = {151643, 151645};
    d.pad_token_id = 151643;
    d.attention_bias = true;
    d.architecture_entry = std::move(architecture_entry);
    return d;
}

Result<QwenConfig> QwenConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(LlamaConfigFields f,
               read_llama_style_config(text, "QwenConfig", qwen_style_json_defaults()));
    return QwenConfig(std::move(f));
}

Result<std::shared_ptr<const QwenConfig>> QwenConfig::load(
    const WeightLoader& loader, std::optional<std::string_view> config_json) {
    if (!loader.is_gguf()) return config_from_json<QwenConfig>(config_json);
    VEMRIX_TRY(
        LlamaConfigFields f,
        read_llama_style_gguf(loader, qwen_style_gguf_defaults("qwen2", "Qwen2ForCausalLM")));
    return std::make_shared<const QwenConfig>(QwenConfig(std::move(f)));
}

ModelMetadata QwenConfig::metadata() const { return llama_style_metadata(*this, Activation::Silu); }

ModelLayout QwenConfig::layout() const { return llama_style_layout(tie_word_embeddings, true); }

Result<std::shared_ptr<const QwenConfig>> load_qwen_config_closure(const ModelWeights& weights) {
    // The wrap makes the optional hold a value even when the text is empty, so load receives it as
    // present.
    return QwenConfig::load(weights.loader(), std::string_view(weights.config_json()));
}

}  // namespace vemrix
