/*
 * Keeps the hub client's process-wide settings in file-level state that several threads may read
 * and change. The base address sits behind a mutex, because a string cannot be copied while
 * another thread replaces it; the two numbers are independent of each other, so relaxed atomics
 * are enough.
 */
#include "engine/hub/hub_settings.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vemrix {
namespace {

std::mutex g_mu;
std::optional<std::string> g_base_override;
std::atomic<std::int64_t> g_retry_unit_ms{2000};
std::atomic<std::uint64_t> g_progress_step{std::uint64_t{1} << 26};

// Drops every trailing slash, not just one, because hub_file_url in registry.cpp adds its own
// separator.
std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string hub_base_url() {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // An override holding an empty string still counts as set and hides the environment
        // variable.
        if (g_base_override) return strip_slash(*g_base_override);
    }
    if (const char* env = std::getenv("VEMRIX_HUB_URL"); env != nullptr && *env != '\0') {
        return strip_slash(env);
    }
    return kDefaultHubBaseUrl;
}

void set_hub_base_url(std::optional<std::string> url) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_base_override = std::move(url);
}

std::chrono::milliseconds download_retry_unit() {
    return std::chrono::milliseconds(g_retry_unit_ms.load(std::memory_order_relaxed));
}

void set_download_retry_unit(std::chrono::milliseconds unit) {
    g_retry_unit_ms.store(unit.count(), std::memory_order_relaxed);
}

std::uint64_t download_progress_step() { return g_progress_step.load(std::memory_order_relaxed); }

void set_download_progress_step(std::uint64_t bytes) {
    g_progress_step.store(bytes == 0 ? 1 : bytes, std::memory_order_relaxed);
}

}  // namespace vemrix
