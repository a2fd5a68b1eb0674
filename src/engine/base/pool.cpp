#include "engine/base/pool.h"

#include <pthread.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vemrix::pool {
namespace {
std::mutex g_control_mu;
std::unique_ptr<tbb::global_control> g_control;

std::atomic<bool> g_forked_child{false};
// Set up as the library loads, so that a child forked at any time after knows.
[[maybe_unused]] const bool g_fork_watch = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forked_child.store(true, std::memory_order_relaxed); });
    return true;
}();
}  // namespace

namespace detail {
bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }
}  // namespace detail

size_t num_threads() {
    if (detail::in_forked_child()) return 1;
    int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<size_t>(n);
}

void set_num_threads(size_t n) {
    if (detail::in_forked_child()) return;  // its loops run on one thread anyway
    std::lock_guard lock(g_control_mu);
    g_control.reset();
    if (n > 0)
        g_control =
            std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
}

namespace {

// Pins each thread entering a pool to the CPU of its slot; a worker leaves
// with every CPU of the process again, a thread that started the loops with
// its own CPU set back.
class PoolCpuPinning final : public tbb::task_scheduler_observer {
  public:
    explicit PoolCpuPinning(const std::vector<int>& cpus) : cpus_(cpus) { observe(true); }
    PoolCpuPinning(tbb::task_arena& arena, const std::vector<int>& cpus)
        : tbb::task_scheduler_observer(arena), cpus_(cpus) {
        observe(true);
    }
    ~PoolCpuPinning() override { observe(false); }

    void on_scheduler_entry(bool is_worker) override {
        const int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0 || cpus_.empty()) return;
        if (!is_worker && caller_depth_++ == 0)
            caller_saved_ =
                pthread_getaffinity_np(pthread_self(), sizeof caller_set_, &caller_set_) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus_[static_cast<size_t>(slot) % cpus_.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort
    }

    void on_scheduler_exit(bool is_worker) override {
        if (is_worker) {
            // A worker may next serve a pool nobody pins: it leaves with every CPU.
            cpu_set_t all;
            CPU_ZERO(&all);
            for (int c : cpus_) CPU_SET(c, &all);
            pthread_setaffinity_np(pthread_self(), sizeof all, &all);
            return;
        }
        if (caller_depth_ == 0) return;
        if (--caller_depth_ == 0 && caller_saved_)
            pthread_setaffinity_np(pthread_self(), sizeof caller_set_, &caller_set_);
    }

  private:
    const std::vector<int>& cpus_;
    static thread_local int caller_depth_;
    static thread_local bool caller_saved_;
    static thread_local cpu_set_t caller_set_;
};

thread_local int PoolCpuPinning::caller_depth_ = 0;
thread_local bool PoolCpuPinning::caller_saved_ = false;
thread_local cpu_set_t PoolCpuPinning::caller_set_;

// The process's CPUs when pinning was turned on; empty while it is off.
std::atomic<const std::vector<int>*> g_pinned_cpus{nullptr};

}  // namespace

bool pin_threads_to_cpus() {
    static const bool pinned = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
        // Both live as long as the process: threads may enter pools until its end.
        auto* cpus = new std::vector<int>;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus->push_back(c);
        if (cpus->empty()) {
            delete cpus;
            return false;
        }
        static PoolCpuPinning* const default_pool = new PoolCpuPinning(*cpus);
        (void)default_pool;
        g_pinned_cpus.store(cpus, std::memory_order_release);
        return true;
    }();
    return pinned;
}

namespace detail {
std::unique_ptr<tbb::task_scheduler_observer> pin_arena_threads(tbb::task_arena& arena) {
    const std::vector<int>* cpus = g_pinned_cpus.load(std::memory_order_acquire);
    if (cpus == nullptr) return nullptr;
    arena.initialize();
    return std::make_unique<PoolCpuPinning>(arena, *cpus);
}

bool pinning_on() { return g_pinned_cpus.load(std::memory_order_acquire) != nullptr; }
}  // namespace detail

size_t physical_cores() {
    // Distinct (physical id, core id) pairs among the CPUs this process may
    // run on (a container's or taskset's CPU set leaves the others out);
    // falls back to the allowed CPUs, then to the logical CPUs.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool have_mask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, phys = "0";
    bool counted = true;  // the current processor block lies in the mask
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "processor") {
            phys = "0";
            const long cpu = std::strtol(value.c_str(), nullptr, 10);
            counted = !have_mask || (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed));
        }
        if (key == "physical id") phys = value;
        if (key == "core id" && counted) cores.emplace(phys, value);
    }
    if (!cores.empty()) return cores.size();
    if (have_mask && CPU_COUNT(&allowed) > 0) return static_cast<size_t>(CPU_COUNT(&allowed));
    unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

}  // namespace vemrix::pool
