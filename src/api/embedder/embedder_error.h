// EmbedderError: the failures of building and using an Embedder.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/common/outcome.h"
#include "api/common/task_error_base.h"
#include "api/status_code.h"
#include "api/task_error.h"

namespace vemrix {

// Adding a kind means extending both switches in the source file. A forgotten one gives an empty
// message and, for handle creation, LoadFailed.
enum class EmbedderErrorKind {
    UnknownModel,
    IncompatibleModel,
    ModelNotDownloaded,
    DownloadFailed,
    LoadFailed,
    EmbeddingFailed,
    GpuUnavailable,
    InvalidConfig,
};

// Which C call reports the error: handle creation or an operation on it.
enum class EmbedderCall { New, Operation };

// The kind decides which of the base's model, text and source slots are meaningful. Code that
// reads an error should look at the kind first, as to_string does.
class EmbedderError : public TaskErrorBase<EmbedderErrorKind> {
  public:
    static EmbedderError UnknownModel(std::string message) {
        return {Kind::UnknownModel, {}, std::move(message), std::nullopt};
    }
    // Both strings are needed, because the message names the model and then the reason.
    static EmbedderError IncompatibleModel(std::string model, std::string reason) {
        return {Kind::IncompatibleModel, std::move(model), std::move(reason), std::nullopt};
    }
    static EmbedderError ModelNotDownloaded(std::string model) {
        return {Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt};
    }
    static EmbedderError DownloadFailed(std::string model, Error source) {
        return {Kind::DownloadFailed, std::move(model), {}, std::move(source)};
    }
    static EmbedderError LoadFailed(std::string model, Error source) {
        return {Kind::LoadFailed, std::move(model), {}, std::move(source)};
    }
    // Used by Embedder for a failed encode and also for a batch that returns the wrong number of
    // vectors.
    static EmbedderError EmbeddingFailed(Error source) {
        return {Kind::EmbeddingFailed, {}, {}, std::move(source)};
    }
    static EmbedderError GpuUnavailable() { return {Kind::GpuUnavailable, {}, {}, std::nullopt}; }
    // Besides bad settings, the builder uses this for a missing model directory or file and for a
    // cache root that cannot be determined.
    static EmbedderError InvalidConfig(std::string message) {
        return {Kind::InvalidConfig, {}, std::move(message), std::nullopt};
    }
    // The model-file step's two kinds become the kinds of the same names.
    static EmbedderError from_task_error(const TaskError& e);

    std::string to_string() const;
    StatusCode status_code(EmbedderCall call) const;

  private:
    // An unset source means the failure has no underlying Error, as with a missing model; the
    // download, load and embedding factories set it.
    EmbedderError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), std::move(text), std::move(source)) {}
};

// The builder and the embedder's operations share this type, so an error can be returned up
// through them unchanged.
template <typename T>
using EmbedderResult = Outcome<T, EmbedderError>;

}  // namespace vemrix
