/*
 * Produces a MistralConfig from one of two sources and derives the engine's metadata and weight
 * layout from it. load asks the weight loader for its format: a GGUF goes through the shared
 * Llama-style metadata reader with the defaults set here, and its record is then copied across;
 * other formats go to config_from_json. deserialize reads JSON text through one static field table
 * and checks the head geometry before it builds the object.
 */
#include "models/mistral/config.h"

#include "engine/config/decoder_config.h"
#include "engine/json/json_record.h"
#include "engine/weights/gguf_loader.h"
#include "models/llama/config.h"

namespace vemrix {

namespace {

using MistralFields = MistralConfigFields;
using MistralPresence = FieldPresence;

// Yields a single id because the record holds one bos token; the eos reader below yields a list
// instead. The field table installs both as custom readers for their keys.
Result<uint32_t> read_mistral_bos(JsonReader& r) {
    return read_first_token_id(r, kMistralBosTokenId);
}
Result<std::vector<uint32_t>> read_mistral_eos(JsonReader& r) {
    return read_token_id_list(r, kMistralEosTokenIds);
}

// The table is a function-local static: it is built on the first call, C++ guards that
// initialization between threads, and later parses share it. A new member of MistralConfigFields
// is not read from JSON until it has an entry here.
const JsonRecord<MistralFields>& mistral_reader() {
    static const JsonRecord<MistralFields> reader =
        JsonRecord<MistralFields>("MistralConfig")
            .field(
                json_field("hidden_size", &MistralFields::hidden_size, MistralPresence::Required))
            .field(json_field("num_hidden_layers", &MistralFields::num_hidden_layers,
                              MistralPresence::Required))
            .field(json_field("num_attention_heads", &MistralFields::num_attention_heads,
                              MistralPresence::Required))
            .field(json_field("num_key_value_heads", &MistralFields::num_key_value_heads,
                              MistralPresence::Required))
            .field(json_field("intermediate_size", &MistralFields::intermediate_size,
                              MistralPresence::Required))
            .field(json_field("vocab_size", &MistralFields::vocab_size, MistralPresence::Required))
            .field(json_field("max_position_embeddings", &MistralFields::max_position_embeddings,
                              MistralPresence::Required))
            .field(json_field("rms_norm_eps", &MistralFields::rms_norm_eps))
            .field(json_field("hidden_act", &MistralFields::hidden_act))
            .field(json_field("rope_theta", &MistralFields::rope_theta, MistralPresence::Optional))
            .field(json_field("rope_scaling", &MistralFields::rope_scaling,
                              MistralPresence::Optional, &RopeScalingConfig::read))
            .field(json_field("head_dim", &MistralFields::head_dim, MistralPresence::Optional))
            .field(json_field("sliding_window", &MistralFields::sliding_window,
                              MistralPresence::Optional))
            .field(json_field("bos_token_id", &MistralFields::bos_token_id,
                              MistralPresence::Required, &read_mistral_bos))
            .field(json_field("eos_token_id", &MistralFields::eos_token_id,
                              MistralPresence::Required, &read_mistral_eos))
            .field(json_field("pad_token_id", &MistralFields::pad_token_id))
            .field(json_field("architectures", &MistralFields::architectures))
            .field(json_field("model_type", &MistralFields::config_model_type))
            .field(json_field("attention_bias", &MistralFields::attention_bias))
            .field(json_field("use_cache", &MistralFields::use_cache));
    return reader;
}

}  // namespace

Result<MistralConfig> MistralConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(MistralFields f, mistral_reader().parse(text));
    // The check relates several fields to each other, so it can run only after the whole record is
    // parsed; on failure no config is built.
    VEMRIX_TRY_STATUS(check_decoder_heads(f.hidden_size, f.num_attention_heads,
                                          f.num_key_value_heads, f.head_dim));
    return MistralConfig(std::move(f));
}

Result<std::shared_ptr<const MistralConfig>> MistralConfig::load(
    const WeightLoader& loader, std::optional<std::string_view> config_json) {
    // config_json matters only on this branch. For a GGUF it is ignored, even if the caller passes
    // text.
    if (!loader.is_gguf()) return config_from_json<MistralConfig>(config_json);
    LlamaStyleGgufDefaults d;
    // The same constant seeds the prefix for the sliding-window lookup further down; keep the two
    // equal, or the keys could be looked up under different prefixes.
    d.default_arch = kGgufDefaultArchitecture;
    d.llama_fallback = false;
    d.default_original_context = 32768;
    d.kv_divisor = 1;
    d.default_intermediate_size = 14336;
    d.default_vocab_size = 32000;
    d.default_context_length = 32768;
    d.default_rms_norm_eps = 1e-5f;
    // Separate from the 10000 that metadata() substitutes when rope_theta is empty. Changing one
    // leaves the other as it is.
    d.default_rope_theta = 1000000.0f;
    d.bos_token_id = 1;
    d.eos_token_id = {2};
    d.attention_bias = false;
    d.architecture_entry = "MistralForCausalLM";
    VEMRIX_TRY(LlamaConfigFields l, read_llama_style_gguf(loader, d));
    MistralFields f;
    // The two records are distinct structs, so the copy is made by hand. A field forgotten here
    // compiles and silently keeps its default from MistralConfigFields.
    f.hidden_size = l.hidden_size;
    f.num_hidden_layers = l.num_hidden_layers;
    f.num_attention_heads = l.num_attention_heads;
    f.num_key_value_heads = l.num_key_value_heads;
    f.intermediate_size = l.intermediate_size;
    f.vocab_size = l.vocab_size;
    f.max_position_embeddings = l.max_position_embeddings;
    f.rms_norm_eps = l.rms_norm_eps;
    f.hidden_act = l.hidden_act;
    f.rope_theta = l.rope_theta;
    f.rope_scaling = l.rope_scaling;
    f.head_dim = l.head_dim;
    // The window is read directly from the loader, under the file's architecture prefix. With
    // general.architecture "mistral" the key is "mistral.attention.sliding_window"; if that key is
    // absent, sliding_window stays empty.
    std::string arch = kGgufDefaultArchitecture;
    if (auto a = loader.get_string("general.architecture")) arch = std::string(*a);
    if (auto w = loader.get_u32(arch + ".attention.sliding_window")) f.sliding_window = *w;
    f.bos_token_id = l.bos_token_id;
    f.eos_token_id = l.eos_token_id;
    f.pad_token_id = l.pad_token_id;
    f.architectures = l.architectures;
    // Fixed values, not taken from the shared record: a GGUF whose architecture is "llama" still
    // gets "mistral" here.
    f.config_model_type = "mistral";
    f.attention_bias = false;
    f.use_cache = true;
    return std::make_shared<const MistralConfig>(MistralConfig(std::move(f)));
}

ModelMetadata MistralConfig::metadata() const {
    DecoderShape s;
    s.hidden_size = hidden_size;
    s.num_layers = num_hidden_layers;
    s.num_attention_heads = num_attention_heads;
    s.num_kv_heads = num_key_value_heads;
    s.head_dim = head_dim;
    s.vocab_size = vocab_size;
    s.max_position_embeddings = max_position_embeddings;
    s.rms_norm_eps = rms_norm_eps;
    s.rope_theta = rope_theta.value_or(10000.0f);
    // Points into this config rather than copying; the shape is a local that is used only for the
    // call below.
    s.rope_scaling = &rope_scaling;
    // Set regardless of hidden_act, which is read and stored but not consulted here.
    s.activation = Activation::Silu;
    return decoder_metadata(s);
}

// The first argument is where PhiConfig passes tie_word_embeddings. This record has no such field,
// so it is constantly false and the head keeps its own weight name.
ModelLayout MistralConfig::layout() const { return llama_style_layout(false, false); }

Result<std::shared_ptr<const MistralConfig>> load_mistral_config_closure(
    const ModelWeights& weights) {
    // The optional is engaged even when the text is empty, so load receives an empty string and
    // not nullopt.
    return MistralConfig::load(weights.loader(), std::string_view(weights.config_json()));
}

}  // namespace vemrix
