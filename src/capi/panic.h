// The guard around every exported function: no exception crosses into the host.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "capi/error.h"
#include "vemrix.h"

namespace vemrix::capi {

// The text of a caught stop: its message, or "non-string panic payload".
std::string panic_message(std::exception_ptr payload) noexcept;

// Test hook: when the environment names `function` in VEMRIX_FORCE_PANIC
// (read once per process), throws a stop as if one had happened in its body.
void maybe_force_panic(const char* function);

// Records "panic in {function}: {message}" as the calling thread's last error.
void record_panic(const char* function, std::exception_ptr payload) noexcept;

// Runs body(); any exception becomes the last error "panic in {function}: ..."
// and the call returns `stop_value`.
template <typename T, typename Body>
T ffi_guard(const char* function, T stop_value, Body&& body) noexcept {
    try {
        maybe_force_panic(function);
        return std::forward<Body>(body)();
    } catch (...) {
        record_panic(function, std::current_exception());
        return stop_value;
    }
}

// The guard of a function that returns a status code: a stop returns
// VEMRIX_ERROR_PANIC.
template <typename Body>
VemrixErrorCode ffi_guard(const char* function, Body&& body) noexcept {
    return ffi_guard(function, VemrixErrorCode{VEMRIX_ERROR_PANIC}, std::forward<Body>(body));
}

// The same for functions that return nothing.
template <typename Body>
void ffi_guard_void(const char* function, Body&& body) noexcept {
    try {
        maybe_force_panic(function);
        std::forward<Body>(body)();
    } catch (...) {
        record_panic(function, std::current_exception());
    }
}

}  // namespace vemrix::capi
