// The activation a model's configuration names ("hidden_act"), shared by the
// CPU kernels and the GPU kernels.
#pragma once

#include <cstdint>
#include <string_view>

namespace vemrix {

// Activation codes, shared with the GPU kernels.
enum class Activation : uint8_t {
    Gelu = 0,     // x/2 · (erf(x/√2) + 1)
    GeluNew = 1,  // x/2 · (tanh(√(2/π) · (x + 0.044715·x³)) + 1)
    Relu = 2,     // max(x, 0); NaN gives 0
    Silu = 3,     // x ≤ -20: 0; x ≥ 20: x; else x / (exp(-x) + 1)
    Tanh = 4,
};

// "gelu", "gelu_new", "relu", "silu" or "tanh".
std::string_view activation_name(Activation a);

}  // namespace vemrix
