// Builds a model's rotary tables from its configuration facts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/cpu/rope/rope.h"
#include "engine/models/rope_scaling_config.h"

namespace vemrix {

// What the rotary tables are built from (the fields a model's metadata holds).
struct RopeLoadParams {
    size_t head_dim = 0;
    size_t max_position_embeddings = 0;
    std::optional<float> rope_theta;  // 10000.0 when absent
    std::optional<RopeScalingConfig> rope_scaling;
};

inline constexpr float kDefaultRopeTheta = 10000.0f;

// The CPU tables behind a shared handle, for all layers of one model. A head
// dimension of 0 (a configuration whose head count does not divide into its
// hidden size, or is zero) is refused here rather than building empty tables
// that every later rotation would silently skip.
Result<std::shared_ptr<const RoPE>> load_cpu_rope(const RopeLoadParams& params);

}  // namespace vemrix
