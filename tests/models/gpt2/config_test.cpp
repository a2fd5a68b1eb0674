/*
 * Checks how GPT-2 settings are read from JSON text and turned into a metadata record and a layout
 * of tensor names. The text is a published config on disk, a minimal literal with one more key
 * spliced in, or a small hand-written object or array. Gpt2Config::deserialize gives a result that
 * holds a config or an error, so the tests look at ok() before they read either. A parsed config
 * goes on to gpt2_metadata, while the layout test fills its record by hand.
 */
#include "models/gpt2/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vemrix {
namespace {

// Binary mode hands the bytes to the parser unaltered. A file that can't be opened yields an empty
// string, so a wrong path shows up at the caller's ok() check.
std::string gpt2_config_test_text(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr const char* kGpt2Minimal = R"({"vocab_size": 50257, "n_ctx": 1024, "n_embd": 768,
  "n_layer": 12, "n_head": 12, "layer_norm_epsilon": 1e-05})";

std::string gpt2_config_with(const std::string& extra) {
    std::string t = kGpt2Minimal;
    t.insert(t.size() - 1, ", " + extra);
    return t;
}

TEST(Gpt2Config, ReadsThePublishedConfig) {
    auto r = Gpt2Config::deserialize(gpt2_config_test_text("configs/decoders/gpt2.json"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, (Gpt2Config{50257, 1024, 768, 12, 12, 1e-5f, "gelu_new", "gpt2"}));
    const ModelMetadata m = gpt2_metadata(*r);
    EXPECT_EQ(m.hidden_size, 768u);
    EXPECT_EQ(m.num_layers, 12u);
    EXPECT_EQ(m.num_attention_heads, 12u);
    // The config has no count of its own for key/value heads, so this equals num_attention_heads.
    // The head width below is derived too: 768 / 12 = 64.
    EXPECT_EQ(m.num_kv_heads, 12u);
    EXPECT_EQ(m.head_dim, 64u);
    EXPECT_EQ(m.vocab_size, 50257u);
    EXPECT_EQ(m.max_position_embeddings, 1024u);
    EXPECT_EQ(m.norm_eps, 1e-5f);
    EXPECT_EQ(m.activation, Activation::GeluNew);
    EXPECT_TRUE(m.is_prenorm);
    EXPECT_FALSE(m.use_rms_norm || m.rope_theta || m.rope_scaling || m.problem_type);
    EXPECT_EQ(m.intermediate_size, 0u);
}

// Keys are matched exactly: `n_positions` does not stand in for `n_ctx`, nor `N_EMBD` for
// `n_embd`. In the array form values go by position. Six of them leave index 6, the activation,
// unfilled, hence `invalid length 6`; seven with a null there pass, and model_type takes its
// default.
TEST(Gpt2Config, FieldsAndMessages) {
    struct Case {
        std::string text;
        std::string error;  // message prefix; "" for success
    } cases[] = {
        {R"({"vocab_size": 1, "n_positions": 1024, "n_embd": 8, "n_layer": 1, "n_head": 1, "layer_norm_epsilon": 1})",
         "missing field `n_ctx`"},
        {R"({"n_ctx": 1, "n_embd": 8, "n_layer": 1, "layer_norm_epsilon": 1})",
         "missing field `vocab_size`"},
        {R"({"vocab_size": 1, "n_ctx": 1, "N_EMBD": 8, "n_layer": 1, "n_head": 1, "layer_norm_epsilon": 1})",
         "missing field `n_embd`"},
        {gpt2_config_with(R"("n_embd": 768)"), "duplicate field `n_embd` at line 2 column 68"},
        {gpt2_config_with(R"("model_type": null)"), "invalid type: null, expected a string"},
        {std::string(kGpt2Minimal)
             .replace(std::string(kGpt2Minimal).find("\"n_head\": 12"), 12, "\"n_head\": 12.0"),
         "invalid type: floating point `12.0`, expected usize"},
        {std::string(kGpt2Minimal) + "\n{}", "trailing characters at line 3 column 1"},
        {"[1, 2, 8, 1, 1, 1e-5]", "invalid length 6, expected struct Gpt2Config with 8 elements"},
        {"null", "invalid type: null, expected struct Gpt2Config"},
        {R"({"vocab_size": 1, "n_ctx": 1, "n_embd": 8, "n_layer": 1, "n_head": 0, "layer_norm_epsilon": 1})",
         "n_head must not be zero"},
        {R"({"vocab_size": 1, "n_ctx": 1, "n_embd": 8, "n_layer": 1, "n_head": 3, "layer_norm_epsilon": 1})",
         "n_embd 8 is not a multiple of n_head 3"},
        {std::string(kGpt2Minimal) + "\n ", ""},
        {"[1, 2, 8, 1, 1, 1, null]", ""},
    };
    for (const auto& c : cases) {
        auto r = Gpt2Config::deserialize(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        // rfind with start 0 can match at index 0 alone, so this asks for a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
    auto one = Gpt2Config::deserialize(
        R"({"vocab_size": 1, "n_ctx": 1, "n_embd": 8, "n_layer": 1, "n_head": 1, "layer_norm_epsilon": 1})");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->layer_norm_epsilon, 1.0f);
    EXPECT_EQ(one->model_type, "gpt2");
    EXPECT_FALSE(one->activation_function.has_value());
}

// A name that isn't known, such as `swiglu`, falls back to GeluNew instead of failing, and plain
// `gelu` maps there too.
TEST(Gpt2Config, ActivationNames) {
    struct Case {
        const char* value;
        Activation want;
    } cases[] = {
        {"null", Activation::GeluNew},         {"\"gelu_new\"", Activation::GeluNew},
        {"\"GELU_NEW\"", Activation::GeluNew}, {"\"gelu\"", Activation::GeluNew},
        {"\"relu\"", Activation::Relu},        {"\"swish\"", Activation::Silu},
        {"\"tanh\"", Activation::Tanh},        {"\"swiglu\"", Activation::GeluNew},
    };
    for (const auto& c : cases) {
        auto r = Gpt2Config::deserialize(
            gpt2_config_with(std::string("\"activation_function\": ") + c.value));
        ASSERT_TRUE(r.ok()) << c.value;
        EXPECT_EQ(gpt2_metadata(*r).activation, c.want) << c.value;
    }
}

TEST(Gpt2Config, LayoutPrefixFollowsModelType) {
    Gpt2Config c{50257, 1024, 768, 12, 12, 1e-5f, std::nullopt, "gpt2"};
    const ModelLayout plain = gpt2_model_layout(c);
    EXPECT_EQ(plain.token_embedding, "wte.weight");
    EXPECT_EQ(plain.lm_head, "wte.weight");
    ASSERT_TRUE(plain.decoder.has_value());
    EXPECT_EQ(plain.decoder->position_embedding, std::optional<std::string>("wpe.weight"));
    EXPECT_EQ(plain.decoder->final_norm_bias, std::optional<std::string>("ln_f.bias"));
    EXPECT_EQ(plain.decoder->self_attn.q_weight, "h.{}.attn.c_attn.weight");
    EXPECT_EQ(plain.decoder->self_attn.q_bias, std::optional<std::string>("h.{}.attn.c_attn.bias"));
    // The fused query/key/value tensor is named once, in the query slot; the empty key name says
    // that there is no separate one.
    EXPECT_EQ(plain.decoder->self_attn.k_weight, "");
    EXPECT_FALSE(plain.decoder->self_attn.k_bias.has_value());
    EXPECT_EQ(plain.decoder->self_attn.norm_bias, std::optional<std::string>("h.{}.ln_1.bias"));
    EXPECT_EQ(plain.decoder->ffn.up_weight, "h.{}.mlp.c_fc.weight");
    EXPECT_EQ(plain.decoder->ffn.down_bias, std::optional<std::string>("h.{}.mlp.c_proj.bias"));
    EXPECT_FALSE(plain.decoder->ffn.gate_weight || plain.decoder->cross_attn || plain.encoder);
    c.model_type = "distilgpt2";
    const ModelLayout distil = gpt2_model_layout(c);
    EXPECT_EQ(distil.token_embedding, "transformer.wte.weight");
    EXPECT_EQ(distil.decoder->self_attn.q_weight, "transformer.h.{}.attn.c_attn.weight");
    EXPECT_EQ(distil.decoder->ffn.norm_weight, "transformer.h.{}.ln_2.weight");
    c.model_type = "DISTILGPT2";
    // The comparison with `distilgpt2` is case-sensitive, so this spelling gets the names without
    // a prefix.
    EXPECT_EQ(gpt2_model_layout(c).token_embedding, "wte.weight");
}

}  // namespace
}  // namespace vemrix
