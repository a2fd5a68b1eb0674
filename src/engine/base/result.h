// Result<T, E>: a value or an error. E is Error unless a caller needs a
// typed failure (the task families return their own error types through it).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/base/error.h"

namespace vemrix {

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    bool has_value() const { return ok(); }
    explicit operator bool() const { return ok(); }

    T& value() & {
        check();
        return std::get<0>(v_);
    }
    const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    T&& value() && {
        check();
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        if (ok()) invariant_stop("Result::error() called on a value");
        return std::get<1>(v_);
    }
    E&& error() && {
        if (ok()) invariant_stop("Result::error() called on a value");
        return std::get<1>(std::move(v_));
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    void check() const {
        if (!ok()) invariant_stop("called value() on an error result: " + std::get<1>(v_).to_string());
    }
    std::variant<T, E> v_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    bool has_value() const { return ok(); }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (err_) invariant_stop("called value() on an error result: " + err_->to_string());
    }
    const E& error() const& {
        if (!err_) invariant_stop("Result::error() called on a value");
        return *err_;
    }
    E&& error() && {
        if (!err_) invariant_stop("Result::error() called on a value");
        return *std::move(err_);
    }

private:
    std::optional<E> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vemrix

#define VEMRIX_CONCAT_INNER(a, b) a##b
#define VEMRIX_CONCAT(a, b) VEMRIX_CONCAT_INNER(a, b)

// VEMRIX_TRY(auto x, expr): evaluates expr (a Result); on error returns the error
// from the enclosing function, else binds the value to the declaration.
#define VEMRIX_TRY(decl, expr) VEMRIX_TRY_IMPL(VEMRIX_CONCAT(vemrix_try_, __LINE__), decl, expr)
#define VEMRIX_TRY_IMPL(tmp, decl, expr)               \
    auto tmp = (expr);                                 \
    if (!tmp.ok()) return std::move(tmp).error();      \
    decl = std::move(tmp).value()

// VEMRIX_TRY_STATUS(expr): for a Result<void> (or any Result whose value is unused).
#define VEMRIX_TRY_STATUS(expr)                                          \
    do {                                                                 \
        auto vemrix_try_status_ = (expr);                                \
        if (!vemrix_try_status_.ok()) return std::move(vemrix_try_status_).error(); \
    } while (0)
