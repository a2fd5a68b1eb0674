// The spinning team behind the products' work units: every participant runs
// once and side by side with the others, exceptions reach the caller and
// leave the team usable, loops inside a loop and loops started by two threads
// at once finish, fewer participants after more leave the idle helpers out,
// and a forked child (which has no helpers) still runs its loops.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/base/pool.h"
#include "engine/base/spin_team.h"
#include "engine/cpu/matmul/work_split.h"
#include "support/child_process.h"

namespace vemrix {
namespace {

// Participants for these tests: at most 4, and no more than the CPUs the
// process may use (the team's own cap).
size_t team_test_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const size_t cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
    return std::clamp<size_t>(cpus, 1, 4);
}

// Each participant runs exactly once, the caller as participant 0, and all of
// them are running at the same time (each waits until every one has arrived).
TEST(SpinTeam, ParticipantsRunOnceSideBySideWithTheCallerFirst) {
    const size_t n = team_test_cpus();
    if (n < 2) GTEST_SKIP() << "one CPU: no helpers";
    for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> runs(n);
        std::atomic<size_t> arrived{0};
        std::atomic<bool> all_met{true};
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> caller_was_zero{false};
        pool::team_for(n, [&](size_t p) {
            runs[p].fetch_add(1);
            if (p == 0) caller_was_zero = std::this_thread::get_id() == caller;
            arrived.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (arrived.load() < n)
                if (std::chrono::steady_clock::now() > until) {
                    all_met = false;
                    break;
                }
        });
        for (size_t p = 0; p < n; ++p) ASSERT_EQ(runs[p].load(), 1) << "participant " << p;
        ASSERT_TRUE(all_met.load()) << "round " << round;
        ASSERT_TRUE(caller_was_zero.load());
    }
    EXPECT_GE(pool::team_helpers(), n - 1);
}

// The first exception reaches the caller after every participant is done, and
// the next loop runs normally.
TEST(SpinTeam, ExceptionReachesTheCallerAndTheTeamStaysUsable) {
    const size_t n = team_test_cpus();
    for (size_t thrower : {size_t{0}, n - 1}) {  // the caller, a helper
        std::atomic<size_t> done{0};
        EXPECT_THROW(pool::team_for(n,
                                    [&](size_t p) {
                                        done.fetch_add(1);
                                        if (p == thrower) throw std::runtime_error("unit failed");
                                    }),
                     std::runtime_error);
        EXPECT_EQ(done.load(), n);
        std::atomic<size_t> after{0};
        pool::team_for(n, [&](size_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), n);
    }
}

// Work units split among the team: inside a loop (run in place), from two
// threads at once (one of them on the pool), and alternating participant
// counts (helpers beyond a loop's count stay out of it); every unit once.
TEST(SpinTeam, NestedConcurrentAndShrinkingLoopsVisitEveryUnitOnce) {
    auto check_units = [](size_t units, size_t threads) {
        std::vector<std::atomic<int>> seen(units);
        pool::with_threads(threads, [&] {
            matmul_split::for_each_row_unit(units, [&](size_t u) { seen[u].fetch_add(1); });
        });
        for (size_t u = 0; u < units; ++u)
            if (seen[u].load() != 1) return false;
        return true;
    };
    for (int round = 0; round < 200; ++round) ASSERT_TRUE(check_units(37, round % 2 ? 4 : 2)) << round;

    std::vector<std::atomic<int>> inner(8 * 16);
    matmul_split::for_each_row_unit(8, [&](size_t o) {
        matmul_split::for_each_row_unit(16, [&](size_t i) { inner[o * 16 + i].fetch_add(1); });
    });
    for (const auto& v : inner) ASSERT_EQ(v.load(), 1);

    std::atomic<bool> ok{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 100; ++round)
                if (!check_units(53, 3)) ok = false;
        });
    for (auto& c : callers) c.join();
    EXPECT_TRUE(ok.load());
}

// A forked child has none of the parent's helpers: its loops must not wait
// for them.
TEST(SpinTeam, ForkedChildStillRunsItsLoops) {
    std::atomic<size_t> warm{0};
    pool::team_for(team_test_cpus(), [&](size_t) { warm.fetch_add(1); });  // the team exists
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::atomic<int>> seen(64);
        matmul_split::for_each_row_unit(seen.size(), [&](size_t u) { seen[u].fetch_add(1); });
        int bad = 0;
        for (const auto& v : seen) bad += v.load() != 1;
        std::_Exit(bad == 0 ? 0 : 1);
    }
    int status = 0;
    if (!testing::wait_child_within(pid, std::chrono::seconds(30), status)) FAIL() << "the child's loop hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vemrix
