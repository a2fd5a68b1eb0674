// The shape facts a CPU encoder is built from.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/cpu/kernels/activations.h"

namespace vemrix {

struct EncoderMetadata {
    size_t hidden_size = 0;
    size_t num_layers = 0;
    size_t num_attention_heads = 0;
    size_t intermediate_size = 0;
    float norm_eps = 1e-12f;
    Activation activation = Activation::Gelu;
    size_t head_dim = 0;  // used for the rotary table only
    size_t max_position_embeddings = 512;
    std::optional<float> rope_theta;  // present: rotary positions
    bool is_prenorm = false;
    bool use_rms_norm = false;
    // Present: every layer adds a learned relative-position bias with this
    // many buckets (bidirectional); the table must be in the weights.
    std::optional<size_t> relative_attention_num_buckets;
    size_t relative_attention_max_distance = 128;
};

}  // namespace vemrix
