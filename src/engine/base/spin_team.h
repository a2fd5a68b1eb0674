// A team of helper threads for short parallel regions.
//
// A decode step opens about five regions per layer, each a few tens of
// microseconds long. The pool's task scheduler hands a region's tasks out by
// splitting and stealing, which here took 10-40 microseconds before the last
// thread of a region started. The team's helpers instead watch one counter
// between regions (spinning, then yielding, then asleep after a while without
// work), so all of them start within about a microsecond of the caller.
#pragma once

#include <cstddef>
#include <type_traits>

namespace vemrix::pool {

// body(ctx, p) for every participant p in [0, n): the calling thread is
// participant 0, helper threads of the process-wide team the others, and the
// call returns when every participant is done, rethrowing the first exception
// one of them threw. n is capped at the count of CPUs the process may use,
// so no participant waits for a CPU behind a spinning helper (a body must
// therefore not depend on running side by side with another). When the team
// cannot take the loop (another thread's loop holds it, pinning is on), the
// participants run as pool tasks; in a forked child and when called from
// inside a team loop, one after another on the calling thread.
void team_run(size_t n, void (*body)(void*, size_t), void* ctx);

template <typename F>
void team_for(size_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    team_run(n, [](void* c, size_t p) { (*static_cast<Fn*>(c))(p); }, const_cast<void*>(static_cast<const void*>(&f)));
}

// Helper threads the team has started so far (for tests).
size_t team_helpers();

}  // namespace vemrix::pool
