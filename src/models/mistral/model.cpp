/*
 * Supplies the constants that distinguish MistralModel from other users of the shared Llama-style
 * model; a lambda fills them once, on the first call, and later calls return the same object.
 */
#include "models/mistral/model.h"

namespace vemrix {

const LlamaFamily& MistralModel::family_data() {
    static const LlamaFamily family = [] {
        LlamaFamily f;
        f.log_target = "vemrix_models::models::mistral::model";
        f.builtin_generation.max_new_tokens = 512;
        f.builtin_generation.strategy = Sample{40, 0.9f, 0.05f, 0.7f};
        f.builtin_generation.repetition_penalty = 1.15f;
        f.builtin_generation.add_bos = true;
        f.reads_generation_config = false;
        f.ones_mask = true;
        f.gpu_cache_error = "GPU context required";
        return f;
    }();
    return family;
}

}  // namespace vemrix
