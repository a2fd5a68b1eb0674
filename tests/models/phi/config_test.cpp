/*
 * Checks how a Phi configuration is built from JSON and from GGUF metadata, and how it turns its
 * sizes into tensor names for the decoder. The layout names carry row ranges because query, key
 * and value share one fused tensor, and so do gate and up. The JSON tests parse text directly,
 * while the GGUF test writes small files, opens them as ModelWeights and passes those to the
 * configuration loader.
 */
#include "models/phi/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// Reads a data file unchanged into a string. A file that cannot be opened gives an empty string,
// so the failure shows up at the caller's parse assertion and not here.
std::string phi_config_test_text(const std::string& relative) {
    std::ifstream in(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PhiConfig, ReadsThePublishedConfig) {
    auto r =
        PhiConfig::deserialize(phi_config_test_text("configs/decoders/phi-3.5-mini-instruct.json"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const PhiConfig& c = *r;
    EXPECT_EQ(c.hidden_size, 3072u);
    EXPECT_EQ(c.num_attention_heads, 32u);
    EXPECT_EQ(c.num_key_value_heads, 32u);
    EXPECT_EQ(c.intermediate_size, 8192u);
    EXPECT_EQ(c.vocab_size, 32064u);
    EXPECT_EQ(c.max_position_embeddings, 131072u);
    EXPECT_EQ(c.bos_token_id, 1u);
    EXPECT_EQ(c.eos_token_id, std::vector<uint32_t>{32000});
    EXPECT_EQ(c.pad_token_id, std::optional<uint32_t>(32000));
    EXPECT_EQ(c.rope_theta, 10000.0f);
    EXPECT_FALSE(c.tie_word_embeddings);
    EXPECT_FALSE(c.attention_bias);
    ASSERT_TRUE(c.rope_scaling.has_value());
    const RopeScalingConfig& s = *c.rope_scaling;
    EXPECT_EQ(s.rope_type, "longrope");  // from "type"
    // Both lists are optional, so they must be present before the size and value checks
    // dereference them.
    ASSERT_TRUE(s.long_factor && s.short_factor);
    ASSERT_EQ(s.long_factor->size(), 48u);  // head_dim 96 / 2
    ASSERT_EQ(s.short_factor->size(), 48u);
    EXPECT_EQ(s.long_factor->front(), 1.0800000429153442f);
    EXPECT_EQ(s.long_factor->back(), 64.83999633789062f);
    EXPECT_EQ(s.short_factor->front(), 1.0f);
    // The file states it at the top level only, where no field reads it.
    EXPECT_EQ(s.original_max_position_embeddings, 0u);

    // The calls go through the base class, as generic code would make them. metadata() has to
    // derive head_dim, which is 3072 / 32 = 96 here.
    const ModelConfig& mc = c;
    EXPECT_EQ(mc.model_type(), "phi3");
    const ModelMetadata m = mc.metadata();
    EXPECT_EQ(m.head_dim, 96u);
    EXPECT_EQ(m.activation, Activation::Silu);
    EXPECT_EQ(m.rope_scaling, c.rope_scaling);

    const ModelLayout l = c.layout();
    EXPECT_EQ(l.lm_head, "lm_head.weight");
    // Ranges count rows of the fused matrix and exclude their end. With 32 heads of 96 for each
    // part, the query takes rows 0 to 3071, the key starts at 3072 and the value ends at 9216.
    EXPECT_EQ(l.decoder->self_attn.q_weight, "model.layers.{}.self_attn.qkv_proj.weight[0:3072]");
    EXPECT_EQ(l.decoder->self_attn.k_weight,
              "model.layers.{}.self_attn.qkv_proj.weight[3072:6144]");
    EXPECT_EQ(l.decoder->self_attn.v_weight,
              "model.layers.{}.self_attn.qkv_proj.weight[6144:9216]");
    EXPECT_EQ(l.decoder->self_attn.o_weight, "model.layers.{}.self_attn.o_proj.weight");
    // Gate comes first and up second, each intermediate_size rows high, so the fused matrix has 2
    // * 8192 = 16384 rows. Swapping the halves would still load, but with the wrong roles.
    EXPECT_EQ(l.decoder->ffn.gate_weight,
              std::optional<std::string>("model.layers.{}.mlp.gate_up_proj.weight[0:8192]"));
    EXPECT_EQ(l.decoder->ffn.up_weight, "model.layers.{}.mlp.gate_up_proj.weight[8192:16384]");
    EXPECT_EQ(l.decoder->ffn.down_weight, "model.layers.{}.mlp.down_proj.weight");
    EXPECT_FALSE(l.decoder->self_attn.q_bias.has_value());
}

TEST(PhiConfig, GroupedKeyValueHeadsShortenTheFusedRanges) {
    // Phi-3-medium shape: 40 query heads of 128, 10 key/value heads.
    auto r = PhiConfig::deserialize(R"({"hidden_size": 5120, "num_hidden_layers": 1,
        "num_attention_heads": 40, "num_key_value_heads": 10, "intermediate_size": 17920,
        "vocab_size": 32064, "max_position_embeddings": 4096, "bos_token_id": 1, "eos_token_id": 32000})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const ModelLayout l = r->layout();
    // The query keeps 40 * 128 = 5120 rows, but key and value have only 10 * 128 = 1280 each. The
    // key therefore ends at 5120 + 1280 = 6400 and the value at 7680.
    EXPECT_EQ(l.decoder->self_attn.q_weight, "model.layers.{}.self_attn.qkv_proj.weight[0:5120]");
    EXPECT_EQ(l.decoder->self_attn.k_weight,
              "model.layers.{}.self_attn.qkv_proj.weight[5120:6400]");
    EXPECT_EQ(l.decoder->self_attn.v_weight,
              "model.layers.{}.self_attn.qkv_proj.weight[6400:7680]");
    EXPECT_EQ(r->rms_norm_eps, 1e-6f);  // Phi-3 defaults are the Qwen2 ones
    // The JSON above leaves this key out, so the value is the built-in default, unlike the false
    // read in the first test.
    EXPECT_TRUE(r->attention_bias);
    auto bad = PhiConfig::deserialize("[]");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "invalid length 0, expected struct PhiConfig with 22 elements at line 1 column 2");
}

TEST(PhiConfigGguf, CountsUnderLlamaKeysAndTheFileIds) {
    tw::ScratchDir dir("phi_gguf");
    using V = tw::GgufValue;
    tw::GgufWriter g;
    g.set("general.architecture", V::string("phi3"));
    g.set("llama.embedding_length", V::u32(96));
    g.set("llama.attention.head_count", V::u32(4));
    g.set("llama.block_count", V::u32(2));
    // This one key uses the architecture's own prefix while the counts above use "llama.". The
    // loader has to find both kinds in one file.
    g.set("phi3.context_length", V::u32(4096));
    // No metadata key states a vocabulary size, so the 32064 expected below can only come from
    // this tensor's shape. One column keeps the file small.
    g.add_f32("token_embd.weight", {32064, 1}, std::vector<float>(32064, 0.0f));
    g.write(dir / "phi.gguf");
    auto w = ModelWeights::open(dir / "phi.gguf");
    ASSERT_TRUE(w.ok());
    // The fixed Qwen2 ids do not fit a Phi-3 vocabulary: a load error, not a wrong stop id.
    auto fixed = load_phi_config_closure(*w);
    ASSERT_FALSE(fixed.ok());
    EXPECT_EQ(fixed.error().to_string(),
              "bos_token_id 151643 is outside the vocabulary of 32064 tokens");

    // The writer still holds the earlier keys and the tensor, so the second file differs from the
    // first only by these three ids.
    g.set("tokenizer.ggml.bos_token_id", V::u32(1));
    g.set("tokenizer.ggml.eos_token_id", V::u32(32000));
    g.set("tokenizer.ggml.padding_token_id", V::u32(32000));
    g.write(dir / "phi_ids.gguf");
    auto w2 = ModelWeights::open(dir / "phi_ids.gguf");
    ASSERT_TRUE(w2.ok());
    auto r = load_phi_config_closure(*w2);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)->hidden_size, 96u);
    EXPECT_EQ((*r)->num_hidden_layers, 2u);
    EXPECT_EQ((*r)->max_position_embeddings, 4096u);
    EXPECT_EQ((*r)->vocab_size, 32064u);
    EXPECT_EQ((*r)->eos_token_id, std::vector<uint32_t>{32000});
    EXPECT_EQ((*r)->config_model_type, "phi3");
    EXPECT_EQ((*r)->architectures, std::vector<std::string>{"Phi3ForCausalLM"});
}

}  // namespace
}  // namespace vemrix
