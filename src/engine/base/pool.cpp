#include "engine/base/pool.h"

#include <tbb/global_control.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace vemrix::pool {
namespace {
std::mutex g_control_mu;
std::unique_ptr<tbb::global_control> g_control;
}  // namespace

size_t num_threads() {
    int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<size_t>(n);
}

void set_num_threads(size_t n) {
    std::lock_guard lock(g_control_mu);
    g_control.reset();
    if (n > 0)
        g_control = std::make_unique<tbb::global_control>(
            tbb::global_control::max_allowed_parallelism, n);
}

size_t physical_cores() {
    // Count distinct (physical id, core id) pairs; fall back to logical CPUs.
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, phys = "0";
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "physical id") phys = value;
        if (key == "core id") cores.emplace(phys, value);
    }
    if (!cores.empty()) return cores.size();
    unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
}

}  // namespace vemrix::pool
