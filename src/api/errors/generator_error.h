// GeneratorError: the failures of the text generator that a Chat drives.
// It has no status code of its own: at the C boundary it travels inside a
// ChatError.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/task_error_base.h"
#include "engine/base/result.h"

namespace vemrix {

enum class GeneratorErrorKind {
    UnknownModel,
    ModelNotDownloaded,
    DownloadFailed,
    LoadFailed,
    GpuUnavailable,
    GenerationFailed,
    InvalidModel,
    InvalidConfig,
};

class GeneratorError : public TaskErrorBase<GeneratorErrorKind> {
  public:
    static GeneratorError UnknownModel(std::string message) {
        return {Kind::UnknownModel, {}, std::move(message), std::nullopt};
    }
    static GeneratorError ModelNotDownloaded(std::string model) {
        return {Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt};
    }
    static GeneratorError DownloadFailed(std::string model, Error source) {
        return {Kind::DownloadFailed, std::move(model), {}, std::move(source)};
    }
    static GeneratorError LoadFailed(std::string model, Error source) {
        return {Kind::LoadFailed, std::move(model), {}, std::move(source)};
    }
    static GeneratorError GpuUnavailable() { return {Kind::GpuUnavailable, {}, {}, std::nullopt}; }
    static GeneratorError GenerationFailed(Error source) {
        return {Kind::GenerationFailed, {}, {}, std::move(source)};
    }
    static GeneratorError InvalidModel(std::string model, std::string reason) {
        return {Kind::InvalidModel, std::move(model), std::move(reason), std::nullopt};
    }
    static GeneratorError InvalidConfig(std::string message) {
        return {Kind::InvalidConfig, {}, std::move(message), std::nullopt};
    }

    std::string to_string() const;
    // The error as a plain underlying error (its display text as message),
    // for use as the source of another error.
    Error to_error() const { return Error(to_string()); }

  private:
    GeneratorError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), std::move(text), std::move(source)) {}
};

template <typename T>
using GeneratorResult = Result<T, GeneratorError>;

}  // namespace vemrix
