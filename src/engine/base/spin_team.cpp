#include "engine/base/spin_team.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vemrix::pool {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiting thread spins before it yields its CPU between checks,
// and how long a helper keeps checking before it sleeps until woken.
constexpr auto kSpinOnly = std::chrono::microseconds(20);
constexpr auto kHelperAwake = std::chrono::microseconds(300);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until done() holds: spinning at first, then yielding between checks.
template <typename Done>
void spin_until(Done&& done) {
    const auto start = Clock::now();
    for (unsigned k = 1; !done(); ++k) {
        cpu_relax();
        if (k % 64 == 0 && Clock::now() - start > kSpinOnly) sched_yield();
    }
}

thread_local bool t_in_team_loop = false;

using Body = void (*)(void*, size_t);

class SpinTeam {
  public:
    static SpinTeam& get() {
        // Lives as long as the process: helpers may be waiting in it at exit.
        static SpinTeam* const team = new SpinTeam();
        return *team;
    }

    size_t helpers() {
        std::lock_guard lock(run_mu_);
        return helpers_.size();
    }

    // False when another thread's loop holds the team and once the team has
    // stopped at exit.
    bool try_run(size_t n, Body body, void* ctx) {
        std::unique_lock lock(run_mu_, std::try_to_lock);
        if (!lock.owns_lock() || stopping_.load(std::memory_order_relaxed)) return false;
        start_helpers(n - 1);
        error_ = nullptr;
        pending_.store(n - 1, std::memory_order_relaxed);
        publish(n, body, ctx);
        t_in_team_loop = true;
        try {
            body(ctx, 0);
        } catch (...) {
            record_error();
        }
        t_in_team_loop = false;
        spin_until([&] { return pending_.load(std::memory_order_acquire) == 0; });
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return true;
    }

  private:
    SpinTeam() {
        // The helpers end before the process does (leak checkers and the like
        // then find no thread of ours still waiting); later loops go to the pool.
        std::atexit([] { get().stop(); });
    }

    void stop() {
        if (detail::in_forked_child()) return;
        std::unique_lock lock(run_mu_, std::try_to_lock);
        if (!lock.owns_lock()) return;  // a loop still running at exit keeps its helpers
        stopping_.store(true, std::memory_order_seq_cst);
        seq_.fetch_add(2, std::memory_order_seq_cst);
        seq_.notify_all();
        for (std::thread& h : helpers_)
            if (h.joinable() && h.get_id() != std::this_thread::get_id()) h.join();
        helpers_.clear();
    }

    // The job's fields are written between an odd and the next even value of
    // seq_ (a sequence lock): a helper that is not part of a loop may read
    // them while the next loop is being published, and then reads again.
    void publish(size_t n, Body body, void* ctx) {
        const uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        n_.store(n, std::memory_order_relaxed);
        body_.store(body, std::memory_order_relaxed);
        ctx_.store(ctx, std::memory_order_relaxed);
        seq_.store(s + 2, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) seq_.notify_all();
    }

    void start_helpers(size_t wanted) {
        const uint32_t seen = seq_.load(std::memory_order_relaxed);
        while (helpers_.size() < wanted) {
            const size_t index = helpers_.size() + 1;
            helpers_.emplace_back([this, index, seen] { helper_loop(index, seen); });
        }
    }

    void record_error() {
        std::lock_guard lock(error_mu_);
        if (!error_) error_ = std::current_exception();
    }

    // Waits for a sequence value other than `seen` and even (a published loop,
    // or the team stopping).
    uint32_t wait_for_loop(uint32_t seen) {
        const auto start = Clock::now();
        for (unsigned k = 1;; ++k) {
            const uint32_t s = seq_.load(std::memory_order_acquire);
            if (s != seen && s % 2 == 0) return s;
            cpu_relax();
            if (k % 64 != 0) continue;
            const auto waited = Clock::now() - start;
            if (waited <= kSpinOnly) continue;
            if (waited <= kHelperAwake) {
                sched_yield();
                continue;
            }
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            uint32_t cur;
            while ((cur = seq_.load(std::memory_order_seq_cst)) == seen || cur % 2 != 0) seq_.wait(cur);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            return wait_for_loop(seen);  // settles on an even value, now awake
        }
    }

    void helper_loop(size_t index, uint32_t seen) {
        t_in_team_loop = true;
        for (;;) {
            uint32_t s = wait_for_loop(seen);
            if (stopping_.load(std::memory_order_acquire)) return;
            size_t n;
            Body body;
            void* ctx;
            for (;;) {
                n = n_.load(std::memory_order_relaxed);
                body = body_.load(std::memory_order_relaxed);
                ctx = ctx_.load(std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_acquire);
                const uint32_t again = seq_.load(std::memory_order_relaxed);
                if (again == s) break;
                s = wait_for_loop(seen);  // a newer loop is being published
                if (stopping_.load(std::memory_order_acquire)) return;
            }
            seen = s;
            // A participant's loop cannot be replaced before it reports back,
            // so its fields stay valid while it runs.
            if (index >= n) continue;
            try {
                body(ctx, index);
            } catch (...) {
                record_error();
            }
            pending_.fetch_sub(1, std::memory_order_release);
        }
    }

    std::mutex run_mu_;
    std::vector<std::thread> helpers_;
    alignas(64) std::atomic<uint32_t> seq_{0};
    std::atomic<size_t> n_{0};
    std::atomic<Body> body_{nullptr};
    std::atomic<void*> ctx_{nullptr};
    alignas(64) std::atomic<size_t> pending_{0};
    alignas(64) std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
    std::mutex error_mu_;
    std::exception_ptr error_;
};

// CPUs the process may run on (its affinity mask, as at the first loop).
size_t cpu_count() {
    static const size_t n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<size_t>(CPU_COUNT(&set));
        return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return n;
}

}  // namespace

void team_run(size_t n, Body body, void* ctx) {
    n = std::min(n, cpu_count());
    if (n == 0) return;
    // A forked child has none of the helpers (and none of the pool's threads).
    if (n == 1 || t_in_team_loop || detail::in_forked_child()) {
        for (size_t p = 0; p < n; ++p) body(ctx, p);
        return;
    }
    if (!detail::pinning_on() && SpinTeam::get().try_run(n, body, ctx)) return;
    parallel_for(0, n, [&](size_t p) { body(ctx, p); });
}

size_t team_helpers() { return SpinTeam::get().helpers(); }

}  // namespace vemrix::pool
