// ModelTaskError<Derived, KindT>: what the errors of the task families built
// on one model (embedder, classifier, reranker) share on top of
// TaskErrorBase: the factories, display texts and status codes of the kinds
// they have in common. Each family's kind enum names these kinds alike
// (ModelPathNotFound only where the family also loads from a directory) and
// adds its own; the family class adds their factories and texts.
//
// Derived declares a private constructor (Kind, model, text, source) and
// befriends this class, whose factories build through it.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/errors/task_error_base.h"
#include "api/errors/status_code.h"
#include "api/errors/task_error.h"

namespace vemrix {

template <typename Derived, typename KindT>
class ModelTaskError : public TaskErrorBase<KindT> {
  public:
    using Kind = KindT;

    static Derived UnknownModel(std::string message) {
        return Derived(Kind::UnknownModel, {}, std::move(message), std::nullopt);
    }
    static Derived IncompatibleModel(std::string model, std::string reason) {
        return Derived(Kind::IncompatibleModel, std::move(model), std::move(reason), std::nullopt);
    }
    static Derived ModelNotDownloaded(std::string model) {
        return Derived(Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt);
    }
    static Derived ModelPathNotFound(std::string path) requires requires {
        Kind::ModelPathNotFound;
    }
    { return Derived(Kind::ModelPathNotFound, {}, std::move(path), std::nullopt); }
    static Derived DownloadFailed(std::string model, Error source) {
        return Derived(Kind::DownloadFailed, std::move(model), {}, std::move(source));
    }
    static Derived LoadFailed(std::string model, Error source) {
        return Derived(Kind::LoadFailed, std::move(model), {}, std::move(source));
    }
    static Derived GpuUnavailable() { return Derived(Kind::GpuUnavailable, {}, {}, std::nullopt); }
    static Derived InvalidConfig(std::string message) {
        return Derived(Kind::InvalidConfig, {}, std::move(message), std::nullopt);
    }
    // The model-file step's two kinds become the kinds of the same names.
    static Derived from_task_error(const TaskError& e) {
        if (e.kind() == TaskError::Kind::ModelNotDownloaded) return ModelNotDownloaded(e.model());
        return DownloadFailed(e.model(), e.cause() ? *e.cause() : Error());
    }

  protected:
    ModelTaskError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase<KindT>(kind, std::move(model), std::move(text), std::move(source)) {}

    // The display text of a shared kind (`use` names the task in
    // IncompatibleModel's text, e.g. "embedding"); none for the family's own kinds.
    std::optional<std::string> shared_text(std::string_view use) const {
        const Kind k = this->kind();
        if (k == Kind::UnknownModel) return this->message();
        if (k == Kind::IncompatibleModel)
            return fmt::format("Model '{}' cannot be used for {}: {}", this->model(), use,
                               this->reason());
        if constexpr (requires { Kind::ModelPathNotFound; }) {
            if (k == Kind::ModelPathNotFound)
                return fmt::format("Model path not found: {}", this->path());
        }
        if (k == Kind::ModelNotDownloaded)
            return fmt::format("Model '{}' not downloaded and download policy is set to Never",
                               this->model());
        if (k == Kind::DownloadFailed)
            return fmt::format("Failed to download model '{}': {}", this->model(),
                               this->source_text());
        if (k == Kind::LoadFailed)
            return fmt::format("Failed to load model '{}': {}", this->model(), this->source_text());
        if (k == Kind::GpuUnavailable)
            return std::string("GPU requested but WebGPU context could not be created");
        if (k == Kind::InvalidConfig)
            return fmt::format("Invalid configuration: {}", this->message());
        return std::nullopt;
    }

    // Every failure of an operation on a handle is an inference failure. At
    // handle creation an unknown or not downloaded model is not found, the
    // GPU and configuration kinds keep their own codes, and every other kind
    // failed to load.
    StatusCode shared_status_code(bool operation) const {
        if (operation) return StatusCode::InferenceFailed;
        const Kind k = this->kind();
        if (k == Kind::UnknownModel || k == Kind::ModelNotDownloaded)
            return StatusCode::ModelNotFound;
        if (k == Kind::GpuUnavailable) return StatusCode::GpuUnavailable;
        if (k == Kind::InvalidConfig) return StatusCode::InvalidConfig;
        return StatusCode::LoadFailed;
    }
};

}  // namespace vemrix
