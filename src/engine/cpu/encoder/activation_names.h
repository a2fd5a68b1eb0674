// Text forms of activation kinds and compute devices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/cpu/kernels/activations.h"

namespace vemrix {

// Lower-cases the name (Unicode mapping, nothing trimmed) and accepts gelu,
// gelu_new, gelu_fast (GeluNew), relu, silu, swish (Silu) and tanh; other names
// give "unknown activation function: NAME" with NAME as passed in.
Result<Activation> activation_from_str(std::string_view name);

enum class Device : uint8_t { Cpu = 0, Wgpu = 1 };
std::string_view device_name(Device d);

}  // namespace vemrix
