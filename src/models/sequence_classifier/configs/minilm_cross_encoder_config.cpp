/*
 * Reads a cross-encoder's JSON settings and translates them into the engine's general model
 * description. A reader table maps each key to a member of Fields; deserialize runs it and derives
 * the label list, and metadata and layout later work from the stored fields and fixed tensor
 * names.
 */
#include "models/sequence_classifier/configs/minilm_cross_encoder_config.h"

#include "engine/utils/json_record.h"
#include "models/sentence_encoder/configs/encoder_layouts.h"

namespace vemrix {

namespace {

using F = MiniLMCrossEncoderConfig::Fields;

// The table is built on the first call and shared by later parses, which use it through a const
// reference.
const JsonRecord<F>& minilm_reader() {
    static const JsonRecord<F> reader = [] {
        JsonRecord<F> r("MiniLMCrossEncoderConfig");
        r.field(json_field("hidden_size", &F::hidden_size, FieldPresence::Required));
        r.field(json_field("num_hidden_layers", &F::num_hidden_layers, FieldPresence::Required));
        r.field(
            json_field("num_attention_heads", &F::num_attention_heads, FieldPresence::Required));
        r.field(json_field("intermediate_size", &F::intermediate_size, FieldPresence::Required));
        r.field(json_field("hidden_act", &F::hidden_act, FieldPresence::Required));
        r.field(json_field("max_position_embeddings", &F::max_position_embeddings,
                           FieldPresence::Required));
        r.field(json_field("type_vocab_size", &F::type_vocab_size, FieldPresence::Required));
        r.field(json_field("vocab_size", &F::vocab_size, FieldPresence::Required));
        r.field(json_field("layer_norm_eps", &F::layer_norm_eps, FieldPresence::Required));
        // Unlike the keys above, the two label keys are not required. id2label also needs its own
        // read function, since its value is a map.
        r.field(json_field("num_labels", &F::num_labels, FieldPresence::Default));
        r.field(json_field("id2label", &F::id2label, FieldPresence::Default, read_label_map));
        return r;
    }();
    return reader;
}

}  // namespace

Result<MiniLMCrossEncoderConfig> MiniLMCrossEncoderConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(F f, minilm_reader().parse(text));
    MiniLMCrossEncoderConfig c;
    // The labels must be derived before the next line moves f away, as id2label would then be in a
    // moved-from state.
    c.labels = labels_from_map(f.id2label);
    c.fields = std::move(f);
    return c;
}

ModelMetadata MiniLMCrossEncoderConfig::metadata() const {
    const F& f = fields;
    ModelMetadata m;
    m.hidden_size = f.hidden_size;
    m.num_layers = f.num_hidden_layers;
    m.num_attention_heads = f.num_attention_heads;
    // Every attention head has its own key and value head, so both counts are equal.
    m.num_kv_heads = f.num_attention_heads;
    m.head_dim = encoder_head_dim(f.hidden_size, f.num_attention_heads);
    m.vocab_size = f.vocab_size;
    m.max_position_embeddings = f.max_position_embeddings;
    m.position_offset = 0;
    m.intermediate_size = encoder_intermediate_size(f.intermediate_size, f.hidden_size);
    m.norm_eps = f.layer_norm_eps;
    // Just the exact string "gelu_new" selects GeluNew; other values, "gelu" among them, give
    // Gelu.
    m.activation = f.hidden_act == "gelu_new" ? Activation::GeluNew : Activation::Gelu;
    return m;
}

ModelLayout MiniLMCrossEncoderConfig::layout() const {
    // The encoder's tensor names start with "bert.", while the classifier weight is named outside
    // that prefix.
    return bert_style_layout("bert.", "classifier.weight", true);
}

// Uses the same helper and arguments as metadata(), so the two report the same size; change them
// together.
uint64_t MiniLMCrossEncoderConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.intermediate_size, fields.hidden_size);
}

}  // namespace vemrix
