/*
 * Reads a BERT-style config.json and derives from it the shape metadata and tensor names of the
 * model. A table built once maps JSON keys and their aliases to fields; deserialize runs it, then
 * builds the label list and fills in a missing label count. The metadata, layout and label getters
 * only read what is stored, so they are meaningful once deserialize has filled the object.
 */
#include "models/encoder_configs/bert_config.h"

#include "engine/json/json_record.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

namespace {

using BertFields = BertConfig::Fields;

const JsonRecord<BertFields>& bert_reader() {
    // A function-local static is initialized once, even when several threads make the first call
    // together; later calls share the same table.
    static const JsonRecord<BertFields> reader = [] {
        JsonRecord<BertFields> r("BertConfig");
        // These calls follow the member order of Fields. A new field belongs at the same place in
        // both lists, or missing-field errors and the positional form change. The aliases let both
        // key styles fill one member: "n_embd" lands in hidden_size just as "hidden_size" does.
        r.field(json_field("hidden_size", &BertFields::hidden_size, FieldPresence::Required)
                    .alias("n_embd"));
        r.field(
            json_field("num_hidden_layers", &BertFields::num_hidden_layers, FieldPresence::Required)
                .alias("n_layer"));
        r.field(json_field("num_attention_heads", &BertFields::num_attention_heads,
                           FieldPresence::Required)
                    .alias("n_head"));
        r.field(
            json_field("intermediate_size", &BertFields::intermediate_size, FieldPresence::Required)
                .alias("n_inner"));
        r.field(
            json_field("id2label", &BertFields::id2label, FieldPresence::Optional, read_label_map));
        r.field(json_field("label2id", &BertFields::label2id, FieldPresence::Optional,
                           read_label_id_map));
        r.field(json_field("num_labels", &BertFields::num_labels, FieldPresence::Optional));
        r.field(json_field("activation_function", &BertFields::activation_function,
                           FieldPresence::Optional)
                    .alias("hidden_act"));
        r.field(json_field("max_position_embeddings", &BertFields::max_position_embeddings,
                           FieldPresence::Optional));
        r.field(json_field("n_positions", &BertFields::n_positions, FieldPresence::Optional));
        r.field(json_field("vocab_size", &BertFields::vocab_size, FieldPresence::Required));
        r.field(json_field("layer_norm_eps", &BertFields::layer_norm_eps, FieldPresence::Required)
                    .alias("layer_norm_epsilon"));
        r.field(
            json_field("type_vocab_size", &BertFields::type_vocab_size, FieldPresence::Default));
        r.field(json_field("model_type", &BertFields::model_type, FieldPresence::Optional));
        r.field(json_field("rotary_embedding_fraction", &BertFields::rotary_embedding_fraction,
                           FieldPresence::Optional)
                    .alias("rotary_emb_fraction"));
        r.field(json_field("rotary_embedding_base", &BertFields::rotary_embedding_base,
                           FieldPresence::Optional)
                    .alias("rotary_emb_base"));
        r.field(json_field("qkv_proj_bias", &BertFields::qkv_proj_bias, FieldPresence::Default));
        r.field(json_field("mlp_fc1_bias", &BertFields::mlp_fc1_bias, FieldPresence::Default));
        r.field(json_field("mlp_fc2_bias", &BertFields::mlp_fc2_bias, FieldPresence::Default));
        r.field(json_field("problem_type", &BertFields::problem_type, FieldPresence::Default));
        return r;
    }();
    return reader;
}

}  // namespace

Result<BertConfig> BertConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(BertFields f, bert_reader().parse(text));
    BertConfig c;
    c.labels = labels_from_map(f.id2label);
    // A count given in the file is kept even if it differs from the labels; only an absent one is
    // derived, so three labels without "num_labels" give 3. This has to run before `f` is moved
    // away below.
    if (!f.num_labels && c.labels) f.num_labels = c.labels->size();
    c.fields = std::move(f);
    return c;
}

ModelMetadata BertConfig::metadata() const {
    const BertFields& f = fields;
    ModelMetadata m;
    m.hidden_size = f.hidden_size;
    m.num_layers = f.num_hidden_layers;
    m.num_attention_heads = f.num_attention_heads;
    // Every attention head has its own key and value head here, so the two counts are equal.
    m.num_kv_heads = f.num_attention_heads;
    m.head_dim = encoder_head_dim(f.hidden_size, f.num_attention_heads);
    m.vocab_size = f.vocab_size;
    // With n_positions 8192 and max_position_embeddings 512 the result is 8192; with neither key
    // it is 512.
    m.max_position_embeddings = f.n_positions               ? *f.n_positions
                                : f.max_position_embeddings ? *f.max_position_embeddings
                                                            : 512;
    // RoBERTa-style checkpoints number real tokens from 2, after the padding index 1, so a table
    // of 514 rows serves 512 tokens. The match is exact, which is why both spellings of the XLM
    // variant are listed.
    const bool roberta_positions =
        f.model_type && (*f.model_type == "roberta" || *f.model_type == "xlm-roberta" ||
                         *f.model_type == "xlm_roberta");
    m.position_offset = roberta_positions ? 2 : 0;
    m.intermediate_size = encoder_intermediate_size(f.intermediate_size, f.hidden_size);
    m.norm_eps = f.layer_norm_eps;
    // `true` admits "swiglu", which maps to Silu; without it the name would fall back to Gelu.
    m.activation = encoder_activation(f.activation_function, true);
    // Either rotary key is enough to set a theta. A fraction alone gives 10000, and its value is
    // not used here, only its presence; with neither key rope_theta keeps its default.
    if (f.rotary_embedding_fraction || f.rotary_embedding_base)
        m.rope_theta = f.rotary_embedding_base ? *f.rotary_embedding_base : 10000.0f;
    m.problem_type = f.problem_type;
    return m;
}

ModelLayout BertConfig::layout() const {
    // Must come before the label test: a nomic-bert file that also has id2label would otherwise
    // get "bert."-prefixed names that do not fit its tensors.
    if (is_nomic_bert()) return nomic_bert_layout();
    if (fields.id2label || fields.num_labels)
        return bert_style_layout("bert.", "cls.predictions.decoder.weight", false);
    return bert_style_layout("", "cls.predictions.decoder.weight", false);
}

uint64_t BertConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.intermediate_size, fields.hidden_size);
}

// Counts the label list, not fields.num_labels, so a file's bare "num_labels" does not show up
// here: without labels the result is none.
std::optional<uint64_t> BertConfig::num_labels() const {
    if (!labels) return std::nullopt;
    return labels->size();
}

}  // namespace vemrix
