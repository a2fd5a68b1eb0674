/*
 * Times one generation with a steady clock and turns the readings into token rates for the log. A
 * run goes through start, end_prefill, one record_generated per token and then the print function.
 * A process-wide atomic switch gates starting, counting and printing, while the readings stay in
 * the caller's object, which has no lock of its own.
 */
#include "engine/generation/generation_stats.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/base/log.h"

namespace vemrix {
namespace {

constexpr const char* kGenerationStatsLogTarget = "vemrix_transformers::stats";

std::atomic<bool>& stats_switch() {
    // Initialised once, even with concurrent first callers; a setter called first still runs this,
    // then overwrites the result. Later environment changes have no effect.
    static std::atomic<bool> on = [] {
        const char* v = std::getenv("VEMRIX_GENERATION_STATS");
        return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
    }();
    return on;
}

}  // namespace

bool generation_stats_enabled() { return stats_switch().load(std::memory_order_relaxed); }
void set_generation_stats_enabled(bool on) { stats_switch().store(on, std::memory_order_relaxed); }

void GenerationStats::start(std::uint64_t prompt_token_count) {
    *this = GenerationStats{};
    if (!generation_stats_enabled()) return;
    prefill_start = Clock::now();
    prompt_tokens = prompt_token_count;
}

void GenerationStats::end_prefill() {
    // Tests the running clock, not the switch, so a prefill under way is still timed after a
    // switch-off; a second call does nothing.
    if (!prefill_start) return;
    prefill_time =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *prefill_start);
    prefill_start.reset();
}

void GenerationStats::record_generated() {
    if (!generation_stats_enabled()) return;
    const auto now = Clock::now();
    if (!first_token) first_token = now;
    ++generated_tokens;
    last_token = now;
}

void print_generation_stats(const GenerationStats& s) {
    if (!generation_stats_enabled() || (s.prompt_tokens == 0 && s.generated_tokens == 0)) return;
    const double prefill_secs = std::chrono::duration<double>(s.prefill_time).count();
    const double prefill_rate =
        prefill_secs > 0.0 ? static_cast<double>(s.prompt_tokens) / prefill_secs : 0.0;
    double decode_rate = 0.0;
    // n tokens span n - 1 gaps, so 11 tokens with 2 s between first and last give 10 / 2 = 5.0
    // t/s. A single token has no gap and reports 0.0.
    if (s.first_token && s.last_token && s.generated_tokens >= 2) {
        const double span = std::chrono::duration<double>(*s.last_token - *s.first_token).count();
        if (span > 0.0) decode_rate = static_cast<double>(s.generated_tokens - 1) / span;
    }
    const std::uint64_t total = s.prompt_tokens + s.generated_tokens;
    VEMRIX_INFO(kGenerationStatsLogTarget, "┌─────────────────────────────────────┐");
    VEMRIX_INFO(kGenerationStatsLogTarget, "│       Generation Statistics         │");
    VEMRIX_INFO(kGenerationStatsLogTarget, "├─────────────────────────────────────┤");
    VEMRIX_INFO(kGenerationStatsLogTarget, "│ Prefill: {:>5} tokens @ {:>7.1f} t/s │",
                s.prompt_tokens, prefill_rate);
    VEMRIX_INFO(kGenerationStatsLogTarget, "│ Decode:  {:>5} tokens @ {:>7.1f} t/s │",
                s.generated_tokens, decode_rate);
    VEMRIX_INFO(kGenerationStatsLogTarget, "│ Total:   {:>5} tokens               │", total);
    VEMRIX_INFO(kGenerationStatsLogTarget, "└─────────────────────────────────────┘");
}

}  // namespace vemrix
