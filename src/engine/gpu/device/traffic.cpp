/*
 * Keeps four process-wide running totals of GPU work, raised by the count functions and read by
 * gpu_traffic. Relaxed atomics lose no addition from concurrent threads but order nothing else, so
 * a snapshot taken during activity may mix values from slightly different moments.
 */
#include "engine/gpu/device/traffic.h"

#include <atomic>

namespace vemrix {

namespace {
std::atomic<uint64_t> g_dispatches{0};
std::atomic<uint64_t> g_submissions{0};
std::atomic<uint64_t> g_uploaded{0};
std::atomic<uint64_t> g_read_back{0};
}  // namespace

GpuTraffic gpu_traffic() {
    return {
        g_dispatches.load(std::memory_order_relaxed), g_submissions.load(std::memory_order_relaxed),
        g_uploaded.load(std::memory_order_relaxed), g_read_back.load(std::memory_order_relaxed)};
}

void count_gpu_dispatch() { g_dispatches.fetch_add(1, std::memory_order_relaxed); }
void count_gpu_submission() { g_submissions.fetch_add(1, std::memory_order_relaxed); }
void count_gpu_upload(uint64_t bytes) { g_uploaded.fetch_add(bytes, std::memory_order_relaxed); }
void count_gpu_read_back(uint64_t bytes) {
    g_read_back.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace vemrix
