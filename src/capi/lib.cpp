// The functions that belong to no task: init, shutdown, version.
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <mutex>

#include "capi/panic.h"
#include "capi/runtime.h"
#include "engine/base/pool.h"
#include "vemrix.h"

namespace {

std::once_flag pool_sized;

// Whether the data-parallel pool already has its size: a limit is in force
// that differs from the machine's default (the host or the library set one),
// or a call has already run work on the pool at its default size.
bool capi_pool_already_sized() {
    const size_t limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const int machine = tbb::info::default_concurrency();
    if (machine > 0 && limit != static_cast<size_t>(machine)) return true;
    return vemrix::capi::blocking_work_started();
}

}  // namespace

extern "C" {

VEMRIX_API VemrixErrorCode vemrix_init(void) noexcept {
    return vemrix::capi::ffi_guard("vemrix_init", []() -> VemrixErrorCode {
        // Only a pool nobody has sized or used yet is sized, once: an existing
        // pool keeps its size, and a second call changes nothing.
        std::call_once(pool_sized, [] {
            try {
                if (!capi_pool_already_sized())
                    vemrix::pool::set_num_threads(vemrix::pool::physical_cores());
            } catch (...) {
                // A pool that cannot be sized keeps its default.
            }
        });
        vemrix::capi::shared_runtime();
        return VEMRIX_OK;
    });
}

VEMRIX_API void vemrix_shutdown(void) noexcept {}

VEMRIX_API const char* vemrix_version(void) noexcept { return VEMRIX_VERSION_STRING; }

}  // extern "C"
