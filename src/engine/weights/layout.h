// Weight-name layout records: where a model family keeps its tensors.
//
// Every name is a checkpoint tensor name. Per-layer templates hold "{}" where
// the decimal layer index goes (see `layer_name`), and a template may end in a
// row range "[start:end]" selecting rows of a fused 2-D weight (see
// `parse_row_range_suffix`). An absent optional name and a present empty one
// are different things; the records check nothing themselves.
#pragma once

#include <optional>
#include <string>

namespace vemrix {

struct AttentionLayout {
    std::string q_weight;  // the fused QKV weight for checkpoints that store one
    std::optional<std::string> q_bias;
    std::string k_weight;  // repeats the fused name or is empty for fused checkpoints
    std::optional<std::string> k_bias;
    std::string v_weight;
    std::optional<std::string> v_bias;
    std::string o_weight;
    std::optional<std::string> o_bias;
    std::string norm_weight;
    std::optional<std::string> norm_bias;  // absent: the norm is an RMSNorm

    AttentionLayout clone() const { return *this; }
};

struct FeedForwardLayout {
    std::string up_weight;
    std::optional<std::string> up_bias;
    std::string down_weight;
    std::optional<std::string> down_bias;
    std::optional<std::string> gate_weight;  // present exactly for gated (SwiGLU) blocks
    std::optional<std::string> gate_bias;
    std::string norm_weight;
    std::optional<std::string> norm_bias;  // absent: the norm is an RMSNorm

    FeedForwardLayout clone() const { return *this; }
};

struct EncoderLayout {
    std::optional<std::string> position_embedding;
    std::optional<std::string> token_type_embedding;
    std::optional<std::string> embedding_norm_weight;
    std::optional<std::string> embedding_norm_bias;
    // Some encoder families keep their pooler dense weight and bias here.
    std::optional<std::string> final_norm_weight;
    std::optional<std::string> final_norm_bias;
    AttentionLayout self_attn;
    FeedForwardLayout ffn;

    EncoderLayout clone() const { return *this; }
};

struct DecoderLayout {
    std::optional<std::string> position_embedding;
    std::optional<std::string> token_type_embedding;
    std::optional<std::string> embedding_norm_weight;
    std::optional<std::string> embedding_norm_bias;
    std::optional<std::string> final_norm_weight;
    std::optional<std::string> final_norm_bias;
    AttentionLayout self_attn;
    std::optional<AttentionLayout> cross_attn;
    FeedForwardLayout ffn;

    DecoderLayout clone() const { return *this; }
};

struct ModelLayout {
    std::string token_embedding;
    std::string lm_head;  // tied checkpoints repeat the embedding name here
    std::optional<EncoderLayout> encoder;
    std::optional<DecoderLayout> decoder;

    // Deep copy; every record here owns only its texts.
    ModelLayout clone() const { return *this; }
};

}  // namespace vemrix
