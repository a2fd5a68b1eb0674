// Builds a model's rotary tables from its configuration facts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/positions/rope.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// What the rotary tables are built from (the fields a model's metadata holds).
struct RopeLoadParams {
    size_t head_dim = 0;
    size_t max_position_embeddings = 0;
    std::optional<float> rope_theta;  // 10000.0 when absent
    std::optional<RopeScalingConfig> rope_scaling;
    // Per-frequency divisors (⌊head_dim/2⌋ values) that some GGUF files carry
    // as the "rope_freqs.weight" tensor (Llama 3 frequency scaling).
    std::optional<std::vector<float>> freq_factors;
    // Tables filled as rotations reach their rows (RoPE::from_inv_freq_
    // filled_on_use) instead of whole: for tables only the CPU rotations
    // read (a GPU upload needs them whole).
    bool fill_on_use = false;
};

inline constexpr float kDefaultRopeTheta = 10000.0f;

// The CPU tables behind a shared handle, for all layers of one model. A head
// dimension of 0 (a configuration whose head count does not divide into its
// hidden size, or is zero) is refused here rather than building empty tables
// that every later rotation would silently skip.
// Frequency factors divide the inverse frequencies; a list of the wrong
// length is refused ("rope_freqs has {} values, the heads need {}").
Result<std::shared_ptr<const RoPE>> load_cpu_rope(const RopeLoadParams& params);

// The "rope_freqs.weight" tensor of a GGUF file, when it has one.
Result<std::optional<std::vector<float>>> load_rope_freq_factors(const ModelWeights& weights);

}  // namespace vemrix
