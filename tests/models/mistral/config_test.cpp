/*
 * Reads Mistral configurations from JSON text and from GGUF metadata and checks the resulting
 * fields, defaults and error messages. Most JSON cases start from an object with only the required
 * keys, splice in a fragment and pass the text to MistralConfig::deserialize; others build their
 * own object or use the array form. The GGUF test writes a tiny file, opens it as ModelWeights and
 * passes it to the config loader, which supplies fixed values for keys the file lacks. Prefix
 * checks on messages use rfind(prefix, 0) == 0.
 */
#include "models/mistral/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// A file that cannot be opened gives an empty string here, so the failure shows up later, in the
// parse.
std::string mistral_config_test_text(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text must end exactly at the closing brace, because mistral_config_with inserts just before
// its last character.
constexpr const char* kMistralRequiredOnly = R"({"hidden_size": 4096, "num_hidden_layers": 32,
  "num_attention_heads": 32, "num_key_value_heads": 8, "intermediate_size": 14336,
  "vocab_size": 32768, "max_position_embeddings": 32768, "bos_token_id": 1, "eos_token_id": 2})";

// Adding "x": 1 turns the ending `"eos_token_id": 2}` into `"eos_token_id": 2, "x": 1}`. A key
// that is already present is not replaced but appears twice.
std::string mistral_config_with(const std::string& extra) {
    std::string t = kMistralRequiredOnly;
    t.insert(t.size() - 1, ", " + extra);
    return t;
}

TEST(MistralConfig, ReadsThePublishedConfig) {
    auto r = MistralConfig::deserialize(
        mistral_config_test_text("configs/decoders/mistral-7b-instruct-v0.3.json"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const MistralConfig& c = *r;
    EXPECT_EQ(c.hidden_size, 4096u);
    EXPECT_EQ(c.num_key_value_heads, 8u);
    EXPECT_EQ(c.vocab_size, 32768u);
    EXPECT_EQ(c.rope_theta, std::optional<float>(1000000.0f));
    EXPECT_FALSE(c.sliding_window.has_value());  // null
    EXPECT_EQ(c.bos_token_id, 1u);
    EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{2});
    EXPECT_EQ(c.config_model_type, "mistral");
    // Read through the base class, to check what code that only knows ModelConfig gets to see.
    const ModelConfig& mc = c;
    EXPECT_EQ(mc.model_type(), "mistral");
    // Derived from the sizes: 4096 / 32 heads = 128.
    EXPECT_EQ(mc.metadata().head_dim, 128u);
    EXPECT_EQ(mc.metadata().rope_theta, std::optional<float>(1000000.0f));
    // "tie_word_embeddings" is not a Mistral field: the head is always lm_head.
    EXPECT_EQ(c.layout().lm_head, "lm_head.weight");
    EXPECT_EQ(MistralConfig::deserialize(mistral_config_with("\"tie_word_embeddings\": true"))
                  ->layout()
                  .lm_head,
              "lm_head.weight");
}

TEST(MistralConfig, DefaultsAndTokenIds) {
    auto d = MistralConfig::deserialize(kMistralRequiredOnly);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->rms_norm_eps, 1e-5f);
    EXPECT_EQ(d->hidden_act, "silu");
    EXPECT_FALSE(d->rope_theta || d->rope_scaling || d->head_dim || d->sliding_window ||
                 d->pad_token_id);
    EXPECT_TRUE(d->architectures.empty());
    EXPECT_FALSE(d->attention_bias);
    EXPECT_TRUE(d->use_cache);
    // The field itself stays unset, as checked above; the default of 10000 is filled in only when
    // the metadata is built.
    EXPECT_EQ(d->metadata().rope_theta, std::optional<float>(10000.0f));

    // A repeated known key is an error even if its value is valid, while unknown keys are skipped
    // and may repeat, as "x" does. A null for an optional field counts as absent.
    struct Case {
        const char* extra;
        const char* error;  // message prefix; "" for success
    } cases[] = {
        {R"("sliding_window": 4096)", ""},
        {R"("eos_token_id": [])", "duplicate field `eos_token_id`"},
        {R"("torch_dtype": "bfloat16", "attention_dropout": 0.0, "x": 1, "x": 2)", ""},
        {R"("rope_theta": null)", ""},
    };
    for (const auto& c : cases) {
        auto r = MistralConfig::deserialize(mistral_config_with(c.extra));
        if (*c.error) {
            ASSERT_FALSE(r.ok()) << c.extra;
            EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
        } else {
            EXPECT_TRUE(r.ok()) << c.extra << ": " << r.error().to_string();
        }
    }
    EXPECT_EQ(MistralConfig::deserialize(mistral_config_with(R"("sliding_window": 4096)"))
                  ->sliding_window,
              std::optional<uint64_t>(4096));

    // Builds a whole object instead of extending the required one, which already holds both ids
    // and would fail on the duplicate. The arguments are raw JSON text, so numbers, lists and
    // wrong types can all be passed.
    auto ids = [](const char* bos, const char* eos) {
        return MistralConfig::deserialize(std::string(R"({"hidden_size": 64, "num_hidden_layers": 1,
            "num_attention_heads": 8, "num_key_value_heads": 8, "intermediate_size": 128,
            "vocab_size": 100, "max_position_embeddings": 64, "bos_token_id": )") +
                                          bos + ", \"eos_token_id\": " + eos + "}");
    };
    // An empty list is accepted for the end-of-sequence ids but not for the beginning-of-sequence
    // id, which needs a first element.
    EXPECT_TRUE(ids("1", "[]").ok());
    EXPECT_TRUE(ids("1", "[]")->eos_token_id.empty());
    EXPECT_EQ(ids("[1, 2]", "[2, 32000]")->bos_token_id, 1u);
    EXPECT_EQ(ids("[1, 2]", "[2, 32000]")->eos_token_id, (std::vector<uint32_t>{2, 32000}));
    // A bare integer is reduced modulo 2^32: -1 becomes 4294967295, and 4294967297, which is 2^32
    // + 1, becomes 1.
    EXPECT_EQ(ids("-1", "2")->bos_token_id, 4294967295u);
    EXPECT_EQ(ids("4294967297", "2")->bos_token_id, 1u);
    EXPECT_EQ(ids("[]", "2").error().to_string().rfind("empty at line ", 0), 0u);
    // Inside a list the range is enforced instead, so -5 is an error there although a bare -1
    // wraps. It is reported even though the first element alone would supply the id.
    EXPECT_EQ(ids("[1, -5]", "2")
                  .error()
                  .to_string()
                  .rfind("invalid value: integer `-5`, expected u32", 0),
              0u);
    // Other JSON types are refused without conversion, including a number in quotes and a
    // fraction.
    for (const char* bad : {"null", "\"1\"", "1.5", "true", "{}"})
        EXPECT_NE(ids(bad, "2").error().to_string().find(", expected u32/array at line"),
                  std::string::npos)
            << bad;
}

TEST(MistralConfig, PositionalForm) {
    // Values are matched by position, with null for the four unset optional fields. Fifteen of the
    // 20 fields are enough, as the trailing ones, use_cache among them, take their defaults.
    const std::string fifteen =
        "[64, 1, 8, 8, 128, 100, 64, 1e-5, \"silu\", null, null, null, null, 1, 2]";
    auto r = MistralConfig::deserialize(fifteen);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->use_cache);
    // Without the last value the end-of-sequence id is missing, and it has no default, so 14
    // elements are too few.
    auto short_one = MistralConfig::deserialize(
        "[64, 1, 8, 8, 128, 100, 64, 1e-5, \"silu\", null, null, null, null, 1]");
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error().to_string().rfind(
                  "invalid length 14, expected struct MistralConfig with 20 elements", 0),
              0u);
    auto bad = MistralConfig::deserialize("3");
    EXPECT_EQ(bad.error().to_string(),
              "invalid type: integer `3`, expected struct MistralConfig at line 1 column 1");
}

TEST(MistralConfigGguf, MetadataWithItsFixedValues) {
    tw::ScratchDir dir("mistral_gguf");
    using V = tw::GgufValue;
    tw::GgufWriter g;
    // The keys carry the "llama." prefix although the result is a Mistral config.
    g.set("llama.embedding_length", V::u32(64));
    g.set("llama.attention.head_count", V::u32(8));
    g.set("llama.block_count", V::u32(2));
    g.set("llama.attention.sliding_window", V::u32(4096));
    g.set("llama.rope.scaling.type", V::string("linear"));
    g.set("general.vocabulary_size", V::u32(32000));
    // A token tensor far smaller than the vocabulary: the expected vocab_size of 32000 comes from
    // the metadata key and not from this shape.
    g.add_f32("token_embd.weight", {2, 1}, std::vector<float>{0, 0});
    g.write(dir / "m.gguf");
    auto w = ModelWeights::open(dir / "m.gguf");
    ASSERT_TRUE(w.ok());
    auto r = load_mistral_config_closure(*w);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const MistralConfig& c = **r;
    EXPECT_EQ(c.config_model_type, "mistral");
    EXPECT_EQ(c.architectures, std::vector<std::string>{"MistralForCausalLM"});
    EXPECT_EQ(c.num_key_value_heads, 8u);
    // The file does not set this value, and 14336 is not derived from its width of 64; the same
    // holds for the position limit and rope_theta below.
    EXPECT_EQ(c.intermediate_size, 14336u);
    EXPECT_EQ(c.vocab_size, 32000u);
    EXPECT_EQ(c.max_position_embeddings, 32768u);
    EXPECT_EQ(c.rope_theta, std::optional<float>(1000000.0f));
    EXPECT_EQ(c.sliding_window, std::optional<uint64_t>(4096));
    EXPECT_EQ(c.bos_token_id, 1u);
    EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{2});
    ASSERT_TRUE(c.rope_scaling.has_value());
    // The file names only the scaling type; the original position limit is filled in.
    EXPECT_EQ(c.rope_scaling->original_max_position_embeddings, 32768u);

    // A width without a head count cannot give a config, so this missing key is an error and gets
    // no fixed value.
    tw::GgufWriter h;
    h.set("llama.embedding_length", V::u32(64));
    h.add_f32("token_embd.weight", {2, 1}, std::vector<float>{0, 0});
    h.write(dir / "h.gguf");
    EXPECT_EQ(load_mistral_config_closure(*ModelWeights::open(dir / "h.gguf")).error().to_string(),
              "Missing head_count");
}

}  // namespace
}  // namespace vemrix
