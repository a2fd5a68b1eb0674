/*
 * Reads a RoBERTa config.json, derives the label list from id2label and supplies metadata and
 * weight names to the engine. Parsing settles the labels and the label count once; the remaining
 * methods only compute from the stored values.
 */
#include "models/encoder_configs/roberta_config.h"

#include "engine/json/json_record.h"
#include "models/encoder_configs/bert_fields.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

namespace {

using RobertaFields = RobertaConfig::Fields;

const JsonRecord<RobertaFields>& roberta_reader() {
    static const JsonRecord<RobertaFields> reader = [] {
        JsonRecord<RobertaFields> r("RobertaConfig");
        bert_leading_fields(r);
        r.field(json_field("vocab_size", &RobertaFields::vocab_size, FieldPresence::Required));
        r.field(
            json_field("layer_norm_eps", &RobertaFields::layer_norm_eps, FieldPresence::Required));
        r.field(json_field("type_vocab_size", &RobertaFields::type_vocab_size,
                           FieldPresence::Required));
        r.field(json_field("position_embedding_type", &RobertaFields::position_embedding_type,
                           FieldPresence::Default));
        r.field(json_field("id2label", &RobertaFields::id2label, FieldPresence::Default,
                           read_label_map));
        // label2id is still read in full, so a value that is not an unsigned integer fails the
        // whole parse.
        r.field(json_field("label2id", &RobertaFields::label2id, FieldPresence::Default,
                           read_label_id_map));
        r.field(json_field("num_labels", &RobertaFields::num_labels, FieldPresence::Default));
        return r;
    }();
    return reader;
}

}  // namespace

Result<RobertaConfig> RobertaConfig::deserialize(std::string_view text) {
    VEMRIX_TRY(RobertaFields f, roberta_reader().parse(text));
    RobertaConfig c;
    c.labels = labels_from_map(f.id2label);
    // An explicit num_labels wins. Otherwise the count includes filled gaps: keys "0" and "2" give
    // 3. It has to be set before f is moved.
    if (!f.num_labels && c.labels) f.num_labels = c.labels->size();
    c.fields = std::move(f);
    return c;
}

ModelMetadata RobertaConfig::metadata() const {
    return bert_shape_metadata(fields, 2, encoder_activation(fields.hidden_act, false));
}

ModelLayout RobertaConfig::layout() const {
    return bert_style_layout("roberta.", "classifier.out_proj.weight", false);
}

uint64_t RobertaConfig::intermediate_size() const {
    return encoder_intermediate_size(fields.intermediate_size, fields.hidden_size);
}

// Counts the derived list, so the result agrees with the length of id2label(); without an id2label
// map there is no count, whatever fields.num_labels holds.
std::optional<uint64_t> RobertaConfig::num_labels() const {
    if (!labels) return std::nullopt;
    return labels->size();
}

}  // namespace vemrix
