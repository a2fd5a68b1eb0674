/*
 * Checks how generation settings are layered: a base configuration, then the generator's
 * overrides, then those of the single call, with the later layer winning field by field. An
 * override left unset lets the layer below show through, so zero and false count as real choices.
 * The decoding strategy is settled from the merged fields, and sampling fields have no effect when
 * the result is greedy. The C entry values are tested separately, as they mark "unset" by negative
 * or NaN numbers. The last test covers clearing a conversation.
 */
#include "api/generator/generation_overrides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/chat_templates/templates.h"

namespace vemrix {
namespace {

// A base with many fields filled in, so a test can tell a value that passed through from one that
// an override replaced.
GenerationConfig overrides_sampling_base() {
    GenerationConfig c;
    // The first value is top_k, the second top_p and the last the temperature, so this base sets
    // top_p 0.95 and temperature 0.6.
    c.strategy = Sample{std::nullopt, 0.95f, std::nullopt, 0.6f};
    c.max_new_tokens = 100;
    c.max_length = 4096;
    c.repetition_penalty = 1.1f;
    c.no_repeat_ngram_size = 3;
    c.add_bos = true;
    c.seed = 7;
    return c;
}

// Each case gives a base strategy and two override layers and compares the whole resulting
// strategy, so a field that changes by accident fails too.
TEST(ResolveGenerationConfig, StrategyChoice) {
    struct Case {
        const char* name;
        DecodingStrategy base;
        GenerationOverrides generator;
        GenerationOverrides call;
        DecodingStrategy want;
    };
    GenerationOverrides t09;
    t09.temperature = 0.9f;
    GenerationOverrides sample_on;
    sample_on.do_sample = true;
    GenerationOverrides sample_off;
    sample_off.do_sample = false;
    // Sets do_sample as well, to show that more than one beam takes precedence over sampling.
    GenerationOverrides beams3;
    beams3.num_beams = 3;
    beams3.do_sample = true;
    GenerationOverrides beams1;
    beams1.num_beams = 1;
    GenerationOverrides top_k0;
    top_k0.top_k = 0;
    GenerationOverrides sample_top_p;
    sample_top_p.do_sample = true;
    sample_top_p.top_p = 0.5f;
    // In the second case the base is greedy, so 50, 0.9 and 0.1 come from the sampling defaults
    // and only the last 0.9 is the generator's temperature. With a base of six beams and an
    // override of 3, the beam count changes and the 2.0 stays.
    const Case cases[] = {
        {"greedy base ignores the chat temperature", Greedy{}, t09, {}, Greedy{}},
        {"do_sample on a greedy base: defaults, then the chat temperature", Greedy{}, t09,
         sample_on, Sample{50, 0.9f, 0.1f, 0.9f}},
        {"call's do_sample false wins over the generator's true", Sample{}, sample_on, sample_off,
         Greedy{}},
        {"beam search first, whatever do_sample says",
         Greedy{},
         {},
         beams3,
         BeamSearch{3, 1.0f, 1}},
        {"a base beam search keeps its settings",
         BeamSearch{6, 2.0f, 1},
         beams3,
         {},
         BeamSearch{3, 2.0f, 1}},
        {"one beam does not choose beam search", Greedy{}, {}, beams1, Greedy{}},
        {"top_k 0 on a sampling base becomes present",
         Sample{std::nullopt, std::nullopt, std::nullopt, 1.0f},
         {},
         top_k0,
         Sample{0, std::nullopt, std::nullopt, 1.0f}},
        {"do_sample on a sampling base keeps it",
         Sample{5, 0.8f, std::nullopt, 0.2f},
         {},
         sample_top_p,
         Sample{5, 0.5f, std::nullopt, 0.2f}},
        {"field by field: call top_p with the generator temperature", Sample{}, t09, sample_top_p,
         Sample{std::nullopt, 0.5f, std::nullopt, 0.9f}},
    };
    for (const Case& c : cases) {
        GenerationConfig base;
        base.strategy = c.base;
        const GenerationConfig got = resolve_generation_config(base, c.generator, c.call);
        EXPECT_EQ(got.strategy, c.want) << c.name;
    }
}

// Limits and penalties are merged apart from the strategy. Here max_new_tokens goes from 100 in
// the base to 512 in the generator and ends at the call's 0.
TEST(ResolveGenerationConfig, LimitsApplyUnderEveryStrategyAndTheRestPassesThrough) {
    const GenerationConfig base = overrides_sampling_base();
    GenerationOverrides generator;
    generator.max_new_tokens = 512;
    generator.repetition_penalty = 1.3f;
    GenerationOverrides call;
    call.do_sample = false;
    // Zero must replace the 512 below it; treating it as unset would let the generator's value
    // through.
    call.max_new_tokens = 0;
    call.max_length = 64;
    call.no_repeat_ngram_size = 0;
    call.temperature = 2.0f;  // ignored under greedy
    const GenerationConfig got = resolve_generation_config(base, generator, call);
    EXPECT_EQ(got.strategy, DecodingStrategy(Greedy{}));
    EXPECT_EQ(got.max_new_tokens, std::optional<size_t>(0));
    EXPECT_EQ(got.max_length, 64u);
    EXPECT_EQ(got.no_repeat_ngram_size, 0u);
    // The call says nothing about the penalty, so the generator's 1.3 wins over the base's 1.1.
    EXPECT_FLOAT_EQ(got.repetition_penalty, 1.3f);
    EXPECT_TRUE(got.add_bos);
    EXPECT_EQ(got.seed, std::optional<uint64_t>(7));

    // Nothing set: the base unchanged.
    const GenerationConfig same = resolve_generation_config(base, {}, {});
    EXPECT_EQ(same.strategy, base.strategy);
    EXPECT_EQ(same.max_new_tokens, base.max_new_tokens);
    EXPECT_FLOAT_EQ(same.repetition_penalty, base.repetition_penalty);
}

// Overrides replace values and never add to or scale them, so a result can serve as the base for
// the same layer again.
TEST(ResolveGenerationConfig, ApplyingTheGeneratorLayerTwiceEqualsOnce) {
    GenerationOverrides generator;
    generator.temperature = 0.3f;
    generator.max_new_tokens = 2048;
    generator.do_sample = true;
    // From Greedy, the first pass switches to sampling and fills in defaults. The second pass
    // starts from sampling and must keep what it finds.
    for (DecodingStrategy s : {DecodingStrategy(Greedy{}), DecodingStrategy(Sample{}),
                               DecodingStrategy(BeamSearch{2, 1.0f, 1})}) {
        GenerationConfig base = overrides_sampling_base();
        base.strategy = s;
        const GenerationConfig once = resolve_generation_config(base, generator, {});
        const GenerationConfig twice = resolve_generation_config(once, generator, {});
        EXPECT_EQ(once.strategy, twice.strategy);
        EXPECT_EQ(once.max_new_tokens, twice.max_new_tokens);
    }
}

// A do_sample of 0 means false, 1 means true, and the 2 used here counts as unset.
TEST(GenerationOverridesFromC, NegativeAndNaNAreUnsetZeroIsSet) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const GenerationOverrides unset =
        generation_overrides_from_c(-1.0f, -1, nan, -0.5f, -1.0f, -7, 2);
    EXPECT_FALSE(unset.temperature || unset.top_k || unset.top_p || unset.min_p ||
                 unset.repetition_penalty || unset.max_new_tokens || unset.do_sample);
    const GenerationOverrides zero = generation_overrides_from_c(-0.0f, 0, 0.0f, 0.0f, 0.0f, 0, 0);
    ASSERT_TRUE(zero.temperature.has_value());
    // Negative zero equals zero in a comparison, so only the sign bit shows that it was
    // normalised.
    EXPECT_FALSE(std::signbit(*zero.temperature));
    EXPECT_EQ(zero.top_k, std::optional<size_t>(0));
    EXPECT_EQ(zero.max_new_tokens, std::optional<size_t>(0));
    EXPECT_EQ(zero.do_sample, std::optional<bool>(false));
    const GenerationOverrides set = generation_overrides_from_c(0.5f, 40, 0.9f, 0.05f, 1.2f, 64, 1);
    EXPECT_EQ(set.temperature, std::optional<float>(0.5f));
    EXPECT_EQ(set.top_k, std::optional<size_t>(40));
    EXPECT_EQ(set.do_sample, std::optional<bool>(true));
    // The C function has no parameters for these four, so they stay unset.
    EXPECT_FALSE(set.num_beams || set.no_repeat_ngram_size || set.length_penalty || set.max_length);
}

TEST(ConversationClear, RemovesAllOrKeepsSystemMessagesInOrder) {
    Conversation c{
        {{"s1", Role::System}, {"u", Role::User}, {"a", Role::Assistant}, {"s2", Role::System}}};
    // The copy lets both forms of clear() start from the same four messages.
    Conversation keep = c;
    keep.clear(true);
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep.messages[0].content, "s1");
    EXPECT_EQ(keep.messages[1].content, "s2");
    c.clear(false);
    EXPECT_EQ(c.size(), 0u);
    c.clear(true);  // empty: nothing happens
    EXPECT_EQ(c.size(), 0u);
    Conversation w = Conversation::with_system("P");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w.messages[0].role, Role::System);
}

}  // namespace
}  // namespace vemrix
