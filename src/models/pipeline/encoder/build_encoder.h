// The one place where an encoder load chooses between the CPU and the GPU
// transformer encoder.
#pragma once

#include <memory>

#include "engine/base/result.h"
#include "engine/cpu/encoder/cpu_encoder.h"
#include "engine/cpu/encoder/encoder_metadata.h"
#include "engine/gpu/encoder/gpu_encoder.h"
#include "engine/gpu/device/context.h"
#include "engine/weights/layout.h"
#include "engine/config/load_config.h"
#include "engine/config/model_metadata.h"
#include "engine/config/execution_plan.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// Exactly one of the two is present after a successful build.
struct EncoderStacks {
    std::unique_ptr<CpuEncoder> cpu;
    std::unique_ptr<GpuEncoder> gpu;
};

// The head geometry of an encoder configuration: zero heads, a hidden size
// that does not split into the heads and a head width other than hidden /
// heads are load errors.
Status check_encoder_heads(const ModelMetadata& metadata);

// The CPU encoder's shape facts from a configuration's metadata.
EncoderMetadata encoder_metadata_from(const ModelMetadata& metadata);

// Device Cpu: the CPU transformer encoder (the context is not used). Device
// Wgpu: "GPU context required" without a context (nothing is read); with
// one, the GPU transformer encoder on that context. Never both, and never a
// fall-back from the GPU to the CPU. Constructor errors pass through
// unchanged.
Result<EncoderStacks> build_transformer_encoder(
    const ModelWeights& weights, const ModelMetadata& metadata, const ModelLayout& layout,
    const LoadConfig& load_config, const std::shared_ptr<WgpuContext>& context, Device device);

}  // namespace vemrix
