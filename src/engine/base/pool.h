// The process-wide data-parallel worker pool (oneTBB underneath).
//
// Every loop here returns when all its work is done. Work is split so that
// each item is handled by exactly one task: results never depend on the
// number of threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "engine/base/error.h"

namespace vemrix::pool {

// Threads available to loops started from the calling context.
size_t num_threads();

// Caps the pool's threads process-wide (0 restores the default).
void set_num_threads(size_t n);

// Physical cores among the CPUs this process may run on (at least 1).
size_t physical_cores();

// From now on, keeps each thread on one CPU of its own while it runs the
// pool's loops (of the calling thread's default pool and of every pool
// with_threads makes): the process's CPUs (as they are at this call) in
// order, by the thread's slot in its pool, so the thread that starts a loop
// takes the first CPU (until it leaves a with_threads pool; for the rest of
// its life in the default one) and each worker the next. A worker woken for a loop then
// never waits behind another pool thread on a shared CPU while a CPU of the
// process idles, which the kernel otherwise may let happen for milliseconds.
// Meant for a process whose pool is driven by one thread at a time (two
// threads starting loops side by side would share the first CPU). Off unless
// called; returns false where the process's CPUs cannot be read.
bool pin_threads_to_cpus();

namespace detail {
// While pin_threads_to_cpus is on: keeps the threads of `arena` pinned as
// long as the returned observer lives (null when pinning is off).
std::unique_ptr<tbb::task_scheduler_observer> pin_arena_threads(tbb::task_arena& arena);
// Whether pin_threads_to_cpus has turned pinning on.
bool pinning_on();
// Whether this process is a child forked after the library was loaded. Such a
// child has none of its parent's pool threads, and the pool's state it
// inherits may still count them (a loop of theirs running at the fork): its
// loops run on the thread that calls them.
bool in_forked_child();
}  // namespace detail

// Runs f inside a pool limited to n threads (n = 0: the default), returning f's result.
template <typename F>
auto with_threads(size_t n, F&& f) -> decltype(f()) {
    if (n == 0 || detail::in_forked_child()) return f();
    tbb::task_arena arena(static_cast<int>(n));
    const auto pinning = detail::pin_arena_threads(arena);
    return arena.execute(std::forward<F>(f));
}

// f(i) for every i in [begin, end); pieces as small as one item.
template <typename F>
void parallel_for(size_t begin, size_t end, F&& f) {
    if (end <= begin) return;
    if (end - begin == 1 || detail::in_forked_child()) {
        for (size_t i = begin; i < end; ++i) f(i);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) f(i);
                      });
}

// f(lo, hi) over pieces of [begin, end) of at least `grain` items.
template <typename F>
void parallel_ranges(size_t begin, size_t end, size_t grain, F&& f) {
    if (end <= begin) return;
    if (grain == 0) grain = 1;
    if (end - begin <= grain || detail::in_forked_child()) {
        f(begin, end);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
}

// f(chunk_index, chunk) over consecutive chunks of `chunk_size` elements (the
// last may be shorter).
template <typename T, typename F>
void parallel_chunks(std::span<T> data, size_t chunk_size, F&& f) {
    if (chunk_size == 0) invariant_stop("chunk_size must not be zero");
    const size_t n = (data.size() + chunk_size - 1) / chunk_size;
    parallel_for(0, n, [&](size_t c) {
        const size_t lo = c * chunk_size;
        const size_t len = std::min(chunk_size, data.size() - lo);
        f(c, data.subspan(lo, len));
    });
}

// f(chunk_index, chunk_a, chunk_b) over matching chunks of two sequences; the
// number of chunks is that of the shorter one.
template <typename A, typename B, typename F>
void parallel_chunks2(std::span<A> a, size_t chunk_a, std::span<B> b, size_t chunk_b, F&& f) {
    if (chunk_a == 0 || chunk_b == 0) invariant_stop("chunk_size must not be zero");
    const size_t na = (a.size() + chunk_a - 1) / chunk_a;
    const size_t nb = (b.size() + chunk_b - 1) / chunk_b;
    const size_t n = std::min(na, nb);
    parallel_for(0, n, [&](size_t c) {
        const size_t la = c * chunk_a, lb = c * chunk_b;
        f(c, a.subspan(la, std::min(chunk_a, a.size() - la)),
          b.subspan(lb, std::min(chunk_b, b.size() - lb)));
    });
}

// One value per thread taking part in the loops of one computation: local()
// is the calling thread's own value (made by `make` on its first use there),
// for_each visits every value made, in no particular order. A thread handles
// one item at a time, so an item's work may use local() freely, provided it
// starts no parallel loop of its own while doing so; whatever is built from
// the values must not depend on which thread handled which item.
template <typename T>
class PerThread {
  public:
    template <typename Make>
    explicit PerThread(Make make) : values_(std::move(make)) {}
    T& local() { return values_.local(); }
    template <typename F>
    void for_each(F&& f) {
        for (T& v : values_) f(v);
    }

  private:
    tbb::enumerable_thread_specific<T> values_;
};

// Runs two tasks, possibly in parallel, and returns when both are done.
template <typename FA, typename FB>
void join(FA&& fa, FB&& fb) {
    if (detail::in_forked_child()) {
        fa();
        fb();
        return;
    }
    tbb::parallel_invoke(std::forward<FA>(fa), std::forward<FB>(fb));
}

// Counts 0, 1, 2, ...: feeds parallel_bridge with plain indices.
struct IndexIterator {
    size_t i = 0;
    size_t operator*() const { return i; }
    IndexIterator& operator++() {
        ++i;
        return *this;
    }
    bool operator==(const IndexIterator&) const = default;
};

// Workers share one sequential iterator under a mutex, each taking the next
// item and calling f(item) until the range is exhausted.
template <typename It, typename F>
void parallel_bridge(It begin, It end, F&& f) {
    if (detail::in_forked_child()) {
        for (; begin != end; ++begin) f(*begin);
        return;
    }
    std::mutex mu;
    const size_t workers = num_threads();
    tbb::task_group group;
    for (size_t w = 0; w < workers; ++w) {
        group.run([&] {
            for (;;) {
                std::unique_lock lock(mu);
                if (begin == end) return;
                auto item = *begin;
                ++begin;
                lock.unlock();
                f(item);
            }
        });
    }
    group.wait();
}

}  // namespace vemrix::pool
