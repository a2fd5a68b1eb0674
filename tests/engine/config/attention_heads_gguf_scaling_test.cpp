/*
 * Checks two steps of reading a model's settings. The first turns head counts into a head
 * dimension or an error that quotes the offending numbers. The second reads rope scaling from GGUF
 * metadata; for that, each case writes a small file to a scratch directory, opens it and compares
 * the result with the defaults that fill in absent keys.
 */
#include <gtest/gtest.h>

#include "engine/config/attention_heads.h"
#include "engine/config/rope_scaling_config.h"
#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

TEST(AttentionHeads, ZeroOrMismatchedCountsAreLoadErrors) {
    // Without a head_dim the dimension is hidden / heads, so 896 / 14 gives 64. A given one wins:
    // 3072 / 24 would be 128, but 96 is kept. A hidden size of 0 divides evenly by 16 and is
    // caught only by the check on the resulting dimension, which also refuses a given 0.
    struct Case {
        size_t hidden, heads, kv;
        std::optional<size_t> head_dim;
        const char* error;  // "" when valid
        size_t want_dim;
    } cases[] = {
        {896, 14, 2, std::nullopt, "", 64},
        {4096, 32, 8, 128, "", 128},
        {3072, 24, 24, 96, "", 96},
        {896, 0, 2, std::nullopt, "num_attention_heads must not be zero", 0},
        {896, 14, 0, std::nullopt, "num_key_value_heads must not be zero", 0},
        {896, 14, 4, std::nullopt,
         "num_attention_heads 14 is not a multiple of num_key_value_heads 4", 0},
        {900, 14, 2, std::nullopt, "hidden_size 900 is not a multiple of num_attention_heads 14",
         0},
        {8, 16, 16, std::nullopt, "hidden_size 8 is not a multiple of num_attention_heads 16", 0},
        {0, 16, 16, std::nullopt, "head dimension must not be zero", 0},
        {896, 14, 2, 0, "head dimension must not be zero", 0},
    };
    for (const auto& c : cases) {
        auto r = check_attention_heads(c.hidden, c.heads, c.kv, c.head_dim);
        if (*c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(r->head_dim, c.want_dim);
        }
    }
}

TEST(RopeScalingFromGguf, TypeKeyDecidesPresence) {
    tw::ScratchDir dir("gguf_rope");
    // Each case needs its own file name, as all of them share the directory. value() throws if the
    // file does not open, which ends the test there.
    auto open = [&](tw::GgufWriter& g, const char* name) {
        g.add_f32("t", {2}, std::vector<float>{1, 2});
        g.write(dir / name);
        return ModelWeights::open(dir / name).value();
    };
    {
        tw::GgufWriter g;
        g.set("general.architecture", tw::GgufValue::string("llama"));
        g.set("llama.rope.scaling.factor", tw::GgufValue::f32(8.0f));
        const ModelWeights w = open(g, "none.gguf");
        // A factor without the type key does not count as scaling.
        EXPECT_FALSE(rope_scaling_from_gguf(w.loader(), "llama", 8192, false).has_value());
    }
    {
        tw::GgufWriter g;
        g.set("llama.rope.scaling.type", tw::GgufValue::string("llama3"));
        const ModelWeights w = open(g, "type_only.gguf");
        // With the type alone, the three factors become 1.0 and the original context length is the
        // 8192 passed in.
        const auto c = rope_scaling_from_gguf(w.loader(), "llama", 8192, false);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->rope_type, "llama3");
        EXPECT_EQ(c->factor, 1.0f);
        EXPECT_EQ(c->low_freq_factor, 1.0f);
        EXPECT_EQ(c->high_freq_factor, 1.0f);
        EXPECT_EQ(c->original_max_position_embeddings, 8192u);
        EXPECT_FALSE(c->long_factor || c->short_factor);
    }
    {
        tw::GgufWriter g;
        g.set("qwen2.rope.scaling.type", tw::GgufValue::string("yarn"));
        g.set("qwen2.rope.scaling.factor", tw::GgufValue::f32(4.0f));
        g.set("llama.rope.scaling.low_freq_factor", tw::GgufValue::f32(2.0f));
        g.set("llama.rope.scaling.orig_ctx_len", tw::GgufValue::u32(4096));
        const ModelWeights w = open(g, "fallback.gguf");
        // With the last argument true, keys missing under "qwen2" are looked up under "llama":
        // factor 4.0 is the model's own, while 2.0 and 4096 are borrowed. With false, the same
        // file gives 1.0 and the 32768 passed in.
        const auto with = rope_scaling_from_gguf(w.loader(), "qwen2", 32768, true);
        ASSERT_TRUE(with.has_value());
        EXPECT_EQ(with->factor, 4.0f);
        EXPECT_EQ(with->low_freq_factor, 2.0f);
        EXPECT_EQ(with->original_max_position_embeddings, 4096u);
        const auto without = rope_scaling_from_gguf(w.loader(), "qwen2", 32768, false);
        ASSERT_TRUE(without.has_value());
        EXPECT_EQ(without->low_freq_factor, 1.0f);
        EXPECT_EQ(without->original_max_position_embeddings, 32768u);
    }
}

}  // namespace
}  // namespace vemrix
