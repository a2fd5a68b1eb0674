/*
 * Gives the configuration word for an activation code; a value that is none of the five
 * enumerators leaves the switch and reads "unknown".
 */
#include "engine/config/activation.h"

namespace vemrix {

std::string_view activation_name(Activation a) {
    switch (a) {
        case Activation::Gelu: return "gelu";
        case Activation::GeluNew: return "gelu_new";
        case Activation::Relu: return "relu";
        case Activation::Silu: return "silu";
        case Activation::Tanh: return "tanh";
    }
    return "unknown";
}

}  // namespace vemrix
