/*
 * Names a loop mode; whatever is not Pipelined reads as "Legacy".
 */
#include "engine/config/generation_config.h"

namespace vemrix {

std::string_view to_string(GenerationLoop l) {
    return l == GenerationLoop::Pipelined ? "Pipelined" : "Legacy";
}

}  // namespace vemrix
