/*
 * Fills one function-local static LlamaFamily on the first call, which the language makes
 * thread-safe, and returns the same const reference from then on, so callers share these
 * generation defaults.
 */
#include "models/qwen/model.h"

namespace vemrix {

const LlamaFamily& QwenModel::family_data() {
    static const LlamaFamily family = [] {
        LlamaFamily f;
        f.log_target = "vemrix_models::models::qwen::model";
        f.stop_tokens = {"<|im_end|>"};
        f.builtin_generation.max_new_tokens = 512;
        f.builtin_generation.strategy = Sample{40, 0.8f, 0.05f, 0.7f};
        f.builtin_generation.repetition_penalty = 1.1f;
        f.builtin_generation.add_bos = false;
        f.gpu_cache_error = "GPU context required";
        return f;
    }();
    return family;
}

}  // namespace vemrix
