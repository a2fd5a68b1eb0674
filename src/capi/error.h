// The calling thread's last error and the names of the status codes.
#pragma once

#include <string>
#include <string_view>

namespace vemrix::capi {

// Stores `text` (cut at its first NUL byte) as the calling thread's last error.
void set_last_error(std::string_view text) noexcept;

}  // namespace vemrix::capi
