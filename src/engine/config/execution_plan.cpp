/*
 * Places a model's three parts. Without a context the all-CPU default is returned before the
 * offload switches are looked at; with one, the layers go to the GPU whatever those switches say.
 */
#include "engine/config/execution_plan.h"

namespace vemrix {

std::string_view device_name(Device d) { return d == Device::Cpu ? "Cpu" : "Wgpu"; }

ExecutionPlan ExecutionPlan::derive(bool has_context, const LoadConfig& load_config) {
    if (!has_context) return ExecutionPlan{};
    return ExecutionPlan{
        .embeddings = load_config.offload_embeddings ? Device::Cpu : Device::Wgpu,
        .layers = Device::Wgpu,
        .lm_head = load_config.offload_lm_head ? Device::Cpu : Device::Wgpu,
    };
}

}  // namespace vemrix
