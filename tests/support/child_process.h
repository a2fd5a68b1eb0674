// Waiting for a forked test child with a deadline, so that a child that
// hangs fails its test instead of the whole run.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace vemrix::testing {

// Waits up to `limit` for child `pid` to end, its status in `status`. A child
// still running then is killed and reaped, and false returned.
inline bool wait_child_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (r != 0) return true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

}  // namespace vemrix::testing
