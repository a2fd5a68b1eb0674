// The fields every BERT-shaped config.json record (MPNet, RoBERTa, the
// MiniLM cross-encoders) reads alike, and the shape metadata they give.
#pragma once

#include <cstdint>

#include "engine/cpu/kernels/activations.h"
#include "engine/config/model_config.h"
#include "engine/json/json_record.h"
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

// The leading required fields, in this order: hidden_size,
// num_hidden_layers, num_attention_heads, intermediate_size, hidden_act,
// max_position_embeddings (the order decides which missing field is named
// and how a positional array is read).
template <typename F>
void bert_leading_fields(JsonRecord<F>& r) {
    r.field(json_field("hidden_size", &F::hidden_size, FieldPresence::Required));
    r.field(json_field("num_hidden_layers", &F::num_hidden_layers, FieldPresence::Required));
    r.field(json_field("num_attention_heads", &F::num_attention_heads, FieldPresence::Required));
    r.field(json_field("intermediate_size", &F::intermediate_size, FieldPresence::Required));
    r.field(json_field("hidden_act", &F::hidden_act, FieldPresence::Required));
    r.field(json_field("max_position_embeddings", &F::max_position_embeddings,
                       FieldPresence::Required));
}

// The shape of a record with those fields and vocab_size, layer_norm_eps:
// as many key/value heads as heads, an intermediate width of 4 × hidden when
// it is 0.
template <typename F>
ModelMetadata bert_shape_metadata(const F& f, uint64_t position_offset, Activation activation) {
    ModelMetadata m;
    m.hidden_size = f.hidden_size;
    m.num_layers = f.num_hidden_layers;
    m.num_attention_heads = f.num_attention_heads;
    m.num_kv_heads = f.num_attention_heads;
    m.head_dim = encoder_head_dim(f.hidden_size, f.num_attention_heads);
    m.vocab_size = f.vocab_size;
    m.max_position_embeddings = f.max_position_embeddings;
    m.position_offset = position_offset;
    m.intermediate_size = encoder_intermediate_size(f.intermediate_size, f.hidden_size);
    m.norm_eps = f.layer_norm_eps;
    m.activation = activation;
    return m;
}

}  // namespace vemrix
