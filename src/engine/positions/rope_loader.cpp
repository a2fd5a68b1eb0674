/*
 * Turns a model's head size, theta, scaling settings and optional divisors into one shared,
 * immutable RoPE. The inverse frequencies are computed first and divided by any factors, and then
 * go to one of two table builders, so both kinds of table start from the same list. A separate
 * reader fetches such factors from GGUF weights.
 */
#include "engine/positions/rope_loader.h"

namespace vemrix {

Result<std::shared_ptr<const RoPE>> load_cpu_rope(const RopeLoadParams& params) {
    if (params.head_dim == 0) return Error("RoPE head dimension must not be zero");
    const float theta = params.rope_theta.value_or(kDefaultRopeTheta);
    const RopeScalingConfig* scaling = params.rope_scaling ? &*params.rope_scaling : nullptr;
    std::vector<float> freq = RoPE::inv_freq(params.head_dim, params.max_position_embeddings, scaling, theta);
    if (params.freq_factors) {
        const std::vector<float>& factors = *params.freq_factors;
        if (factors.size() != freq.size())
            return make_error("rope_freqs has {} values, the heads need {}", factors.size(),
                              freq.size());
        // A factor of 8 turns an inverse frequency of 0.5 into 0.0625, so that pair rotates eight
        // times slower.
        for (size_t i = 0; i < freq.size(); ++i) freq[i] /= factors[i];
    }
    if (params.fill_on_use)
        return std::make_shared<const RoPE>(RoPE::from_inv_freq_filled_on_use(
            params.head_dim, params.max_position_embeddings, freq, theta));
    return std::make_shared<const RoPE>(
        RoPE::from_inv_freq(params.head_dim, params.max_position_embeddings, freq, theta));
}

Result<std::optional<std::vector<float>>> load_rope_freq_factors(const ModelWeights& weights) {
    constexpr std::string_view kName = "rope_freqs.weight";
    // Absence is a success holding an empty optional, which differs from a failed read of a tensor
    // that is present.
    if (!weights.is_gguf() || !weights.loader().contains(kName)) return std::optional<std::vector<float>>();
    VEMRIX_TRY(ArrayF32 f, weights.get_array1(kName));
    return std::optional<std::vector<float>>(f.to_vector());
}

}  // namespace vemrix
