// ClassifierError: the failures of building and using a Classifier.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/model_task_error.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

// ModelTaskError refers to the shared kinds by these exact names. It detects ModelPathNotFound
// with a requires check, so renaming that one drops its factory and text from the base instead of
// failing there.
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

class ClassifierError : public ModelTaskError<ClassifierError, ClassifierErrorKind> {
  public:
    static ClassifierError ClassificationFailed(Error source) {
        return {Kind::ClassificationFailed, {}, {}, std::move(source)};
    }
    static ClassifierError NoLabels() { return {Kind::NoLabels, {}, {}, std::nullopt}; }
    static ClassifierError InvalidLabels(std::string message) {
        return {Kind::InvalidLabels, {}, std::move(message), std::nullopt};
    }

    std::string to_string() const;
    // At creation NoLabels and InvalidLabels have no case in the shared mapping and end as
    // LoadFailed; on an operation every kind gives InferenceFailed.
    StatusCode status_code(ClassifierCall call) const {
        return shared_status_code(call == ClassifierCall::Operation);
    }

  private:
    // The base's static factories build through the private constructor below, which needs this
    // friendship.
    friend class ModelTaskError<ClassifierError, ClassifierErrorKind>;
    // The model name comes before the text; both are strings, so swapped arguments would still
    // compile.
    ClassifierError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : ModelTaskError(kind, std::move(model), std::move(text), std::move(source)) {}
};

template <typename T>
using ClassifierResult = Result<T, ClassifierError>;

}  // namespace vemrix
