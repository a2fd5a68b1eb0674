// TaskError: the error of the shared step that makes sure a catalogue model's
// files are in the cache. The task builders turn it into their own kinds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/base/error.h"

namespace vemrix {

class TaskError {
  public:
    enum class Kind { ModelNotDownloaded, DownloadFailed };

    static TaskError ModelNotDownloaded(std::string model) {
        return TaskError(Kind::ModelNotDownloaded, std::move(model), std::nullopt);
    }
    static TaskError DownloadFailed(std::string model, Error source) {
        return TaskError(Kind::DownloadFailed, std::move(model), std::move(source));
    }

    Kind kind() const { return kind_; }
    const std::string& model() const { return model_; }
    // The underlying error of DownloadFailed; none for the other kind.
    const Error* cause() const { return source_ ? &*source_ : nullptr; }
    // The display text; a source shows only its own outermost message.
    std::string to_string() const;

  private:
    TaskError(Kind kind, std::string model, std::optional<Error> source)
        : kind_(kind), model_(std::move(model)), source_(std::move(source)) {}
    Kind kind_;
    std::string model_;
    std::optional<Error> source_;
};

// A value or a TaskError.
template <typename T>
class [[nodiscard]] TaskResult {
  public:
    TaskResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    TaskResult(TaskError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    const T& value() const {
        if (!ok())
            invariant_stop("TaskResult::value() on an error: " + std::get<1>(v_).to_string());
        return std::get<0>(v_);
    }
    const TaskError& error() const {
        if (ok()) invariant_stop("TaskResult::error() on a value");
        return std::get<1>(v_);
    }

  private:
    std::variant<T, TaskError> v_;
};

}  // namespace vemrix
