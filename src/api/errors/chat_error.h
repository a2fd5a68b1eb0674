// ChatError: the failures of building a Chat and of its replies. All texts
// are lower case; one status table serves every chat call.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/errors/generator_error.h"
#include "api/errors/task_error_base.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

// NoChatTemplate and IncompatibleModel have no generator counterpart in from_generator_error, so
// they arise only from direct use of their factories. InvalidModel, by contrast, can be carried
// over from the generator.
enum class ChatErrorKind {
    UnknownModel,
    ModelNotDownloaded,
    DownloadFailed,
    LoadFailed,
    GpuUnavailable,
    GenerationFailed,
    NoChatTemplate,
    IncompatibleModel,
    InvalidModel,
    InvalidConfig,
};

// An error is a kind plus a model name, one text and an optional source. The factories are the way
// to create one and keep kind and slots in step, which the texts in to_string depend on.
class ChatError : public TaskErrorBase<ChatErrorKind> {
  public:
    static ChatError UnknownModel(std::string message) {
        return {Kind::UnknownModel, {}, std::move(message), std::nullopt};
    }
    static ChatError ModelNotDownloaded(std::string model) {
        return {Kind::ModelNotDownloaded, std::move(model), {}, std::nullopt};
    }
    static ChatError DownloadFailed(std::string model, Error source) {
        return {Kind::DownloadFailed, std::move(model), {}, std::move(source)};
    }
    static ChatError LoadFailed(std::string model, Error source) {
        return {Kind::LoadFailed, std::move(model), {}, std::move(source)};
    }
    static ChatError GpuUnavailable() { return {Kind::GpuUnavailable, {}, {}, std::nullopt}; }
    static ChatError GenerationFailed(Error source) {
        return {Kind::GenerationFailed, {}, {}, std::move(source)};
    }
    // Takes no reason, as the kind says it all; the model name is still needed for the message.
    static ChatError NoChatTemplate(std::string model) {
        return {Kind::NoChatTemplate, std::move(model), {}, std::nullopt};
    }
    static ChatError IncompatibleModel(std::string model, std::string reason) {
        return {Kind::IncompatibleModel, std::move(model), std::move(reason), std::nullopt};
    }
    // Has the same fields as IncompatibleModel and the same status, but a different wording in
    // to_string.
    static ChatError InvalidModel(std::string model, std::string reason) {
        return {Kind::InvalidModel, std::move(model), std::move(reason), std::nullopt};
    }
    static ChatError InvalidConfig(std::string message) {
        return {Kind::InvalidConfig, {}, std::move(message), std::nullopt};
    }
    // A generator failure during construction becomes the kind of the same
    // name, with the same fields.
    static ChatError from_generator_error(const GeneratorError& e);

    std::string to_string() const;
    StatusCode status_code() const;

  private:
    // Takes its strings by value and moves them on, so a factory's temporary is not copied again.
    ChatError(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : TaskErrorBase(kind, std::move(model), std::move(text), std::move(source)) {}
};

// Success value or ChatError.
template <typename T>
using ChatResult = Result<T, ChatError>;

}  // namespace vemrix
