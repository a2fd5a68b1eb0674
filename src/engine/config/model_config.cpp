/*
 * Compares the problem type in freshly built metadata; an absent one counts as not multi-label.
 */
#include "engine/config/model_config.h"

namespace vemrix {

bool ModelConfig::is_multi_label() const {
    const auto problem = metadata().problem_type;
    return problem.has_value() && *problem == "multi_label_classification";
}

}  // namespace vemrix
