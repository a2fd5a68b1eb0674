/*
 * Reads a DistilBERT config.json and translates its own key names, such as dim and n_heads, into
 * the metadata and tensor layout shared by the encoders. deserialize runs a reader table built
 * once, then derives the labels and a missing label count. Whether the model counts as a sequence
 * classifier is decided from the stored fields and picks the head tensor in the layout.
 */
#include "models/encoder_configs/distilbert_config.h"

#include "engine/json/json_record.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

namespace {

using DistilBertFields = DistilBertConfig::Fields;

const JsonRecord<DistilBertFields>& distilbert_reader() {
    // Built on the first call and then shared by reference for the life of the program, so parsing
    // many configs sets up the table once.
    static const JsonRecord<DistilBertFields> reader = [] {
        JsonRecord<DistilBertFields> r("DistilBertConfig");
        // The calls keep the member order of Fields; add a new field at the matching place in
        // both.
        r.field(json_field("activation", &DistilBertFields::activation, FieldPresence::Required));
        r.field(json_field("dim", &DistilBertFields::dim, FieldPresence::Required));
        r.field(json_field("hidden_dim", &DistilBertFields::hidden_dim, FieldPresence::Required));
        r.field(json_field("n_layers", &DistilBertFields::n_layers, FieldPresence::Required));
        r.field(json_field("n_heads", &DistilBertFields::n_heads, FieldPresence::Required));
        r.field(json_field("max_position_embeddings", &DistilBertFields::max_position_embeddings,
                           FieldPresence::Required));
        r.field(json_field("vocab_size", &DistilBertFields::vocab_size, FieldPresence::Required));
        r.field(json_field("attention_dropout", &DistilBertFields::attention_dropout,
                           FieldPresence::Default));
        r.field(json_field("dropout", &DistilBertFields::dropout, FieldPresence::Default));
        r.field(json_field("seq_classif_dropout", &DistilBertFields::seq_classif_dropout,
                           FieldPresence::Default));
        r.field(json_field("id2label", &DistilBertFields::id2label, FieldPresence::Default,
                           read_label_map));
        r.field(json_field("label2id", &DistilBertFields::label2id, FieldPresence::Default,
                           read_label_id_map));
        r.field(json_field("num_labels", &DistilBertFields::num_labels, FieldPresence::Default));
        r.field(
            json_field("architectures", &DistilBertFields::architectures, FieldPresence::Default));
        r.field(json_field("finetuning_task", &DistilBertFields::finetuning_task,
                           FieldPresence::Default));
        r.field(
            json_field("pad_token_id", &DistilBertFields::pad_token_id, FieldPresence::Default));
        r.field(json_field("sinusoidal_pos_embds", &DistilBertFields::sinusoidal_pos_embds,
                           FieldPresence::Default));
        // The trailing underscore is part of the JSON key, so it must not be tidied away.
        r.field(
            json_field("tie_weights_", &DistilBertFields::tie_weights_, FieldPresence::Default));
        r.field(
            json_field("problem_type", &DistilBertFields::problem_type, FieldPresence::Default));
        return r;
    }();
    return reader;
}

}  // namespace

Result<DistilBertConfig> DistilBertConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(DistilBertFields f, distilbert_reader().parse(text));
    DistilBertConfig c;
    // Labels are taken from `f` while it is still whole; the move into `c.fields` comes last.
    c.labels = labels_from_map(f.id2label);
    if (!f.num_labels && c.labels) f.num_labels = c.labels->size();
    c.fields = std::move(f);
    return c;
}

// The architecture test is a substring match, so "DistilBertForSequenceClassification" qualifies.
// Other architecture names do not rule a classifier out: a list with only
// "DistilBertForQuestionAnswering" plus num_labels 2 still returns true, and layout() then picks
// "classifier.weight".
bool DistilBertConfig::is_sequence_classification() const {
    if (fields.architectures)
        for (const auto& a : *fields.architectures)
            if (a.find("SequenceClassification") != std::string::npos) return true;
    return fields.id2label.has_value() || fields.num_labels.has_value();
}

ModelMetadata DistilBertConfig::metadata() const {
    const DistilBertFields& f = fields;
    ModelMetadata m;
    m.hidden_size = f.dim;
    m.num_layers = f.n_layers;
    m.num_attention_heads = f.n_heads;
    m.num_kv_heads = f.n_heads;
    m.head_dim = encoder_head_dim(f.dim, f.n_heads);
    m.vocab_size = f.vocab_size;
    m.max_position_embeddings = f.max_position_embeddings;
    m.position_offset = 0;
    // hidden_dim is the feed-forward width, while dim is the model width. With dim 768, a
    // hidden_dim of 0 gives 3072.
    m.intermediate_size = encoder_intermediate_size(f.hidden_dim, f.dim);
    // The reader table has no epsilon key, so the value is a constant here.
    m.norm_eps = 1e-12f;
    m.activation = Activation::Gelu;
    m.problem_type = f.problem_type;
    // Goes together with layout(), which leaves the token-type embedding name unset; change both
    // or neither.
    m.no_token_type_embeddings = true;
    return m;
}

ModelLayout DistilBertConfig::layout() const {
    const std::string p = "distilbert.";
    // The braces stay literal in the stored names as the place of the layer number: for layer 3
    // the query weight is "distilbert.transformer.layer.3.attention.q_lin.weight".
    const std::string l = p + "transformer.layer.{}.";
    ModelLayout m;
    m.token_embedding = p + "embeddings.word_embeddings.weight";
    m.lm_head = is_sequence_classification() ? "classifier.weight" : "qa_outputs.weight";
    EncoderLayout e;
    e.position_embedding = p + "embeddings.position_embeddings.weight";
    e.embedding_norm_weight = p + "embeddings.LayerNorm.weight";
    e.embedding_norm_bias = p + "embeddings.LayerNorm.bias";
    // `a` and `f` below are references into `e`, so all names must be set before `e` is moved into
    // the layout at the end.
    AttentionLayout& a = e.self_attn;
    a.q_weight = l + "attention.q_lin.weight";
    a.q_bias = l + "attention.q_lin.bias";
    a.k_weight = l + "attention.k_lin.weight";
    a.k_bias = l + "attention.k_lin.bias";
    a.v_weight = l + "attention.v_lin.weight";
    a.v_bias = l + "attention.v_lin.bias";
    a.o_weight = l + "attention.out_lin.weight";
    a.o_bias = l + "attention.out_lin.bias";
    // Each layer has two norms: this one belongs to the attention block, output_layer_norm to the
    // feed-forward block.
    a.norm_weight = l + "sa_layer_norm.weight";
    a.norm_bias = l + "sa_layer_norm.bias";
    FeedForwardLayout& f = e.ffn;
    // lin1 widens from dim to the feed-forward width and lin2 brings it back, hence up and down.
    f.up_weight = l + "ffn.lin1.weight";
    f.up_bias = l + "ffn.lin1.bias";
    f.down_weight = l + "ffn.lin2.weight";
    f.down_bias = l + "ffn.lin2.bias";
    f.norm_weight = l + "output_layer_norm.weight";
    f.norm_bias = l + "output_layer_norm.bias";
    m.encoder = std::move(e);
    return m;
}

// Applies the same zero rule as metadata(), so the two report the same width.
uint64_t DistilBertConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.hidden_dim, fields.dim);
}

// Reports the size of the label list; a num_labels value without labels gives none.
std::optional<uint64_t> DistilBertConfig::num_labels() const {
    if (!labels) return std::nullopt;
    return labels->size();
}

}  // namespace vemrix
