/*
 * Reconciles the tensor names a configuration predicts with the names a checkpoint really holds.
 * The token embedding serves as the probe: its prefix is stripped, the other known prefixes are
 * tried against the weights, and the first hit decides. The remaining encoder names are then
 * rewritten to the same prefix through small helpers for attention, feed-forward and optional
 * names.
 */
#include "models/pipeline/encoder/layout_prefix.h"

#include <array>
#include <string_view>

namespace vemrix {

namespace {

// Also the order of probing, so an earlier prefix wins if the weights hold several.
constexpr std::array<std::string_view, 4> kBasePrefixes = {"bert.", "roberta.", "distilbert.", ""};

std::string_view prefix_of(const std::string& name) {
    // The empty entry would match any name, so it is skipped here and serves as the fallback
    // below.
    for (std::string_view p : kBasePrefixes)
        if (!p.empty() && name.rfind(p, 0) == 0) return p;
    return "";
}

void move_prefix(std::string& name, std::string_view from, std::string_view to) {
    // A name without the old prefix stays as it is. An empty `from` matches everything, so `to` is
    // simply put in front.
    if (name.rfind(from, 0) != 0) return;
    name = std::string(to) + name.substr(from.size());
}

void move_prefix(std::optional<std::string>& name, std::string_view from, std::string_view to) {
    if (name) move_prefix(*name, from, to);
}

void move_attention(AttentionLayout& a, std::string_view from, std::string_view to) {
    for (std::string* n : {&a.q_weight, &a.k_weight, &a.v_weight, &a.o_weight, &a.norm_weight})
        move_prefix(*n, from, to);
    for (auto* n : {&a.q_bias, &a.k_bias, &a.v_bias, &a.o_bias, &a.norm_bias})
        move_prefix(*n, from, to);
}

void move_ffn(FeedForwardLayout& f, std::string_view from, std::string_view to) {
    for (std::string* n : {&f.up_weight, &f.down_weight, &f.norm_weight}) move_prefix(*n, from, to);
    for (auto* n : {&f.up_bias, &f.down_bias, &f.gate_weight, &f.gate_bias, &f.norm_bias})
        move_prefix(*n, from, to);
}

}  // namespace

ModelLayout match_layout_prefix(ModelLayout layout, const ModelWeights& weights) {
    if (!layout.encoder || weights.loader().contains(layout.token_embedding)) return layout;
    // This view points into the constant table, not into the layout, so it stays valid while the
    // names are rewritten below.
    const std::string_view from = prefix_of(layout.token_embedding);
    // For example, "roberta.embeddings.x" gives from "roberta." and bare "embeddings.x"; the
    // probes are then "bert.embeddings.x", "distilbert.embeddings.x" and "embeddings.x".
    const std::string bare = layout.token_embedding.substr(from.size());
    for (std::string_view to : kBasePrefixes) {
        if (to == from || !weights.loader().contains(std::string(to) + bare)) continue;
        move_prefix(layout.token_embedding, from, to);
        EncoderLayout& e = *layout.encoder;
        for (auto* n : {&e.position_embedding, &e.token_type_embedding, &e.embedding_norm_weight,
                        &e.embedding_norm_bias, &e.final_norm_weight, &e.final_norm_bias})
            move_prefix(*n, from, to);
        move_attention(e.self_attn, from, to);
        move_ffn(e.ffn, from, to);
        return layout;
    }
    return layout;
}

}  // namespace vemrix
