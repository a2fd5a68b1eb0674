// Weight-name layouts and shared helpers of the encoder configurations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cpu/kernels/activations.h"
#include "engine/weights/layout.h"

namespace vemrix {

// The BERT names ("embeddings.word_embeddings.weight",
// "encoder.layer.{}.attention.self.query.weight", ...) behind `prefix`
// ("", "bert.", "roberta."). With `pooler_as_final_norm` the pooler's dense
// weight and bias ("{prefix}pooler.dense.*") fill the final-norm names.
ModelLayout bert_style_layout(std::string_view prefix, std::string lm_head,
                              bool pooler_as_final_norm);

// nomic-bert: fused "attn.Wqkv", gated MLP, no position table, no biases.
// The published model computes fc2(fc11(x) * act(fc12(x))): fc12 is the
// gate (the activated branch) and fc11 the up projection.
ModelLayout nomic_bert_layout();

// hidden / heads, or 0 when there are no heads (the loader refuses such a
// configuration before anything divides by it).
inline uint64_t encoder_head_dim(uint64_t hidden, uint64_t heads) {
    return heads == 0 ? 0 : hidden / heads;
}

// 4 × hidden when the configured width is 0.
inline uint64_t encoder_intermediate_size(uint64_t configured, uint64_t hidden) {
    return configured == 0 ? 4 * hidden : configured;
}

// "gelu" Gelu, "gelu_new" GeluNew, "relu" Relu, and "swiglu" Silu when
// `allow_swiglu`; anything else (or none) Gelu. Case-sensitive.
Activation encoder_activation(const std::optional<std::string>& name, bool allow_swiglu);

}  // namespace vemrix
