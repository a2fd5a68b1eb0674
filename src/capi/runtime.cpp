/*
 * Decides whether a blocking call may run on the current thread, and holds the one Runtime that
 * such calls go through. A CallbackScope raises a per-thread flag, and enter_context checks that
 * flag before block_on runs the work. The first accepted call also sets a process-wide mark, which
 * vemrix_init reads before it sizes the pool.
 */
#include "capi/runtime.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vemrix::capi {
namespace {

// Kept per thread, so a callback on one thread does not block calls made from others.
thread_local bool in_library_callback = false;
std::atomic<bool> blocking_work_begun{false};

std::mutex runtime_mutex;
std::unique_ptr<Runtime> runtime_cell;

}  // namespace

void Runtime::enter_context() {
    // The check precedes the mark below, so a refused call does not count as started work.
    if (in_library_callback) {
        throw std::runtime_error(
            "Cannot start a blocking call from within a library callback: this thread is "
            "already being used to drive a call of the library");
    }
    // Relaxed order is enough because the mark publishes no other data.
    blocking_work_begun.store(true, std::memory_order_relaxed);
}

bool blocking_work_started() noexcept {
    return blocking_work_begun.load(std::memory_order_relaxed);
}

const Runtime& shared_runtime() {
    // Once filled, the cell never changes; a creation that throws leaves it empty.
    static const Runtime* ready = nullptr;
    // Both the test of `ready` and the creation happen under the lock, so two first callers cannot
    // each create a Runtime.
    std::lock_guard lock(runtime_mutex);
    if (ready) return *ready;
    runtime_cell = std::make_unique<Runtime>();
    ready = runtime_cell.get();
    return *ready;
}

// Saving the earlier value lets scopes nest: when an inner one ends, the thread still counts as
// inside the outer callback.
CallbackScope::CallbackScope() noexcept : previous_(in_library_callback) {
    in_library_callback = true;
}

CallbackScope::~CallbackScope() { in_library_callback = previous_; }

}  // namespace vemrix::capi
