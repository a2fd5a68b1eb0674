/*
 * Checks how generation timings are recorded and how they are printed as a seven-line box. The
 * printing tests use stats with preset durations, so the expected rates are exact; the recording
 * test runs start, end_prefill and record_generated in that order on the real clock, so it checks
 * counts and order, not durations. Both halves depend on one shared switch, which each test sets
 * before it does anything else.
 */
#include "engine/generation/generation_stats.h"

#include <gtest/gtest.h>

#include "engine/base/log.h"

namespace vemrix {
namespace {

using namespace std::chrono_literals;

// Checks level and target while collecting, so a test that reads the messages also covers where
// they were logged.
std::vector<std::string> lines(const log::CapturingSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        EXPECT_EQ(r.level, log::Level::Info);
        EXPECT_EQ(r.target, "vemrix_transformers::stats");
        out.push_back(r.message);
    }
    return out;
}

// Fills the fields directly, so it works whatever the switch says. With generated at 0 both token
// times stay unset.
GenerationStats stats_make(std::uint64_t prompt, std::chrono::nanoseconds prefill,
                     std::uint64_t generated, std::chrono::nanoseconds span) {
    GenerationStats s;
    s.prompt_tokens = prompt;
    s.prefill_time = prefill;
    s.generated_tokens = generated;
    if (generated > 0) {
        // One clock reading serves both ends, which makes their distance exactly span.
        const auto t0 = GenerationStats::Clock::now();
        s.first_token = t0;
        s.last_token = t0 + std::chrono::duration_cast<GenerationStats::Clock::duration>(span);
    }
    return s;
}

struct StatsCase {
    GenerationStats stats;
    std::vector<std::string> expected;  // the three middle lines; empty: nothing emitted
};

TEST(GenerationStats, LinesTable) {
    set_generation_stats_enabled(true);
    // Decode speed counts the gaps between tokens: 11 tokens over 2 s give 10 / 2 = 5.0, while
    // prefill gives 12 / 0.5 = 24.0. A zero duration prints 0.0. Six-digit counts widen the row
    // instead of being cut.
    const StatsCase cases[] = {
        {stats_make(12, 500ms, 11, 2s),
         {"│ Prefill:    12 tokens @    24.0 t/s │", "│ Decode:     11 tokens @     5.0 t/s │",
          "│ Total:      23 tokens               │"}},
        {stats_make(3, 0ns, 1, 0ns),
         {"│ Prefill:     3 tokens @     0.0 t/s │", "│ Decode:      1 tokens @     0.0 t/s │",
          "│ Total:       4 tokens               │"}},
        {stats_make(123456, 1s, 0, 0ns),
         {"│ Prefill: 123456 tokens @ 123456.0 t/s │", "│ Decode:      0 tokens @     0.0 t/s │",
          "│ Total:   123456 tokens               │"}},
        {stats_make(0, 0ns, 0, 0ns), {}},
    };
    for (const auto& c : cases) {
        log::ScopedCapture cap;
        print_generation_stats(c.stats);
        auto got = lines(cap.sink());
        if (c.expected.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 7u);
        EXPECT_EQ(got[0], "┌─────────────────────────────────────┐");
        EXPECT_EQ(got[1], "│       Generation Statistics         │");
        EXPECT_EQ(got[2], "├─────────────────────────────────────┤");
        EXPECT_EQ(got[3], c.expected[0]);
        EXPECT_EQ(got[4], c.expected[1]);
        EXPECT_EQ(got[5], c.expected[2]);
        EXPECT_EQ(got[6], "└─────────────────────────────────────┘");
    }
    set_generation_stats_enabled(false);
}

TEST(GenerationStats, SwitchOffRecordsAndPrintsNothing) {
    set_generation_stats_enabled(false);
    // Starts from filled stats to show that start clears old values even when it records nothing,
    // not even its argument 10.
    GenerationStats s = stats_make(5, 1s, 5, 1s);
    s.start(10);
    EXPECT_EQ(s.prompt_tokens, 0u);
    EXPECT_FALSE(s.prefill_start.has_value());
    EXPECT_FALSE(s.first_token.has_value());
    s.end_prefill();
    s.record_generated();
    EXPECT_EQ(s.generated_tokens, 0u);
    log::ScopedCapture cap;
    // Needs filled stats, because empty ones print nothing even with the switch on.
    print_generation_stats(stats_make(5, 1s, 5, 1s));
    EXPECT_TRUE(cap.sink().records().empty());
}

TEST(GenerationStats, RecordingWithTheSwitchOn) {
    set_generation_stats_enabled(true);
    GenerationStats s;
    s.start(7);
    EXPECT_EQ(s.prompt_tokens, 7u);
    ASSERT_TRUE(s.prefill_start.has_value());
    s.end_prefill();
    EXPECT_FALSE(s.prefill_start.has_value());
    EXPECT_GE(s.prefill_time.count(), 0);
    s.record_generated();
    const auto first = *s.first_token;
    s.record_generated();
    EXPECT_EQ(s.generated_tokens, 2u);
    // The second token moves only last_token; first_token is set once.
    EXPECT_EQ(*s.first_token, first);
    EXPECT_GE(*s.last_token, first);
    set_generation_stats_enabled(false);
}

}  // namespace
}  // namespace vemrix
