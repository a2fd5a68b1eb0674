// RerankerError: the failures of building and using a Reranker.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/common/outcome.h"
#include "api/common/task_error_base.h"
#include "api/status_code.h"
#include "api/task_error.h"

namespace vemrix {

// to_string has a case for each value and no default, so a new kind needs a case there or its text
// is empty.
enum class RerankerErrorKind {
    UnknownModel,
    IncompatibleModel,
    ModelPathNotFound,
    ModelNotDownloaded,
    DownloadFailed,
    LoadFailed,
    RerankingFailed,
    GpuUnavailable,
    InvalidConfig,
};

// Which C call reports the error: handle creation or an operation on it.
enum class RerankerCall { New, Operation };

// One class carries all kinds in three slots: model, text and source error. Which slots are filled
// depends on the kind, and the factories keep that pairing, so build errors through them.
class RerankerError : public TaskErrorBase<RerankerErrorKind> {
  public:
    static RerankerError UnknownModel(std::string message) {
        // The text slot serves several purposes: a message here and in InvalidConfig, a reason in
        // IncompatibleModel and a path in ModelPathNotFound.
        return {Kind::UnknownModel, {}, std::move(message), std::nullopt};
    }
    static RerankerError IncompatibleModel(std::string model, std::string reason) {
        return {Kind::IncompatibleModel, std::move(model), std::move(reason), std::nullopt};
    }
    static RerankerError ModelPathNotFound(std::string path) {
        return {Kind::ModelPathNotFound, {}, std::move(path), std::nullopt};
    }
    static RerankerError ModelNotDownloaded(std::string model) {
        return {Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt};
    }
    static RerankerError DownloadFailed(std::string model, Error source) {
        // The source is mandatory in this factory and the next two, because to_string prints
        // source_text() for these kinds.
        return {Kind::DownloadFailed, std::move(model), {}, std::move(source)};
    }
    static RerankerError LoadFailed(std::string model, Error source) {
        return {Kind::LoadFailed, std::move(model), {}, std::move(source)};
    }
    static RerankerError RerankingFailed(Error source) {
        return {Kind::RerankingFailed, {}, {}, std::move(source)};
    }
    static RerankerError GpuUnavailable() { return {Kind::GpuUnavailable, {}, {}, std::nullopt}; }
    static RerankerError InvalidConfig(std::string message) {
        return {Kind::InvalidConfig, {}, std::move(message), std::nullopt};
    }
    // The model-file step's two kinds become the kinds of the same names.
    static RerankerError from_task_error(const TaskError& e);

    std::string to_string() const;
    StatusCode status_code(RerankerCall call) const;

  private:
    // Private, so outside code can't pair a kind with the wrong slots; the static factories reach
    // it through their braced returns.
    RerankerError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), std::move(text), std::move(source)) {}
};

// The return type of the fallible reranker calls: either a T or a RerankerError.
template <typename T>
using RerankerResult = Outcome<T, RerankerError>;

}  // namespace vemrix
