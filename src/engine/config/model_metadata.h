// ModelMetadata: the shape facts of one model configuration, as every loader
// and layer builder reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/config/activation.h"
#include "engine/config/rope_scaling_config.h"

namespace vemrix {

// A plain value: every `ModelConfig::metadata` call builds a new one; copies
// are deep (the scaling lists and the problem type included).
struct ModelMetadata {
    uint64_t hidden_size = 0;
    uint64_t num_layers = 0;
    uint64_t num_attention_heads = 0;  // query heads
    uint64_t num_kv_heads = 0;         // key/value heads; = query heads in every encoder
    uint64_t head_dim = 0;             // width of one head
    uint64_t vocab_size = 0;           // rows of the token-embedding table
    uint64_t max_position_embeddings = 0;
    // Added to every position before the position-embedding lookup: 2 for
    // RoBERTa-style and MPNet configurations, 0 for all others.
    uint64_t position_offset = 0;
    // Feed-forward width: the encoders' configured value (or 4 × hidden when
    // that is 0); 0 for the decoder configurations.
    uint64_t intermediate_size = 0;
    float norm_eps = 0.0f;
    // Present exactly when the model uses rotary position embeddings.
    std::optional<float> rope_theta;
    std::optional<RopeScalingConfig> rope_scaling;
    std::optional<std::string> problem_type;
    // Pre-norm layers (normalise before attention and feed-forward) rather
    // than post-norm (normalise after each residual addition).
    bool is_prenorm = false;
    // RMSNorm (weight only) rather than LayerNorm (weight and bias) everywhere.
    bool use_rms_norm = false;
    Activation activation = Activation::Gelu;
    // Multiply the looked-up word rows by sqrt(hidden_size); no family here does.
    bool scale_embeddings = false;
    // The model has no token-type table (DistilBERT).
    bool no_token_type_embeddings = false;
    // Present: every encoder layer adds a learned relative-position bias with
    // this many buckets over distances up to the maximum (MPNet).
    std::optional<uint64_t> relative_attention_num_buckets;
    uint64_t relative_attention_max_distance = 128;

    bool operator==(const ModelMetadata&) const = default;
};

}  // namespace vemrix
