// The functions that belong to no task: init, shutdown, version.
#include <mutex>

#include "capi/panic.h"
#include "capi/runtime.h"
#include "engine/base/pool.h"
#include "vemrix.h"

namespace {

std::once_flag pool_sized;

}  // namespace

extern "C" {

VEMRIX_API VemrixErrorCode vemrix_init(void) noexcept {
    return vemrix::capi::ffi_guard("vemrix_init", VemrixErrorCode{VEMRIX_ERROR_PANIC}, [] {
        // The first sizing holds: a second call leaves the pool as it is.
        std::call_once(pool_sized, [] {
            try {
                vemrix::pool::set_num_threads(vemrix::pool::physical_cores());
            } catch (...) {
                // A pool that cannot be sized keeps its default.
            }
        });
        vemrix::capi::shared_runtime();
        return VemrixErrorCode{VEMRIX_OK};
    });
}

VEMRIX_API void vemrix_shutdown(void) noexcept {}

VEMRIX_API const char* vemrix_version(void) noexcept { return VEMRIX_VERSION_STRING; }

}  // extern "C"
