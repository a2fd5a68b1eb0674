/*
 * Checks the thread pool's loops and the matrix product that runs on them. The loop tests count
 * visits per item, which exposes both skipped and repeated work. Tests that change CPU affinity or
 * fork amid running workers do their checking in a child process and report through its exit code,
 * because a failed expectation in the child would not reach the parent's test result. The product
 * is compared with a plain double-precision loop, then across thread counts.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/gemm.h"
#include "engine/base/pool.h"
#include "engine/base/spin_team.h"
#include "support/child_process.h"

namespace vemrix {
namespace {

TEST(Pool, LoopsVisitEveryItemOnce) {
    std::vector<std::atomic<int>> hits(1000);
    // The counters are atomic because the items may run on different threads.
    pool::parallel_for(0, hits.size(), [&](size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    std::vector<int> data(103);
    std::iota(data.begin(), data.end(), 0);
    std::atomic<long> sum{0};
    std::atomic<int> chunks{0};
    pool::parallel_chunks(std::span<int>(data), 10, [&](size_t, std::span<int> c) {
        chunks++;
        for (int v : c) sum += v;
    });
    // 103 items in tens make ten full chunks and a last one of 3. The sum of 0 to 102 is 5253.
    EXPECT_EQ(chunks.load(), 11);
    EXPECT_EQ(sum.load(), 103 * 102 / 2);
    EXPECT_THROW(pool::parallel_chunks(std::span<int>(data), 0, [](size_t, std::span<int>) {}),
                 InvariantError);

    std::atomic<int> bridged{0};
    std::vector<int> items(57, 1);
    pool::parallel_bridge(items.begin(), items.end(), [&](int v) { bridged += v; });
    EXPECT_EQ(bridged.load(), 57);

    int a = 0, b = 0;
    pool::join([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
    // with_threads passes on the callback's result, here the thread count seen inside the
    // one-thread pool.
    EXPECT_EQ(pool::with_threads(1, [] { return pool::num_threads(); }), 1u);
    EXPECT_GE(pool::physical_cores(), 1u);
}

// A process limited to some CPUs (taskset, a container's CPU set) sizes its
// pool by the cores it may use, not by the machine's.
TEST(Pool, PhysicalCoresCountOnlyTheCpusTheProcessMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pick a CPU from the set already allowed: CPU 0 may lie outside it, and pinning to a
    // forbidden CPU would fail.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
        if (CPU_ISSET(c, &allowed)) first = c;
    ASSERT_GE(first, 0);
    // The narrowed CPU set stays in the child, so the tests that follow keep all their CPUs.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Exit code 2 tells a failed setup from a wrong core count, which gives 1. _exit skips the
        // exit handlers and stream buffers inherited from the parent.
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        _exit(pool::physical_cores() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child forked while the pool's workers are busy has none of them, and the
// pool's state it inherits may say otherwise: every kind of loop must still
// finish in the child, on the thread that calls it.
TEST(Pool, ChildForkedWhileWorkersRunFinishesEveryLoop) {
    // Three threads start loops of their own, side by side, throughout.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            std::vector<std::atomic<int>> hits(4096);
            while (!stop.load()) pool::parallel_for(0, hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
        });
    // Runs each kind of loop in the child and returns the number of wrong counts, so zero means
    // success.
    auto child_loops = [] {
        std::vector<std::atomic<int>> hits(257);
        pool::parallel_for(0, hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
        pool::parallel_ranges(0, hits.size(), 7, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
        });
        pool::with_threads(2, [&] { pool::parallel_for(0, hits.size(), [&](size_t i) { hits[i].fetch_add(1); }); });
        pool::join([&] { hits[0].fetch_add(1); }, [&] { hits[1].fetch_add(1); });
        std::vector<size_t> items(hits.size());
        std::iota(items.begin(), items.end(), size_t{0});
        pool::parallel_bridge(items.begin(), items.end(), [&](size_t i) { hits[i].fetch_add(1); });
        // As many participants as the CPUs allow, each once, the caller first.
        std::vector<std::atomic<int>> team(4);
        pool::team_for(team.size(), [&](size_t p) { team[p].fetch_add(1); });
        // The caller must take part exactly once. The other three may be absent when there are few
        // CPUs, but none may run twice.
        int bad = team[0].load() != 1;
        for (const auto& t : team) bad += t.load() > 1;
        // Four loops visit every item: the plain one, the ranges, the two-thread pool and the
        // bridge. Items 0 and 1 get a fifth visit from join.
        for (size_t i = 0; i < hits.size(); ++i) bad += hits[i].load() != (i < 2 ? 5 : 4);
        return bad;
    };
    int hung = 0, failed = 0;
    // Forking repeatedly gives more chances to catch the workers in mid-loop. The first hang ends
    // the rounds, since each could cost the full 20 seconds.
    for (int round = 0; round < 20 && hung == 0; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // _Exit runs no destructors, which matters because the child inherits thread objects whose
        // threads do not exist in it.
        if (pid == 0) std::_Exit(child_loops() == 0 ? 0 : 1);
        int status = 0;
        if (!testing::wait_child_within(pid, std::chrono::seconds(20), status)) {
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    // The busy threads loop until they see this flag, so joining them before setting it would
    // never return.
    stop = true;
    for (auto& b : busy) b.join();
    EXPECT_EQ(hung, 0) << "a child's loop hung";
    EXPECT_EQ(failed, 0);
}

// Computes the product the slow, obvious way. An operand's element sits at row x row_stride +
// column x col_stride, while the result is dense and row-major. With no inner dimension the sums
// stay 0.
void gemm_reference(const MatRef& a, const MatRef& b, std::vector<double>& c) {
    c.assign(a.rows * b.cols, 0.0);
    for (size_t i = 0; i < a.rows; ++i)
        for (size_t j = 0; j < b.cols; ++j) {
            double s = 0;
            // Widening one factor before multiplying makes the product itself double, not just the
            // sum.
            for (size_t p = 0; p < a.cols; ++p)
                s += static_cast<double>(a.data[i * a.row_stride + p * a.col_stride]) *
                     b.data[p * b.row_stride + j * b.col_stride];
            c[i * b.cols + j] = s;
        }
}

// Strided operands (row-major, transposed, and general strides) against a double reference,
// and identical results whatever the thread count.
TEST(Gemm, MatchesReferenceForEveryOperandLayout) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    struct Case {
        size_t m, n, k;
    };
    // The last case has an inner dimension of 0, so its 3 x 2 result must be all zeros.
    for (Case cs :
         {Case{1, 1, 1}, Case{7, 9, 5}, Case{130, 517, 33}, Case{1, 700, 64}, Case{3, 2, 0}}) {
        // The layouts that skip every other element reach index 2mk - 2, hence twice the size. The
        // extra element keeps the buffers from being empty when k is 0.
        std::vector<float> abuf(cs.m * cs.k * 2 + 1), bbuf(cs.k * cs.n * 2 + 1);
        for (auto& v : abuf) v = u(rng);
        for (auto& v : bbuf) v = u(rng);
        const ptrdiff_t m = cs.m, n = cs.n, k = cs.k;
        // With m = 7 and k = 5, element (2, 3) lies at 2 x 5 + 3 = 13 in the first layout, 2 + 3 x
        // 7 = 23 in the second and 2 x 10 + 3 x 2 = 26 in the third.
        MatRef as[] = {{abuf.data(), cs.m, cs.k, k, 1},
                       {abuf.data(), cs.m, cs.k, 1, m},
                       {abuf.data(), cs.m, cs.k, 2 * k, 2}};
        MatRef bs[] = {{bbuf.data(), cs.k, cs.n, n, 1},
                       {bbuf.data(), cs.k, cs.n, 1, k},
                       {bbuf.data(), cs.k, cs.n, 2, 2 * k}};
        for (const MatRef& a : as)
            for (const MatRef& b : bs) {
                std::vector<double> ref;
                gemm_reference(a, b, ref);
                // The outputs start at 7 so that a product added to the old contents, instead of
                // replacing them, would fail the comparison.
                std::vector<float> c1(cs.m * cs.n, 7.0f), c8(cs.m * cs.n, 7.0f);
                pool::with_threads(1, [&] { gemm_f32(a, b, c1.data(), n, GemmThreads::Pool); });
                pool::with_threads(8, [&] { gemm_f32(a, b, c8.data(), n, GemmThreads::Pool); });
                for (size_t i = 0; i < c1.size(); ++i) {
                    // Rounding error grows with the number of terms, so the tolerance does too:
                    // 2e-4 for k = 1 and 9e-4 for k = 64.
                    ASSERT_NEAR(c1[i], ref[i], 1e-4 * (1 + std::sqrt(double(cs.k))));
                    // Exact equality is meant here: float addition depends on its order, so
                    // dividing the work among threads must not change how any one element is
                    // summed.
                    ASSERT_EQ(c1[i], c8[i]);
                }
                std::vector<float> cc(cs.m * cs.n);
                // Running on the calling thread alone must match the pool's result exactly as
                // well.
                gemm_f32(a, b, cc.data(), n, GemmThreads::Caller);
                EXPECT_EQ(cc, c1);
            }
    }
}

}  // namespace
}  // namespace vemrix
