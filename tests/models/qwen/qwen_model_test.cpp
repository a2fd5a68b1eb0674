/*
 * Writes tiny Qwen2 checkpoints into scratch directories from a stored reference, loads them
 * through QwenModel::load and compares the results with that reference. The safetensors and GGUF
 * routes must give the same reference logits within 1e-4, and the safetensors route must also
 * reproduce the greedy tokens through the cache. Another test covers settings gathered from
 * several places: the checkpoint's config, the tokenizer's added tokens, the requested ModelType
 * and an optional generation_config.json. The order of writing files and loading matters there,
 * because the same directory is changed between two loads.
 */
#include <gtest/gtest.h>

#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "models/qwen/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kQwenRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kQwenTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

TEST(QwenModel, TinyCheckpointMatchesTheReference) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kQwenRefDir, "qwen2");
    tw::ScratchDir dir("qwen_tiny");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kQwenTokenizer);
    auto m = QwenModel::load(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_cache(**m, ref.prompt, 20, 1e-4f), ref.greedy);
    // q/k/v biases loaded; the head is the embedding table itself.
    const auto* dec = (*m)->cpu_ops()->cpu_decoder().as<LlamaCpuDecoder>();
    // The cast gives null when the decoder is of another type, so this stops the test before the
    // layer checks dereference it.
    ASSERT_NE(dec, nullptr);
    EXPECT_TRUE(dec->layers()[0].self_attn.q_proj.bias.has_value());
    EXPECT_FALSE(dec->layers()[0].self_attn.o_proj.bias.has_value());
    // std::get throws if the embeddings are not held as F32, so this line also requires that the
    // table was loaded in that form.
    const auto& table = std::get<EmbeddingTable::F32>(
        (*m)->pipeline().embeddings.cpu()->word_embeddings().storage());
    // Compares addresses, not values: a head with an equal but separate copy of the table would
    // fail.
    EXPECT_EQ((*m)->pipeline().lm_head.cpu_weights->weights.f32()->get(), table.get());
}

// Qwen2 GGUF files name their biases "blk.N.attn_q.bias" and so on.
TEST(QwenModel, GgufBiasesLoad) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kQwenRefDir, "qwen2");
    tw::ScratchDir dir("qwen_gguf");
    tw::write_arch_gguf(dir.path() / "model.gguf", ref, tw::GgufMatrixKind::F32, "qwen2");
    std::filesystem::copy_file(kQwenTokenizer, dir.path() / "tokenizer.json");
    auto m = QwenModel::load(dir.path() / "model.gguf");
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 1e-4f);
}

TEST(QwenModel, StopSetDefaultsAndTemplate) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kQwenRefDir, "qwen2");
    tw::ScratchDir dir("qwen_family");
    tw::DecoderReference two = ref;
    // Two end ids instead of one, so that the checks below can tell the first id from the whole
    // list.
    two.config["eos_token_id"] = {3, 7};
    tw::write_decoder_safetensors_dir(dir.path(), two, kQwenTokenizer);
    // Written after the checkpoint so that this tokenizer.json, with the added token, is the one
    // present when the model loads.
    tw::write_tokenizer_with_added(kQwenTokenizer, dir.path() / "tokenizer.json",
                                   {{"<|im_end|>", 60}});
    auto m = QwenModel::load(dir.path(), ModelType::Qwen2_5_0_5B_Instruct);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    // The stop set joins both sources: 3 and 7 come from the config and 60 from the added
    // <|im_end|> token. The eos accessors below report the config's ids alone, in their order, so
    // eos_token_id() is 3.
    EXPECT_EQ((*m)->stop_token_ids(), (std::unordered_set<uint32_t>{3, 7, 60}));
    EXPECT_EQ((*m)->eos_token_id(), 3u);
    EXPECT_EQ((*m)->eos_token_ids(), (std::vector<uint32_t>{3, 7}));
    const GenerationConfig g = (*m)->default_generation_config();
    EXPECT_EQ(g.max_new_tokens, 512u);
    EXPECT_EQ(g.strategy, (DecodingStrategy{Sample{40, 0.8f, 0.05f, 0.7f}}));
    EXPECT_EQ(g.repetition_penalty, 1.1f);
    EXPECT_FALSE(g.add_bos);
    EXPECT_EQ(g.max_length, 64u);
    ASSERT_TRUE((*m)->has_chat_template());
    EXPECT_EQ((*m)->chat_template()->default_system_prompt(), "You are a helpful assistant.");
    EXPECT_NE((*m)->as<QwenModel>(), nullptr);
    // A generation_config.json holding only do_sample false replaces them all.
    tw::write_text(dir.path() / "generation_config.json", R"({"do_sample": false})");
    // This load passes no ModelType and finds the new file, while m keeps the settings it was
    // loaded with.
    auto with_file = QwenModel::load(dir.path());
    ASSERT_TRUE(with_file.ok());
    const GenerationConfig f = (*with_file)->default_generation_config();
    EXPECT_EQ(f.strategy, (DecodingStrategy{Greedy{}}));
    EXPECT_FALSE(f.max_new_tokens.has_value());
    EXPECT_EQ(f.repetition_penalty, 1.0f);
    // The length limit is 64 with and without the file, unlike the other settings checked here.
    EXPECT_EQ(f.max_length, 64u);
    EXPECT_TRUE(f.add_bos);
    EXPECT_EQ((*m)->as<LlamaModel>(), nullptr);
}

}  // namespace
}  // namespace vemrix
