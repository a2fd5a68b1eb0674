/*
 * Words the two failures of the model-file step: a model that the download policy keeps from being
 * fetched, or a download that failed, followed by its source.
 */
#include "api/errors/task_error.h"

#include <fmt/format.h>

namespace vemrix {

std::string TaskError::to_string() const {
    switch (kind()) {
        case Kind::ModelNotDownloaded:
            return fmt::format("Model '{}' not downloaded and download policy is set to Never",
                               model());
        case Kind::DownloadFailed:
            return fmt::format("Failed to download model '{}': {}", model(), source_text());
    }
    return {};
}

}  // namespace vemrix
