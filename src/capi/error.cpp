#include "capi/error.h"

#include <array>
#include <memory>

#include "vemrix.h"

namespace vemrix::capi {
namespace {

// Empty (nullptr) until the thread's first failure; released when the thread ends.
thread_local std::unique_ptr<std::string> last_error_slot;

// Indexed by code + 1, from -1 to 11.
constexpr std::array<const char*, 13> kErrorNames = {
    "VEMRIX_ERROR_UNKNOWN",         "VEMRIX_OK",
    "VEMRIX_ERROR_NULL_POINTER",    "VEMRIX_ERROR_INVALID_UTF8",
    "VEMRIX_ERROR_MODEL_NOT_FOUND", "VEMRIX_ERROR_LOAD_FAILED",
    "VEMRIX_ERROR_INFERENCE_FAILED", "VEMRIX_ERROR_GPU_UNAVAILABLE",
    "VEMRIX_ERROR_INVALID_CONFIG",  "VEMRIX_ERROR_CANCELLED",
    "VEMRIX_ERROR_TIMEOUT",         "VEMRIX_ERROR_STREAM_ENDED",
    "VEMRIX_ERROR_PANIC",
};

}  // namespace

void set_last_error(std::string_view text) noexcept {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    try {
        auto copy = std::make_unique<std::string>(text);
        last_error_slot = std::move(copy);
    } catch (...) {
        // Out of memory: keep whatever the slot held rather than fail the call twice.
    }
}

}  // namespace vemrix::capi

extern "C" {

VEMRIX_API const char* vemrix_last_error_message(void) noexcept {
    using vemrix::capi::last_error_slot;
    return last_error_slot ? last_error_slot->c_str() : nullptr;
}

VEMRIX_API void vemrix_clear_error(void) noexcept { vemrix::capi::last_error_slot.reset(); }

VEMRIX_API const char* vemrix_error_name(VemrixErrorCode code) noexcept {
    using vemrix::capi::kErrorNames;
    // A value outside -1..11 names the unknown entry instead of reading past the table.
    if (code < -1 || code > 11) return kErrorNames[0];
    return kErrorNames[static_cast<size_t>(code + 1)];
}

// The same function under its second exported name.
VEMRIX_API const char* vemrix_error_code_to_string(VemrixErrorCode code) noexcept
    __attribute__((alias("vemrix_error_name")));

}  // extern "C"
