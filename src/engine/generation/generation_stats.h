// Optional timing of one generation (prefill and decoding) and the table
// that reports it through the log target "vemrix_transformers::stats".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vemrix {

// The process-wide statistics switch: off unless the environment variable
// VEMRIX_GENERATION_STATS is "1" or "true" at first use, or a host turns it on.
bool generation_stats_enabled();
void set_generation_stats_enabled(bool on);

struct GenerationStats {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> prefill_start;
    std::optional<Clock::time_point> first_token;
    std::optional<Clock::time_point> last_token;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t generated_tokens = 0;
    std::chrono::nanoseconds prefill_time{0};

    // Clears every field; with the switch on, starts the prefill clock.
    void start(std::uint64_t prompt_token_count);
    // Records the prefill time when the prefill clock runs.
    void end_prefill();
    // Counts one generated token that was sent (switch on only).
    void record_generated();
};

// Seven Info records (the box) when the switch is on and any count is not 0.
void print_generation_stats(const GenerationStats& stats);

}  // namespace vemrix
