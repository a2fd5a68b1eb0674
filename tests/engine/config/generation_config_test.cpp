/*
 * Checks the loop modes' numbers and names, the greedy default, and that a stream item holds
 * either a token or an error.
 */
#include "engine/config/generation_config.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

TEST(GenerationConfig, LoopModesAndStrategies) {
    EXPECT_EQ(to_number(GenerationLoop::Pipelined), 0u);
    EXPECT_EQ(to_number(GenerationLoop::Legacy), 1u);
    EXPECT_EQ(to_string(GenerationLoop::Pipelined), "Pipelined");
    EXPECT_EQ(to_string(GenerationLoop::Legacy), "Legacy");
    GenerationConfig c;
    EXPECT_TRUE(std::holds_alternative<Greedy>(c.strategy));
    // Replaces the Greedy alternative. The copy must hold a Sample too, or std::get below would
    // throw std::bad_variant_access.
    c.strategy = Sample{40, 0.9f, std::nullopt, 0.7f};
    GenerationConfig copy = c;
    EXPECT_EQ(std::get<Sample>(copy.strategy), (Sample{40, 0.9f, std::nullopt, 0.7f}));
    TokenStreamItem item = GeneratedToken{"hi", 5, TokenKind::Prompt};
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->kind, TokenKind::Prompt);
    TokenStreamItem failure = Error("Beam search is not supported in this generator.");
    EXPECT_FALSE(failure.ok());
}

}  // namespace
}  // namespace vemrix
