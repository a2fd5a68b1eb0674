// Text forms of activation kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/config/execution_plan.h"

namespace vemrix {

// Lower-cases the name (Unicode mapping, nothing trimmed) and accepts gelu,
// gelu_new, gelu_fast (GeluNew), relu, silu, swish (Silu) and tanh; other names
// give "unknown activation function: NAME" with NAME as passed in.
Result<Activation> activation_from_str(std::string_view name);

}  // namespace vemrix
