// Error values and invariant stops.
//
// Failures a caller can meet travel as `Error` values inside `Result<T>`;
// broken internal invariants throw `InvariantError`, which the C boundary
// reports as its panic code.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vemrix {

// A formatted failure message with an optional cause.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The error's own message, without its cause.
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The message followed by the chain of causes, each after ": ".
    std::string to_string() const {
        std::string out = message_;
        for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
            out += ": ";
            out += c->message_;
        }
        return out;
    }

    // A new error whose message is `prefix` followed by this error's full text
    // (it keeps this error's typed detail).
    Error with_prefix(const std::string& prefix) const {
        Error e(prefix + to_string());
        e.detail_ = find_detail_any();
        return e;
    }
    // A new error with `message` whose cause is this error.
    Error context(std::string message) const { return Error(std::move(message), *this); }

    // A typed record of what went wrong (for example a GpuTimeoutError) that
    // travels with the error: kept through copies, `context` and
    // `with_prefix`, and found on the error or any of its causes.
    template <typename T>
    Error with_detail(T detail) && {
        detail_ = std::make_shared<const std::any>(std::move(detail));
        return std::move(*this);
    }
    template <typename T>
    const T* detail() const {
        for (const Error* e = this; e != nullptr; e = e->cause_.get())
            if (e->detail_)
                if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
        return nullptr;
    }

private:
  std::shared_ptr<const std::any> find_detail_any() const {
      for (const Error* e = this; e != nullptr; e = e->cause_.get())
          if (e->detail_) return e->detail_;
      return nullptr;
  }

    std::string message_;
    std::shared_ptr<Error> cause_;
    std::shared_ptr<const std::any> detail_;
};

// An error built from a "{}" format string.
template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The operating system's message for `errnum` followed by " (os error N)".
inline Error os_error(int errnum) {
    return Error(std::generic_category().message(errnum) + fmt::format(" (os error {})", errnum));
}

// A broken internal invariant: the operation stops with a fixed message.
class InvariantError : public std::runtime_error {
public:
    explicit InvariantError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void invariant_stop(const std::string& message) { throw InvariantError(message); }

template <typename... Args>
[[noreturn]] void invariant_stopf(fmt::format_string<Args...> f, Args&&... args) {
    throw InvariantError(fmt::format(f, std::forward<Args>(args)...));
}

// Checked in every build type (unlike assert).
#define VEMRIX_CHECK(cond, message)                                      \
    do {                                                                 \
        if (!(cond)) ::vemrix::invariant_stop(message);                  \
    } while (0)

}  // namespace vemrix
