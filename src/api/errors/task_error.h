// TaskError: the error of the shared step that makes sure a catalogue model's
// files are in the cache. The task builders turn it into their own kinds of
// the same names (ModelNotDownloaded, DownloadFailed).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/task_error_base.h"
#include "engine/base/result.h"

namespace vemrix {

enum class TaskErrorKind { ModelNotDownloaded, DownloadFailed };

class TaskError : public TaskErrorBase<TaskErrorKind> {
  public:
    static TaskError ModelNotDownloaded(std::string model) {
        return TaskError(Kind::ModelNotDownloaded, std::move(model), std::nullopt);
    }
    static TaskError DownloadFailed(std::string model, Error source) {
        return TaskError(Kind::DownloadFailed, std::move(model), std::move(source));
    }

    // The display text; a source shows only its own outermost message.
    std::string to_string() const;

  private:
    TaskError(Kind kind, std::string model, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), {}, std::move(source)) {}
};

// A value or a TaskError.
template <typename T>
using TaskResult = Result<T, TaskError>;

}  // namespace vemrix
