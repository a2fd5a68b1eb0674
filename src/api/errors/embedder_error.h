// EmbedderError: the failures of building and using an Embedder.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/model_task_error.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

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

class EmbedderError : public ModelTaskError<EmbedderError, EmbedderErrorKind> {
  public:
    static EmbedderError EmbeddingFailed(Error source) {
        return {Kind::EmbeddingFailed, {}, {}, std::move(source)};
    }

    std::string to_string() const;
    StatusCode status_code(EmbedderCall call) const {
        return shared_status_code(call == EmbedderCall::Operation);
    }

  private:
    friend class ModelTaskError<EmbedderError, EmbedderErrorKind>;
    EmbedderError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : ModelTaskError(kind, std::move(model), std::move(text), std::move(source)) {}
};

template <typename T>
using EmbedderResult = Result<T, EmbedderError>;

}  // namespace vemrix
