// The fields every task family's error carries: a kind, the model's name, a
// text field (the message, reason or path of the kind) and an optional
// underlying error. The family types add their factories, display texts and
// status codes on top.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/base/error.h"

namespace vemrix {

template <typename KindT>
class TaskErrorBase {
  public:
    using Kind = KindT;

    Kind kind() const { return kind_; }
    // The model's name (catalogue key or directory text); empty when the
    // kind names none.
    const std::string& model() const { return model_; }
    // The message of the kinds that carry one (UnknownModel, InvalidConfig,
    // InvalidLabels), also the reason of IncompatibleModel/InvalidModel and
    // the path of the path kinds.
    const std::string& message() const { return text_; }
    const std::string& reason() const { return text_; }
    const std::string& path() const { return text_; }
    // The underlying error of the kinds that carry a source; none otherwise.
    const Error* cause() const { return source_ ? &*source_ : nullptr; }

  protected:
    TaskErrorBase(Kind kind, std::string model, std::string text, std::optional<Error> source)
        : kind_(kind),
          model_(std::move(model)),
          text_(std::move(text)),
          source_(std::move(source)) {}

    // A source inside a display text: its own message followed by its chain
    // of causes, each after ": ", so the reason a step failed reaches the
    // caller (every kind's text ends with its source).
    std::string source_text() const { return source_ ? source_->to_string() : std::string(); }

  private:
    Kind kind_;
    std::string model_;
    std::string text_;
    std::optional<Error> source_;
};

}  // namespace vemrix
