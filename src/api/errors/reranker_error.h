// RerankerError: the failures of building and using a Reranker.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/model_task_error.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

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

class RerankerError : public ModelTaskError<RerankerError, RerankerErrorKind> {
  public:
    static RerankerError RerankingFailed(Error source) {
        return {Kind::RerankingFailed, {}, {}, std::move(source)};
    }

    std::string to_string() const;
    StatusCode status_code(RerankerCall call) const {
        return shared_status_code(call == RerankerCall::Operation);
    }

  private:
    friend class ModelTaskError<RerankerError, RerankerErrorKind>;
    RerankerError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : ModelTaskError(kind, std::move(model), std::move(text), std::move(source)) {}
};

template <typename T>
using RerankerResult = Result<T, RerankerError>;

}  // namespace vemrix
