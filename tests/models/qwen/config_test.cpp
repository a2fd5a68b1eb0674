/*
 * Checks how a Qwen2 configuration comes out of its two sources: the text of a config.json, and
 * the metadata and token table of a GGUF file. The JSON tests pass text straight to
 * QwenConfig::deserialize; the GGUF tests first write a tiny file into a scratch directory, open
 * it as ModelWeights and hand that to load_qwen_config_closure. Both routes return a result that
 * may hold an error, so every test asserts ok() before it dereferences. The two routes differ in
 * their defaults, for example for tied embeddings and the original context length, so an
 * expectation from one cannot be carried over to the other.
 */
#include "models/qwen/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// The stream is not checked: a file that cannot be opened gives an empty string, so a wrong path
// shows up as a failed parse in the caller.
std::string qwen_config_test_text(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(QwenConfig, ReadsThePublishedConfig) {
    auto r = QwenConfig::deserialize(
        qwen_config_test_text("configs/decoders/qwen2.5-0.5b-instruct.json"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const QwenConfig& c = *r;
    EXPECT_EQ(c.hidden_size, 896u);
    EXPECT_EQ(c.num_hidden_layers, 24u);
    EXPECT_EQ(c.num_attention_heads, 14u);
    EXPECT_EQ(c.num_key_value_heads, 2u);
    EXPECT_EQ(c.intermediate_size, 4864u);
    EXPECT_EQ(c.vocab_size, 151936u);
    EXPECT_EQ(c.max_position_embeddings, 32768u);
    EXPECT_EQ(c.bos_token_id, 151643u);
    // One id only: the JSON route does not add 151643, while the GGUF route does for the same end
    // id.
    EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{151645});
    EXPECT_EQ(c.rms_norm_eps, 1e-6f);
    EXPECT_EQ(c.rope_theta, 1000000.0f);
    EXPECT_TRUE(c.tie_word_embeddings);
    EXPECT_TRUE(c.attention_bias);  // the Qwen2 default: the file does not say
    EXPECT_FALSE(c.rope_scaling.has_value());

    const ModelConfig& mc = c;
    EXPECT_EQ(mc.model_type(), "qwen2");
    // Compares addresses: the cast must give back this very object, not a copy of it.
    EXPECT_EQ(mc.as<QwenConfig>(), &c);
    const ModelMetadata m = mc.metadata();
    // Derived, not read: 896 hidden / 14 heads = 64.
    EXPECT_EQ(m.head_dim, 64u);
    EXPECT_EQ(m.num_kv_heads, 2u);
    EXPECT_EQ(m.activation, Activation::Silu);
    EXPECT_EQ(m.rope_theta, std::optional<float>(1000000.0f));
    // The base-class accessor gives 0 although the field holds 4864, so the two are not
    // interchangeable.
    EXPECT_EQ(mc.intermediate_size(), 0u);

    const ModelLayout l = c.layout();
    // With tied embeddings the output head names the embedding table itself; the untied case in
    // the next test expects lm_head.weight.
    EXPECT_EQ(l.lm_head, "model.embed_tokens.weight");
    EXPECT_EQ(l.decoder->self_attn.q_bias,
              std::optional<std::string>("model.layers.{}.self_attn.q_proj.bias"));
    EXPECT_EQ(l.decoder->self_attn.k_bias,
              std::optional<std::string>("model.layers.{}.self_attn.k_proj.bias"));
    EXPECT_EQ(l.decoder->self_attn.v_bias,
              std::optional<std::string>("model.layers.{}.self_attn.v_proj.bias"));
    // attention_bias gives biases to the query, key and value projections only, even when it is
    // true.
    EXPECT_FALSE(l.decoder->self_attn.o_bias.has_value());
}

TEST(QwenConfig, DefaultsAndMessages) {
    // Leaves out every key that has a default, so the values below come from the parser and not
    // from the text.
    const char* required =
        R"({"hidden_size": 896, "num_hidden_layers": 2, "num_attention_heads": 14,
        "num_key_value_heads": 2, "intermediate_size": 4864, "vocab_size": 1000,
        "max_position_embeddings": 128, "bos_token_id": 1, "eos_token_id": 2})";
    auto r = QwenConfig::deserialize(required);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->rms_norm_eps, 1e-6f);
    EXPECT_EQ(r->rope_theta, 1000000.0f);
    EXPECT_FALSE(r->tie_word_embeddings);
    EXPECT_TRUE(r->attention_bias);
    EXPECT_EQ(r->hidden_act, "silu");
    EXPECT_EQ(r->layout().lm_head, "lm_head.weight");

    auto s = QwenConfig::deserialize("\"qwen\"");
    ASSERT_FALSE(s.ok());
    // Column 6 is the end of the text: the quoted word is six characters long, quotes included.
    EXPECT_EQ(s.error().to_string(),
              "invalid type: string \"qwen\", expected struct QwenConfig at line 1 column 6");
    auto a = QwenConfig::deserialize("[896, 2, 14, 2, 4864, 1000, 128, 1e-6, \"silu\", 1e6]");
    ASSERT_FALSE(a.ok());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // location after it open. The 22 is part of the text and must follow the element count the
    // parser expects.
    EXPECT_EQ(a.error().to_string().rfind(
                  "invalid length 10, expected struct QwenConfig with 22 elements", 0),
              0u);
    // A top-level "original_max_position_embeddings" is not the section's.
    auto top = QwenConfig::deserialize(std::string(required).insert(
        1, R"("original_max_position_embeddings": 4096, "rope_scaling": {"type": "yarn"}, )"));
    // Inserting at index 1 lands just after the opening brace, and the trailing comma keeps the
    // object valid.
    ASSERT_TRUE(top.ok()) << top.error().to_string();
    // The section gives only a type, so its own length stays 0; a 4096 here would mean the outer
    // key had leaked in.
    EXPECT_EQ(top->rope_scaling->original_max_position_embeddings, 0u);
}

// Gives each test a real file to open. Callers use a new name for each file in a directory, since
// an earlier ModelWeights can still be alive when the next file is written.
ModelWeights qwen_config_test_gguf(const tw::ScratchDir& dir, const std::string& name,
                                   const std::vector<std::pair<std::string, tw::GgufValue>>& md,
                                   uint64_t vocab) {
    tw::GgufWriter g;
    for (const auto& [k, v] : md) g.set(k, v);
    // The row count is what matters: it is the vocabulary size when the metadata gives none. The
    // width of 2 need not match the embedding length, which keeps the file small.
    g.add_f32("token_embd.weight", {vocab, 2}, std::vector<float>(vocab * 2, 0.25f));
    g.write(dir / name);
    return ModelWeights::open(dir / name).value();
}

TEST(QwenConfigGguf, AQwenFileGivesItsOwnVocabularyAndIds) {
    tw::ScratchDir dir("qwen_gguf");
    using V = tw::GgufValue;
    // Order matters: the second block cuts this list to its first five entries to drop the three
    // token ids, so new keys must not be put before them without changing that count.
    const std::vector<std::pair<std::string, V>> base = {
        {"general.architecture", V::string("qwen2")},
        {"qwen2.embedding_length", V::u32(896)},
        {"qwen2.attention.head_count", V::u32(14)},
        {"qwen2.block_count", V::u32(2)},
        {"qwen2.rope.scaling.type", V::string("yarn")},
        {"tokenizer.ggml.bos_token_id", V::u32(700)},
        {"tokenizer.ggml.eos_token_id", V::u32(701)},
        {"tokenizer.ggml.padding_token_id", V::u32(702)},
    };
    {
        // 800 rows leave room for the ids 700 to 702, which have to lie inside the vocabulary.
        const auto w = qwen_config_test_gguf(dir, "own.gguf", base, 800);
        auto r = load_qwen_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const QwenConfig& c = **r;
        EXPECT_EQ(c.vocab_size, 800u);  // the token table's rows, not a Llama or Qwen constant
        EXPECT_EQ(c.bos_token_id, 700u);
        EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{701});
        EXPECT_EQ(c.pad_token_id, std::optional<uint32_t>(702));
        EXPECT_EQ(c.num_key_value_heads, 14u);  // the head count, not heads / 4
        // No feed-forward length is given, so it falls back to four times the hidden size, 3584.
        EXPECT_EQ(c.intermediate_size, 4u * 896);
        EXPECT_EQ(c.max_position_embeddings, 32768u);
        EXPECT_EQ(c.rms_norm_eps, 1e-6f);
        EXPECT_EQ(c.rope_theta, 1000000.0f);
        EXPECT_TRUE(c.tie_word_embeddings);
        EXPECT_TRUE(c.attention_bias);
        EXPECT_EQ(c.config_model_type, "qwen2");
        EXPECT_EQ(c.architectures, std::vector<std::string>{"Qwen2ForCausalLM"});
        ASSERT_TRUE(c.rope_scaling.has_value());
        EXPECT_EQ(c.rope_scaling->rope_type, "yarn");
        // Only the scaling type is in the file: the factors fall back to 1, and the original
        // length to the same 32768 as the context length.
        EXPECT_EQ(c.rope_scaling->factor, 1.0f);
        EXPECT_EQ(c.rope_scaling->low_freq_factor, 1.0f);
        EXPECT_EQ(c.rope_scaling->high_freq_factor, 1.0f);
        EXPECT_EQ(c.rope_scaling->original_max_position_embeddings, 32768u);
        EXPECT_EQ(c.metadata().head_dim, 64u);
    }
    {
        // "general.vocabulary_size" is the file's statement; without token ids the
        // fixed Qwen2 ids must fit it.
        auto md = base;
        md.resize(5);
        md.push_back({"general.vocabulary_size", V::u32(151936)});
        // The table has just 10 rows, so a size of 151936 can only come from the metadata key.
        const auto w = qwen_config_test_gguf(dir, "fixed.gguf", md, 10);
        auto r = load_qwen_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ((*r)->vocab_size, 151936u);
        EXPECT_EQ((*r)->bos_token_id, 151643u);
        EXPECT_EQ((*r)->eos_token_id, (std::vector<uint32_t>{151643, 151645}));
        EXPECT_EQ((*r)->pad_token_id, std::optional<uint32_t>(151643));
        // The last entry is the vocabulary size pushed above; replacing it leaves the rest of the
        // metadata the same.
        md.back() = {"general.vocabulary_size", V::u32(32000)};
        const auto small = qwen_config_test_gguf(dir, "small.gguf", md, 10);
        auto bad = load_qwen_config_closure(small);
        ASSERT_FALSE(bad.ok());
        // Both fixed ids lie beyond 32000; the error names the beginning id.
        EXPECT_EQ(bad.error().to_string(),
                  "bos_token_id 151643 is outside the vocabulary of 32000 tokens");
    }
    {
        // No architecture: "qwen2." keys, then "llama." ones; model_type stays "qwen2".
        const auto w = qwen_config_test_gguf(dir, "noarch.gguf",
                                             {{"llama.embedding_length", V::u32(64)},
                                              {"qwen2.attention.head_count", V::u32(4)},
                                              {"llama.attention.head_count", V::u32(8)},
                                              {"llama.block_count", V::u32(3)},
                                              {"llama.rope.scaling.type", V::string("linear")},
                                              {"llama.feed_forward_activation", V::string("gelu")},
                                              {"tokenizer.ggml.bos_token_id", V::u32(1)},
                                              {"tokenizer.ggml.eos_token_id", V::u32(2)},
                                              {"tokenizer.ggml.padding_token_id", V::u32(0)}},
                                             16);
        auto r = load_qwen_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ((*r)->config_model_type, "qwen2");
        // Found only under the "llama." prefix, so this number comes from the fallback.
        EXPECT_EQ((*r)->hidden_size, 64u);
        EXPECT_EQ((*r)->num_attention_heads, 4u);  // the architecture prefix wins
        EXPECT_EQ((*r)->num_hidden_layers, 3u);
        EXPECT_FALSE((*r)->rope_scaling.has_value());  // text keys: own prefix only
        // The "gelu" under "llama." is text too, so it is passed over and the default stays.
        EXPECT_EQ((*r)->hidden_act, "silu");
    }
}

// A Qwen2 instruct file names end of message (151645); end of text (151643)
// stays an end id, as in the model's own config.json.
TEST(QwenConfigGguf, TheFilesEndIdJoinsTheFamilysEndIds) {
    tw::ScratchDir dir("qwen_gguf_eos");
    using V = tw::GgufValue;
    for (const uint32_t file_eos : {151645u, 151643u}) {
        // The stated vocabulary of 151936 lets the large ids pass although the table has 10 rows.
        const auto w = qwen_config_test_gguf(dir, "eos" + std::to_string(file_eos) + ".gguf",
                                             {{"general.architecture", V::string("qwen2")},
                                              {"qwen2.embedding_length", V::u32(64)},
                                              {"qwen2.attention.head_count", V::u32(4)},
                                              {"qwen2.block_count", V::u32(2)},
                                              {"general.vocabulary_size", V::u32(151936)},
                                              {"tokenizer.ggml.bos_token_id", V::u32(151643)},
                                              {"tokenizer.ggml.eos_token_id", V::u32(file_eos)}},
                                             10);
        auto r = load_qwen_config_closure(w);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // Vector equality also checks order and duplicates: 151645 gains 151643 in front of it,
        // and 151643 gains 151645 without being listed twice. The 800-token file above keeps its
        // single id 701.
        EXPECT_EQ((*r)->eos_token_id, (std::vector<uint32_t>{151643, 151645})) << file_eos;
    }
}

}  // namespace
}  // namespace vemrix
