// The shared runtime behind the blocking calls. The work of a blocking call
// runs on the caller's own thread (and the data-parallel pool); the runtime
// keeps the once-only process state and refuses a blocking call made from
// inside a callback that the library is running on that thread.
#pragma once

#include <utility>

namespace vemrix::capi {

class Runtime {
  public:
    // Runs op() to completion on the calling thread and returns its result.
    // Throws (a stop for the guard) when the thread is inside a library callback.
    template <typename Op>
    auto block_on(Op&& op) const -> decltype(op()) {
        enter_context();
        return std::forward<Op>(op)();
    }

  private:
    static void enter_context();
};

// The process-wide runtime, created on first use; a failed creation throws
// and is tried again by the next call.
const Runtime& shared_runtime();

// Whether a blocking call has started its work in this process: from then on
// the data-parallel pool has the size it was first used with.
bool blocking_work_started() noexcept;

// Marks the calling thread as running a host callback for the scope's lifetime:
// a blocking call made meanwhile on this thread stops instead of running.
class CallbackScope {
  public:
    CallbackScope() noexcept;
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    bool previous_;
};

}  // namespace vemrix::capi
