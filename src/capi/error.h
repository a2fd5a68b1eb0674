// The calling thread's last error, and how a failed call reports: its text
// becomes the last error and its code the call's result.
#pragma once

#include <string>
#include <string_view>

#include "api/errors/status_code.h"
#include "engine/base/result.h"
#include "vemrix.h"

namespace vemrix::capi {

// Stores `text` (cut at its first NUL byte) as the calling thread's last error.
void set_last_error(std::string_view text) noexcept;

// A failure the boundary words itself: `text` becomes the last error; returns `code`.
inline VemrixErrorCode fail(VemrixErrorCode code, std::string_view text) noexcept {
    set_last_error(text);
    return code;
}

// A task error: its display text becomes the last error; returns its status
// code for the call that reports it (`call`: the family's call kind, for the
// families whose codes depend on the call).
template <typename E, typename... Call>
    requires requires(const E& e, Call... call) {
        e.to_string();
        e.status_code(call...);
    }
VemrixErrorCode fail(const E& error, Call... call) {
    set_last_error(error.to_string());
    return static_cast<VemrixErrorCode>(to_int(error.status_code(call...)));
}

// VEMRIX_OK for a success, else the failure reported as by fail().
template <typename E, typename... Call>
VemrixErrorCode result_code(const Result<void, E>& result, Call... call) {
    return result.ok() ? VemrixErrorCode{VEMRIX_OK} : fail(result.error(), call...);
}

}  // namespace vemrix::capi
