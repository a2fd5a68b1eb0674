// The pool's units with the next unit taken ahead: every unit runs exactly
// once, the next unit a call names is the one its thread runs next, and the
// last units are left for the threads that are free (none is taken ahead);
// the form with a last step runs it once per participant, after its units.
#include "engine/cpu/matmul/work_split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/pool.h"

namespace vemrix {
namespace {

TEST(WorkSplit, UnitsTakenAheadRunOnceInTheOrderNamed) {
    for (size_t threads : {1u, 2u, 3u, 4u})
        for (size_t units : {1u, 2u, 3u, 4u, 5u, 9u, 37u}) {
            std::vector<std::atomic<int>> seen(units);
            std::mutex mu;
            // Per thread: the units it ran and the next units they named.
            std::vector<std::pair<std::thread::id, std::pair<size_t, size_t>>> calls;
            pool::with_threads(threads, [&] {
                matmul_split::for_each_unit_ahead(units, [&](size_t u, size_t v) {
                    seen[u].fetch_add(1);
                    std::lock_guard<std::mutex> lock(mu);
                    calls.push_back({std::this_thread::get_id(), {u, v}});
                });
            });
            for (size_t u = 0; u < units; ++u) ASSERT_EQ(seen[u].load(), 1) << threads << " threads, unit " << u;
            // A named next unit is the next one its thread runs.
            for (size_t i = 0; i < calls.size(); ++i) {
                const size_t v = calls[i].second.second;
                if (v >= units) continue;
                size_t after = units;
                for (size_t j = i + 1; j < calls.size(); ++j)
                    if (calls[j].first == calls[i].first) {
                        after = calls[j].second.first;
                        break;
                    }
                EXPECT_EQ(after, v) << threads << " threads, " << units << " units";
            }
        }
}

TEST(WorkSplit, NoneOfTheLastUnitsIsTakenAhead) {
    // With no more units than threads, a thread holding two would leave
    // another without any: none is named as a next unit.
    for (size_t threads : {2u, 4u})
        for (size_t units = 2; units <= threads; ++units) {
            std::atomic<size_t> named{0};
            pool::with_threads(threads, [&] {
                matmul_split::for_each_unit_ahead(units, [&](size_t, size_t v) {
                    if (v < units) named.fetch_add(1);
                });
            });
            EXPECT_EQ(named.load(), 0u) << threads << " threads, " << units << " units";
        }
}

TEST(WorkSplit, EveryParticipantRunsItsAfterOnceItsUnitsAreDone) {
    // One participant per thread however few the units; each runs its units,
    // then its after once, and no unit of its own after that.
    for (size_t threads : {1u, 2u, 4u})
        for (size_t units : {0u, 1u, 3u, 37u}) {
            std::vector<std::atomic<int>> seen(units), afters(threads);
            std::atomic<int> late_units{0}, bad_participant{0};
            pool::with_threads(threads, [&] {
                matmul_split::for_each_unit_ahead_then(
                    units,
                    [&](size_t u, size_t, size_t p) {
                        if (p >= threads) {
                            bad_participant.fetch_add(1);
                            return;
                        }
                        if (afters[p].load() != 0) late_units.fetch_add(1);
                        seen[u].fetch_add(1);
                    },
                    [&](size_t p) {
                        if (p >= threads) {
                            bad_participant.fetch_add(1);
                            return;
                        }
                        afters[p].fetch_add(1);
                    });
            });
            for (size_t u = 0; u < units; ++u) ASSERT_EQ(seen[u].load(), 1) << threads << " threads, unit " << u;
            for (size_t p = 0; p < threads; ++p) EXPECT_EQ(afters[p].load(), 1) << threads << " threads, " << p;
            EXPECT_EQ(late_units.load(), 0);
            EXPECT_EQ(bad_participant.load(), 0);
        }
}

}  // namespace
}  // namespace vemrix
