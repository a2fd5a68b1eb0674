/*
 * Reads an MPNet config.json and describes the model to the engine. Parsing fills one Fields
 * record, from which the metadata takes the shape and the relative-attention settings. The weight
 * names are spelled out here instead of coming from bert_style_layout, since MPNet's attention
 * tensors are named "attention.attn.q" and so on.
 */
#include "models/encoder_configs/mpnet_config.h"

#include "engine/json/json_record.h"
#include "models/encoder_configs/bert_fields.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

namespace {

using MpnetFields = MpnetConfig::Fields;

const JsonRecord<MpnetFields>& mpnet_reader() {
    static const JsonRecord<MpnetFields> reader = [] {
        JsonRecord<MpnetFields> r("MpnetConfig");
        bert_leading_fields(r);
        r.field(json_field("vocab_size", &MpnetFields::vocab_size, FieldPresence::Required));
        r.field(
            json_field("layer_norm_eps", &MpnetFields::layer_norm_eps, FieldPresence::Required));
        // Both relative-attention keys may be missing; the member initializers then stand, whereas
        // a missing vocab_size or layer_norm_eps fails the parse.
        r.field(json_field("relative_attention_num_buckets",
                           &MpnetFields::relative_attention_num_buckets, FieldPresence::Default));
        r.field(json_field("relative_attention_max_distance",
                           &MpnetFields::relative_attention_max_distance, FieldPresence::Default));
        return r;
    }();
    return reader;
}

}  // namespace

Result<MpnetConfig> MpnetConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(MpnetFields f, mpnet_reader().parse(text));
    MpnetConfig c;
    c.fields = std::move(f);
    return c;
}

ModelMetadata MpnetConfig::metadata() const {
    const MpnetFields& f = fields;
    ModelMetadata m = bert_shape_metadata(f, 2, encoder_activation(f.hidden_act, false));
    // bert_shape_metadata is not given these two settings as arguments, so they are set on its
    // result afterwards.
    m.relative_attention_num_buckets = f.relative_attention_num_buckets;
    m.relative_attention_max_distance = f.relative_attention_max_distance;
    return m;
}

ModelLayout MpnetConfig::layout() const {
    // The braces stay in the string as a placeholder for the layer number; for layer 3 the query
    // weight becomes "encoder.layer.3.attention.attn.q.weight".
    const std::string l = "encoder.layer.{}.";
    ModelLayout m;
    m.token_embedding = "embeddings.word_embeddings.weight";
    m.lm_head = "classifier.weight";
    EncoderLayout e;
    e.position_embedding = "embeddings.position_embeddings.weight";
    e.embedding_norm_weight = "embeddings.LayerNorm.weight";
    e.embedding_norm_bias = "embeddings.LayerNorm.bias";
    e.final_norm_weight = "pooler.dense.weight";
    e.final_norm_bias = "pooler.dense.bias";
    // This reference, like f below, points into e, so every name must be written before e is moved
    // into m.encoder.
    AttentionLayout& a = e.self_attn;
    a.q_weight = l + "attention.attn.q.weight";
    a.q_bias = l + "attention.attn.q.bias";
    a.k_weight = l + "attention.attn.k.weight";
    a.k_bias = l + "attention.attn.k.bias";
    a.v_weight = l + "attention.attn.v.weight";
    a.v_bias = l + "attention.attn.v.bias";
    a.o_weight = l + "attention.attn.o.weight";
    a.o_bias = l + "attention.attn.o.bias";
    a.norm_weight = l + "attention.LayerNorm.weight";
    a.norm_bias = l + "attention.LayerNorm.bias";
    FeedForwardLayout& f = e.ffn;
    f.up_weight = l + "intermediate.dense.weight";
    f.up_bias = l + "intermediate.dense.bias";
    f.down_weight = l + "output.dense.weight";
    f.down_bias = l + "output.dense.bias";
    f.norm_weight = l + "output.LayerNorm.weight";
    f.norm_bias = l + "output.LayerNorm.bias";
    m.encoder = std::move(e);
    return m;
}

// With a configured width of 0 and hidden size 768 this gives 3072; a non-zero width is returned
// unchanged.
uint64_t MpnetConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.intermediate_size, fields.hidden_size);
}

}  // namespace vemrix
