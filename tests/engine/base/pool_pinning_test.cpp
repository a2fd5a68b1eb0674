#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/pool.h"

namespace vemrix {
namespace {

// The CPUs of the calling thread, in order.
std::vector<int> pool_pinning_cpus_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Each thread running a loop holds exactly one CPU, its slot's own (the
// caller the first of the process's CPUs), loops still visit every item
// once, and the caller gets its whole CPU set back when it leaves an
// explicit pool. Returns the child process's exit code (0: all held).
int pool_pinning_child() {
    const std::vector<int> before = pool_pinning_cpus_of_this_thread();
    if (before.empty() || !pool::pin_threads_to_cpus()) return 10;
    std::mutex mu;
    std::map<int, std::vector<int>> seen;  // slot -> its CPUs
    std::vector<std::atomic<int>> visits(256);
    std::vector<int> caller_before, caller_after;
    // A thread of its own starts the loops: the one that turned pinning on
    // stays pinned in its default pool.
    std::thread caller([&] {
        caller_before = pool_pinning_cpus_of_this_thread();
        pool::with_threads(std::min<size_t>(before.size(), 4), [&] {
            pool::parallel_for(0, visits.size(), [&](size_t i) {
                visits[i]++;
                const int slot = tbb::this_task_arena::current_thread_index();
                const std::vector<int> mine = pool_pinning_cpus_of_this_thread();
                {
                    std::lock_guard lock(mu);
                    seen[slot] = mine;
                }
                const auto t0 = std::chrono::steady_clock::now();  // let the others join
                while (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(50)) {
                }
            });
        });
        caller_after = pool_pinning_cpus_of_this_thread();
    });
    caller.join();
    for (auto& v : visits)
        if (v.load() != 1) return 11;
    std::map<int, int> owner;  // CPU -> slot
    for (const auto& [slot, cpus] : seen) {
        if (cpus.size() != 1) return 12;
        if (cpus[0] != before[static_cast<size_t>(slot) % before.size()]) return 13;
        if (!owner.emplace(cpus[0], slot).second) return 14;
    }
    if (seen.count(0) == 0) return 15;
    if (caller_after != caller_before) return 16;
    return 0;
}

// Run in a child process: pinning lasts for the rest of a process. The
// child ends with _Exit: a pool worker may still hold the last reference to
// the scheduler's record of a removed observer (it frees it on its next
// pass), which the leak checker, run at a normal exit, reported as a leak
// when the machine had two cores.
TEST(PoolPinningDeathTest, EachLoopThreadHoldsACpuOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(pool_pinning_child()), ::testing::ExitedWithCode(0), ::testing::_);
}

}  // namespace
}  // namespace vemrix
