/*
 * Builds the Llama settings record that the shared model code branches on; the function-local
 * static is filled once, on first use, and lasts until program exit, so models can hold a
 * reference to it.
 */
#include "models/llama/model.h"

namespace vemrix {

const LlamaFamily& LlamaModel::family_data() {
    static const LlamaFamily family = [] {
        LlamaFamily f;
        f.log_target = "vemrix_models::models::llama::model";
        f.warn_on_multiple_eos = true;
        f.builtin_generation.max_new_tokens = 256;
        f.builtin_generation.strategy = Sample{std::nullopt, 0.9f, 0.05f, 0.6f};
        f.builtin_generation.repetition_penalty = 1.0f;
        f.builtin_generation.add_bos = true;
        f.uses_cache_override = true;
        f.gpu_cache_error = "GPU cache requires WgpuContext";
        f.checks_lm_head_fallback = true;
        return f;
    }();
    return family;
}

}  // namespace vemrix
