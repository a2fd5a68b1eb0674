// Outcome<T, E>: a value or a task error of type E. The task objects return
// their family's error type through it (Result<T> carries plain Errors).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "engine/base/error.h"

namespace vemrix {

// The variant's index is the state: 0 holds the value, 1 the error. Test ok() before reading,
// because taking the side that is not held goes to invariant_stop. E must have a to_string() that
// can be appended to a string, as the message for a wrong value() call includes it.
template <typename T, typename E>
class [[nodiscard]] Outcome {
  public:
    // These constructors are implicit, so a function can return a plain T or E. The explicit index
    // fixes which side is filled, even where one type converts to the other.
    Outcome(const T& value) : v_(std::in_place_index<0>, value) {}
    Outcome(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(const E& error) : v_(std::in_place_index<1>, error) {}
    Outcome(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        check();
        return std::get<0>(v_);
    }
    const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    // Returns a reference into the expiring outcome, not a new object; move it into a T before a
    // temporary outcome is destroyed.
    T&& value() && {
        check();
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // Goes through value(), so member access is checked as well.
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        if (ok()) invariant_stop("Outcome::error() on a value");
        return std::get<1>(v_);
    }
    E&& error() && {
        if (ok()) invariant_stop("Outcome::error() on a value");
        return std::get<1>(std::move(v_));
    }

  private:
    void check() const {
        if (!ok()) invariant_stop("Outcome::value() on an error: " + std::get<1>(v_).to_string());
    }
    std::variant<T, E> v_;
};

// An outcome without a value: success or an error of type E.
template <typename E>
class [[nodiscard]] Outcome<void, E> {
  public:
    // A default-constructed variant holds its first alternative, monostate at index 0, which ok()
    // reads as success.
    Outcome() = default;
    Outcome(const E& error) : v_(std::in_place_index<1>, error) {}
    Outcome(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (!ok()) invariant_stop("Outcome::value() on an error: " + std::get<1>(v_).to_string());
    }
    const E& error() const& {
        if (ok()) invariant_stop("Outcome::error() on a value");
        return std::get<1>(v_);
    }
    E&& error() && {
        if (ok()) invariant_stop("Outcome::error() on a value");
        return std::get<1>(std::move(v_));
    }

  private:
    std::variant<std::monostate, E> v_;
};

}  // namespace vemrix
