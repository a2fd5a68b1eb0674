// Which device runs each part of a loaded model.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/config/load_config.h"

namespace vemrix {

enum class Device : uint8_t { Cpu = 0, Wgpu = 1 };

// "Cpu" or "Wgpu".
std::string_view device_name(Device d);

// The places of a model's three parts. For encoders `lm_head` is the place of
// the head (classification head or pooling output).
struct ExecutionPlan {
    Device embeddings = Device::Cpu;
    Device layers = Device::Cpu;
    Device lm_head = Device::Cpu;

    // The plan for a load: everything on the CPU without a GPU context; with
    // one, the layers on the GPU and the embeddings and head there too unless
    // `offload_embeddings` or `offload_lm_head` keeps them on the CPU.
    static ExecutionPlan derive(bool has_context, const LoadConfig& load_config);

    // True when any of the three places is the GPU.
    bool uses_gpu() const {
        return embeddings == Device::Wgpu || layers == Device::Wgpu || lm_head == Device::Wgpu;
    }

    bool operator==(const ExecutionPlan&) const = default;
};

}  // namespace vemrix
