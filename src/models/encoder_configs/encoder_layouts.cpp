/*
 * Supplies the checkpoint tensor names for BERT-style and nomic-bert encoders and maps activation
 * names to the engine's kinds. Each layout function fills a fresh ModelLayout, writing per-layer
 * names with a "{}" for the layer number. Slots a model has no tensor for are simply left unset.
 */
#include "models/encoder_configs/encoder_layouts.h"

namespace vemrix {

ModelLayout bert_style_layout(std::string_view prefix, std::string lm_head,
                              bool pooler_as_final_norm) {
    const std::string p(prefix);
    // Prefix "bert." gives "bert.encoder.layer.{}."; an empty prefix gives "encoder.layer.{}.".
    const std::string l = p + "encoder.layer.{}.";
    ModelLayout m;
    m.token_embedding = p + "embeddings.word_embeddings.weight";
    m.lm_head = std::move(lm_head);
    EncoderLayout e;
    e.position_embedding = p + "embeddings.position_embeddings.weight";
    e.token_type_embedding = p + "embeddings.token_type_embeddings.weight";
    e.embedding_norm_weight = p + "embeddings.LayerNorm.weight";
    e.embedding_norm_bias = p + "embeddings.LayerNorm.bias";
    // Puts the pooler's dense layer into the final-norm slots; without the flag both stay unset.
    if (pooler_as_final_norm) {
        e.final_norm_weight = p + "pooler.dense.weight";
        e.final_norm_bias = p + "pooler.dense.bias";
    }
    AttentionLayout& a = e.self_attn;
    a.q_weight = l + "attention.self.query.weight";
    a.q_bias = l + "attention.self.query.bias";
    a.k_weight = l + "attention.self.key.weight";
    a.k_bias = l + "attention.self.key.bias";
    a.v_weight = l + "attention.self.value.weight";
    a.v_bias = l + "attention.self.value.bias";
    a.o_weight = l + "attention.output.dense.weight";
    a.o_bias = l + "attention.output.dense.bias";
    // Differs from the feed-forward norm below only by the "attention." part; swapping them would
    // load the wrong tensor of the same shape.
    a.norm_weight = l + "attention.output.LayerNorm.weight";
    a.norm_bias = l + "attention.output.LayerNorm.bias";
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

ModelLayout nomic_bert_layout() {
    // Here the path says "layers", not "layer" as in the BERT names.
    const std::string l = "encoder.layers.{}.";
    ModelLayout m;
    m.token_embedding = "embeddings.word_embeddings.weight";
    // The head shares the token embedding's tensor.
    m.lm_head = "embeddings.word_embeddings.weight";
    EncoderLayout e;
    e.token_type_embedding = "embeddings.token_type_embeddings.weight";
    e.embedding_norm_weight = "emb_ln.weight";
    e.embedding_norm_bias = "emb_ln.bias";
    AttentionLayout& a = e.self_attn;
    // One tensor holds query, key and value together, so all three slots carry its name.
    a.q_weight = a.k_weight = a.v_weight = l + "attn.Wqkv.weight";
    a.o_weight = l + "attn.out_proj.weight";
    a.norm_weight = l + "norm1.weight";
    a.norm_bias = l + "norm1.bias";
    FeedForwardLayout& f = e.ffn;
    // fc11 and fc12 are the two parallel inputs of a gated feed-forward block, and fc2 projects
    // their product back down.
    f.up_weight = l + "mlp.fc11.weight";
    f.gate_weight = l + "mlp.fc12.weight";
    f.down_weight = l + "mlp.fc2.weight";
    f.norm_weight = l + "norm2.weight";
    f.norm_bias = l + "norm2.bias";
    m.encoder = std::move(e);
    return m;
}

// Matching is exact, and an unknown name becomes Gelu without an error: "ReLU" gives Gelu, "relu"
// gives Relu. "swiglu" yields only its Silu part, since the gate is a separate weight in the
// layout.
Activation encoder_activation(const std::optional<std::string>& name, bool allow_swiglu) {
    if (!name) return Activation::Gelu;
    if (*name == "gelu") return Activation::Gelu;
    if (*name == "gelu_new") return Activation::GeluNew;
    if (*name == "relu") return Activation::Relu;
    if (allow_swiglu && *name == "swiglu") return Activation::Silu;
    return Activation::Gelu;
}

}  // namespace vemrix
