/*
 * Builds one shared set of rotary tables, filling in the default theta when the configuration has
 * none.
 */
#include "engine/loaders/rope_loader.h"

namespace vemrix {

Result<std::shared_ptr<const RoPE>> load_cpu_rope(const RopeLoadParams& params) {
    if (params.head_dim == 0) return Error("RoPE head dimension must not be zero");
    const float theta = params.rope_theta.value_or(kDefaultRopeTheta);
    // Points into params, so it is valid only while the caller's params live.
    const RopeScalingConfig* scaling = params.rope_scaling ? &*params.rope_scaling : nullptr;
    return std::make_shared<const RoPE>(
        RoPE::new_rope(params.head_dim, params.max_position_embeddings, scaling, theta));
}

}  // namespace vemrix
