/*
 * Fills one record of Llama-style fields from either of two sources and turns it into the metadata
 * and tensor layout that decoders are built from. LlamaConfig::load asks the loader which source
 * applies: GGUF files go through read_llama_style_gguf with a set of family defaults, others
 * through the config text. The text reader starts from default fields and lets parsed keys replace
 * them. The GGUF reader falls back on defaults or on values it read earlier, so the order of its
 * steps matters. Both routes run the same head check before they hand out a record.
 */
#include "models/llama/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/config/decoder_config.h"
#include "engine/json/json_record.h"
#include "engine/weights/gguf_config.h"
#include "engine/weights/gguf_loader.h"

namespace vemrix {

namespace {

using LlamaFields = LlamaConfigFields;
using LlamaPresence = FieldPresence;

// The chain follows the declaration order of LlamaConfigFields, which the missing-field checks
// rely on, so a new field goes to the same place in both. The two token id readers accept an array
// as well as one id: bos_token_id keeps the first entry, eos_token_id keeps the list.
JsonRecord<LlamaFields> llama_style_reader(std::string_view record_name) {
    return JsonRecord<LlamaFields>(std::string(record_name))
        .field(json_field("hidden_size", &LlamaFields::hidden_size, LlamaPresence::Required))
        .field(json_field("num_hidden_layers", &LlamaFields::num_hidden_layers,
                          LlamaPresence::Required))
        .field(json_field("num_attention_heads", &LlamaFields::num_attention_heads,
                          LlamaPresence::Required))
        .field(json_field("num_key_value_heads", &LlamaFields::num_key_value_heads,
                          LlamaPresence::Required))
        .field(json_field("intermediate_size", &LlamaFields::intermediate_size,
                          LlamaPresence::Required))
        .field(json_field("vocab_size", &LlamaFields::vocab_size, LlamaPresence::Required))
        .field(json_field("max_position_embeddings", &LlamaFields::max_position_embeddings,
                          LlamaPresence::Required))
        .field(json_field("rms_norm_eps", &LlamaFields::rms_norm_eps))
        .field(json_field("hidden_act", &LlamaFields::hidden_act))
        .field(json_field("rope_theta", &LlamaFields::rope_theta))
        .field(json_field("rope_scaling", &LlamaFields::rope_scaling, LlamaPresence::Optional,
                          &RopeScalingConfig::read))
        .field(json_field("head_dim", &LlamaFields::head_dim, LlamaPresence::Optional))
        .field(json_field("bos_token_id", &LlamaFields::bos_token_id, LlamaPresence::Required,
                          &deserialize_first_token_id))
        .field(json_field("eos_token_id", &LlamaFields::eos_token_id, LlamaPresence::Required,
                          &deserialize_token_id))
        .field(json_field("pad_token_id", &LlamaFields::pad_token_id))
        .field(json_field("tie_word_embeddings", &LlamaFields::tie_word_embeddings))
        .field(json_field("architectures", &LlamaFields::architectures))
        .field(json_field("model_type", &LlamaFields::config_model_type))
        .field(json_field("torch_dtype", &LlamaFields::torch_dtype))
        .field(json_field("attention_bias", &LlamaFields::attention_bias))
        .field(json_field("attention_dropout", &LlamaFields::attention_dropout))
        .field(json_field("use_cache", &LlamaFields::use_cache));
}

// Covers the head geometry alone. With hidden_size 4096, 32 heads and 8 key/value heads, 8 divides
// 32 and a stated head_dim has to be 4096 / 32 = 128.
Status check_fields(const LlamaFields& f) {
    return check_decoder_heads(f.hidden_size, f.num_attention_heads, f.num_key_value_heads,
                               f.head_dim);
}

// Metadata keys "{arch}.{suffix}", with the "llama." prefix as a second try.
class GgufKeys {
  public:
    GgufKeys(const WeightLoader& loader, std::string arch, bool llama_fallback)
        : loader_(loader), arch_(std::move(arch)), fallback_(llama_fallback) {}

    // The file's own prefix wins when both keys exist. With arch "qwen2" and the fallback on,
    // "block_count" is tried as "qwen2.block_count", then as "llama.block_count"; an empty result
    // leaves the choice between a default and an error to the caller.
    std::optional<uint32_t> u32(std::string_view suffix) const {
        if (auto v = loader_.get_u32(key(suffix))) return v;
        if (fallback_) return loader_.get_u32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    }
    std::optional<float> f32(std::string_view suffix) const {
        if (auto v = loader_.get_f32(key(suffix))) return v;
        if (fallback_) return loader_.get_f32(fmt::format("llama.{}", suffix));
        return std::nullopt;
    }
    // Text keys are read under the architecture prefix only.
    std::optional<std::string_view> text(std::string_view suffix) const {
        return loader_.get_string(key(suffix));
    }
    const std::string& arch() const { return arch_; }

  private:
    std::string key(std::string_view suffix) const { return fmt::format("{}.{}", arch_, suffix); }
    // Borrowed, not owned: the loader has to outlive this object, while the prefix is held as a
    // copy.
    const WeightLoader& loader_;
    std::string arch_;
    bool fallback_;
};

// Ids count from zero, so an id equal to vocab_size is already an error: a vocabulary of 128256
// accepts 128255 at most.
Status check_token_id(std::string_view what, uint32_t id, uint64_t vocab_size) {
    if (id >= vocab_size)
        return make_error("{} {} is outside the vocabulary of {} tokens", what, id, vocab_size);
    return ok_status();
}

}  // namespace

// With family ids {128001, 128008, 128009} and file id 128009 the family list comes back
// unchanged, 128001 still first. With file id 2 and a vocabulary of 32000 every family id drops
// out and the result is {2}.
std::vector<uint32_t> gguf_end_ids(uint32_t file_id, const std::vector<uint32_t>& family_ids,
                                   uint64_t vocab_size) {
    // A file names one end id, while the family's chat models end their turns
    // and their texts with different ids (Llama 3: end of text, end of turn;
    // Qwen2: end of text, end of message): the family's ids stay end ids.
    std::vector<uint32_t> ids;
    // Family ids past the vocabulary are dropped here because the caller treats an end id out of
    // range as an error for the whole file.
    for (uint32_t id : family_ids)
        if (id < vocab_size) ids.push_back(id);
    // The file's id is not held against vocab_size, so a bad one stays in the list and
    // read_llama_style_gguf reports it.
    if (std::find(ids.begin(), ids.end(), file_id) == ids.end()) ids.insert(ids.begin(), file_id);
    return ids;
}

Result<LlamaConfigFields> read_llama_style_config(std::string_view text,
                                                  std::string_view record_name,
                                                  const LlamaConfigFields& initial) {
    // Parsing starts from `initial`, so an optional key missing from the text leaves the family's
    // default in place.
    VEMRIX_TRY(LlamaFields fields, llama_style_reader(record_name).parse(text, initial));
    VEMRIX_TRY_STATUS(check_fields(fields));
    return fields;
}

Result<LlamaConfigFields> read_llama_style_gguf(const WeightLoader& loader,
                                                const LlamaStyleGgufDefaults& d) {
    std::string arch(d.default_arch);
    // The view from the loader is copied into `arch`, which serves as key prefix and is later
    // stored as config_model_type.
    if (auto a = loader.get_string("general.architecture")) arch = std::string(*a);
    const GgufKeys keys(loader, arch, d.llama_fallback);

    LlamaFields f;
    const auto hidden = keys.u32("embedding_length");
    if (!hidden) return Error("Missing embedding_length");
    const auto heads = keys.u32("attention.head_count");
    if (!heads) return Error("Missing head_count");
    f.rope_scaling =
        rope_scaling_from_gguf(loader, arch, d.default_original_context, d.llama_fallback);
    const auto layers = keys.u32("block_count");
    if (!layers) return Error("Missing block_count");

    f.hidden_size = *hidden;
    f.num_attention_heads = *heads;
    f.num_hidden_layers = *layers;
    const auto kv = keys.u32("attention.head_count_kv");
    // Integer division: 32 heads with a divisor of 4 give 8 key/value heads, with a divisor of 1
    // all 32. The divisor must not be zero.
    f.num_key_value_heads = kv ? *kv : *heads / d.kv_divisor;
    const auto ffn = keys.u32("feed_forward_length");
    // The width is widened to 64 bits before the multiplication, so four times a large
    // embedding_length cannot wrap. An embedding_length of 4096 without any default gives 16384.
    f.intermediate_size =
        ffn ? uint64_t{*ffn} : d.default_intermediate_size.value_or(4 * uint64_t{*hidden});
    // The vocabulary the file states (size, token list or embedding rows).
    std::optional<uint64_t> vocab;
    // A loader that is not a GgufLoader yields null here and ends up with the family's default
    // vocabulary size.
    if (const GgufLoader* g = loader.as_any<GgufLoader>()) vocab = gguf_vocab_size(*g, arch);
    f.vocab_size = vocab.value_or(d.default_vocab_size);
    const auto ctx = keys.u32("context_length");
    f.max_position_embeddings = ctx ? *ctx : d.default_context_length;
    f.rms_norm_eps = keys.f32("attention.layer_norm_rms_epsilon").value_or(d.default_rms_norm_eps);
    if (auto act = keys.text("feed_forward_activation"))
        f.hidden_act = std::string(*act);
    else
        f.hidden_act = "silu";
    f.rope_theta = keys.f32("rope.freq_base").value_or(d.default_rope_theta);
    // A file without an output matrix of its own counts as tied; layout() passes this flag on.
    f.tie_word_embeddings = !loader.contains("output.weight");
    // "attention.key_length" is the name converters write for the head width.
    if (auto hd = keys.u32("attention.head_dim"))
        f.head_dim = *hd;
    else if (auto kl = keys.u32("attention.key_length"))
        f.head_dim = *kl;

    // Token ids: the file's own where it has them, else the family's fixed ids.
    const auto bos = loader.get_u32("tokenizer.ggml.bos_token_id");
    const auto eos = loader.get_u32("tokenizer.ggml.eos_token_id");
    const auto pad = loader.get_u32("tokenizer.ggml.padding_token_id");
    f.bos_token_id = bos ? *bos : d.bos_token_id;
    // Needs f.vocab_size, so it has to stay below the vocabulary step. Only a file that names an
    // end id gets the family list filtered; otherwise the list is taken whole and the checks below
    // reject an id that does not fit.
    f.eos_token_id = eos ? gguf_end_ids(*eos, d.eos_token_id, f.vocab_size) : d.eos_token_id;
    f.pad_token_id = pad ? pad : d.pad_token_id;
    VEMRIX_TRY_STATUS(check_token_id("bos_token_id", f.bos_token_id, f.vocab_size));
    for (uint32_t id : f.eos_token_id)
        VEMRIX_TRY_STATUS(check_token_id("eos_token_id", id, f.vocab_size));
    if (f.pad_token_id)
        VEMRIX_TRY_STATUS(check_token_id("pad_token_id", *f.pad_token_id, f.vocab_size));

    f.architectures = {d.architecture_entry};
    f.config_model_type = arch;
    // A fixed text, not derived from the types of the stored tensors.
    f.torch_dtype = "bfloat16";
    f.attention_bias = d.attention_bias;
    f.attention_dropout = 0.0f;
    f.use_cache = true;
    // Runs last because the key/value head count may be derived and head_dim comes from either of
    // two keys; both must be final when they are checked.
    VEMRIX_TRY_STATUS(check_fields(f));
    return f;
}

Result<LlamaConfig> LlamaConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(LlamaFields fields, read_llama_style_config(text, "LlamaConfig", LlamaFields{}));
    return LlamaConfig(std::move(fields));
}

Result<std::shared_ptr<const LlamaConfig>> LlamaConfig::load(
    const WeightLoader& loader, std::optional<std::string_view> config_json) {
    // Only this branch reads config_json; for GGUF the text may be absent.
    if (!loader.is_gguf()) return config_from_json<LlamaConfig>(config_json);
    LlamaStyleGgufDefaults d;
    d.default_arch = kGgufDefaultArchitecture;
    d.llama_fallback = false;
    d.default_original_context = 8192;
    // A file with 32 heads and no head_count_kv thus gets 8 key/value heads.
    d.kv_divisor = 4;
    d.default_vocab_size = 128256;
    d.default_context_length = 2048;
    d.default_rms_norm_eps = 1e-5f;
    d.default_rope_theta = 500000.0f;
    // These ids fit the default vocabulary of 128256. A file that states a smaller one, say 32000,
    // must name its own begin and end ids, or the range check fails.
    d.bos_token_id = 128000;
    d.eos_token_id = {128001, 128008, 128009};
    d.attention_bias = false;
    d.architecture_entry = "LlamaForCausalLM";
    VEMRIX_TRY(LlamaFields fields, read_llama_style_gguf(loader, d));
    return std::make_shared<const LlamaConfig>(LlamaConfig(std::move(fields)));
}

ModelMetadata LlamaConfig::metadata() const {
    return llama_style_metadata(*this, llama_activation(hidden_act));
}

ModelMetadata llama_style_metadata(const LlamaConfigFields& f, Activation activation) {
    DecoderShape s;
    s.hidden_size = f.hidden_size;
    s.num_layers = f.num_hidden_layers;
    s.num_attention_heads = f.num_attention_heads;
    s.num_kv_heads = f.num_key_value_heads;
    s.head_dim = f.head_dim;
    s.vocab_size = f.vocab_size;
    s.max_position_embeddings = f.max_position_embeddings;
    s.rms_norm_eps = f.rms_norm_eps;
    s.rope_theta = f.rope_theta;
    // Points at the optional inside `f`, so it is non-null even when no scaling is configured;
    // decoder_metadata has to look into the optional itself.
    s.rope_scaling = &f.rope_scaling;
    s.activation = activation;
    return decoder_metadata(s);
}

ModelLayout LlamaConfig::layout() const { return llama_style_layout(tie_word_embeddings, false); }

Result<std::shared_ptr<const LlamaConfig>> load_llama_config_closure(const ModelWeights& weights) {
    return LlamaConfig::load(weights.loader(), std::string_view(weights.config_json()));
}

}  // namespace vemrix
