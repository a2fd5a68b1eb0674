/*
 * Parses a cross-encoder's config.json into plain fields plus a label list, then answers the
 * loader's questions about shape and weight names from them. The JSON reader is built once and
 * shared by later parses, while metadata, layout and width are computed from the stored fields at
 * each call.
 */
#include "models/encoder_configs/minilm_cross_encoder_config.h"

#include "engine/json/json_record.h"
#include "models/encoder_configs/bert_fields.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

namespace {

using MiniLMCrossEncoderFields = MiniLMCrossEncoderConfig::Fields;

const JsonRecord<MiniLMCrossEncoderFields>& minilm_reader() {
    static const JsonRecord<MiniLMCrossEncoderFields> reader = [] {
        JsonRecord<MiniLMCrossEncoderFields> r("MiniLMCrossEncoderConfig");
        bert_leading_fields(r);
        r.field(json_field("type_vocab_size", &MiniLMCrossEncoderFields::type_vocab_size,
                           FieldPresence::Required));
        r.field(json_field("vocab_size", &MiniLMCrossEncoderFields::vocab_size,
                           FieldPresence::Required));
        r.field(json_field("layer_norm_eps", &MiniLMCrossEncoderFields::layer_norm_eps,
                           FieldPresence::Required));
        // An absent num_labels leaves the member's initial 1, even when id2label lists more
        // labels.
        r.field(json_field("num_labels", &MiniLMCrossEncoderFields::num_labels,
                           FieldPresence::Default));
        r.field(json_field("id2label", &MiniLMCrossEncoderFields::id2label, FieldPresence::Default,
                           read_label_map));
        return r;
    }();
    return reader;
}

}  // namespace

Result<MiniLMCrossEncoderConfig> MiniLMCrossEncoderConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(MiniLMCrossEncoderFields f, minilm_reader().parse(text));
    MiniLMCrossEncoderConfig c;
    // The labels must be built before f is moved into c.fields, because the move takes the
    // id2label map with it.
    c.labels = labels_from_map(f.id2label);
    c.fields = std::move(f);
    return c;
}

ModelMetadata MiniLMCrossEncoderConfig::metadata() const {
    // Only the exact text "gelu_new" selects GeluNew; "relu", for example, still gives Gelu,
    // unlike in encoder_activation.
    const Activation act = fields.hidden_act == "gelu_new" ? Activation::GeluNew : Activation::Gelu;
    return bert_shape_metadata(fields, 0, act);
}

ModelLayout MiniLMCrossEncoderConfig::layout() const {
    return bert_style_layout("bert.", "classifier.weight", true);
}

uint64_t MiniLMCrossEncoderConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.intermediate_size, fields.hidden_size);
}

}  // namespace vemrix
