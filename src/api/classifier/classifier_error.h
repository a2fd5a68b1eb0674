// ClassifierError: the failures of building and using a Classifier.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/common/outcome.h"
#include "api/common/task_error_base.h"
#include "api/status_code.h"
#include "api/task_error.h"

namespace vemrix {

// A new kind needs a case in to_string, or its text comes out empty. In status_code it would
// silently take the default, LoadFailed, under a New call.
enum class ClassifierErrorKind {
    UnknownModel,
    IncompatibleModel,
    ModelNotDownloaded,
    ModelPathNotFound,
    DownloadFailed,
    LoadFailed,
    ClassificationFailed,
    GpuUnavailable,
    NoLabels,
    InvalidLabels,
    InvalidConfig,
};

// Which C call reports the error: handle creation or classification.
enum class ClassifierCall { New, Operation };

// Values are made through the named factories, since the constructor is private. Each factory
// fills just the slots its kind's text uses and leaves the others empty, so to_string must read
// the same slots that the factory wrote.
class ClassifierError : public TaskErrorBase<ClassifierErrorKind> {
  public:
    static ClassifierError UnknownModel(std::string message) {
        return {Kind::UnknownModel, {}, std::move(message), std::nullopt};
    }
    static ClassifierError IncompatibleModel(std::string model, std::string reason) {
        return {Kind::IncompatibleModel, std::move(model), std::move(reason), std::nullopt};
    }
    static ClassifierError ModelNotDownloaded(std::string model) {
        return {Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt};
    }
    // The path travels in the text slot, not the model slot, so model stays empty for this kind.
    static ClassifierError ModelPathNotFound(std::string path) {
        return {Kind::ModelPathNotFound, {}, std::move(path), std::nullopt};
    }
    static ClassifierError DownloadFailed(std::string model, Error source) {
        return {Kind::DownloadFailed, std::move(model), {}, std::move(source)};
    }
    static ClassifierError LoadFailed(std::string model, Error source) {
        return {Kind::LoadFailed, std::move(model), {}, std::move(source)};
    }
    // No model name is kept here; the message is built from the source alone.
    static ClassifierError ClassificationFailed(Error source) {
        return {Kind::ClassificationFailed, {}, {}, std::move(source)};
    }
    static ClassifierError GpuUnavailable() { return {Kind::GpuUnavailable, {}, {}, std::nullopt}; }
    static ClassifierError NoLabels() { return {Kind::NoLabels, {}, {}, std::nullopt}; }
    static ClassifierError InvalidLabels(std::string message) {
        return {Kind::InvalidLabels, {}, std::move(message), std::nullopt};
    }
    static ClassifierError InvalidConfig(std::string message) {
        return {Kind::InvalidConfig, {}, std::move(message), std::nullopt};
    }
    // The model-file step's two kinds become the kinds of the same names.
    static ClassifierError from_task_error(const TaskError& e);

    std::string to_string() const;
    StatusCode status_code(ClassifierCall call) const;

  private:
    // The single text argument carries a message, a reason or a path depending on the kind. It is
    // not explicit, which is what lets the factories return a braced list.
    ClassifierError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), std::move(text), std::move(source)) {}
};

// Holds either a T or a ClassifierError.
template <typename T>
using ClassifierResult = Outcome<T, ClassifierError>;

}  // namespace vemrix
