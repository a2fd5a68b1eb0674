// StatusCode: the status values the C boundary returns (VemrixErrorCode has
// the same numbers), and the name of each.
#pragma once

#include <string_view>

namespace vemrix {

enum class StatusCode : int {
    Unknown = -1,
    Ok = 0,
    NullPointer = 1,
    InvalidUtf8 = 2,
    ModelNotFound = 3,
    LoadFailed = 4,
    InferenceFailed = 5,
    GpuUnavailable = 6,
    InvalidConfig = 7,
    Cancelled = 8,
    Timeout = 9,
    StreamEnded = 10,
    Panic = 11,
};

constexpr int to_int(StatusCode code) { return static_cast<int>(code); }

}  // namespace vemrix
