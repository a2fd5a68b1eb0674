/*
 * Loads a tiny checkpoint, written to a scratch directory from recorded reference data, and
 * compares the model with that record. One test checks full-sequence logits and then greedy
 * decoding through the cache. The other reloads the same weights with an edited configuration and
 * an explicit model type to check masks, stop ids and generation defaults.
 */
#include <gtest/gtest.h>

#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "models/mistral/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kMistralRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kMistralTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

TEST(MistralModel, TinyCheckpointMatchesTheReference) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kMistralRefDir, "mistral");
    tw::ScratchDir dir("mistral_tiny");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kMistralTokenizer);
    auto m = MistralModel::load(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_cache(**m, ref.prompt, 20, 1e-4f), ref.greedy);
}

TEST(MistralModel, OnesMaskFirstEosAndBuiltInDefaults) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kMistralRefDir, "mistral");
    tw::ScratchDir dir("mistral_family");
    tw::DecoderReference two = ref;
    // Two ids separate the two accessors: eos_token_ids() keeps the whole list, while
    // stop_token_ids() holds only the first, 2.
    two.config["eos_token_id"] = {2, 5};
    tw::write_decoder_safetensors_dir(dir.path(), two, kMistralTokenizer);
    // The sampling strategy expected further down shows that this do_sample value does not make
    // the defaults greedy.
    tw::write_text(dir.path() / "generation_config.json", R"({"do_sample": false})");
    auto m = MistralModel::load(dir.path(), ModelType::Mistral7B_v0_3_Instruct);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    // The mask is one row of ones per new token, not a square triangle, and cached positions add
    // nothing: 1 new token after 7 gives {1, 1}.
    EXPECT_EQ((*m)->causal_mask(5, 0)->shape(), (Shape{1, 5}));
    EXPECT_EQ((*m)->causal_mask(1, 7)->shape(), (Shape{1, 1}));
    EXPECT_EQ((*m)->causal_mask(5, 0)->to_vector(), std::vector<float>(5, 1.0f));
    EXPECT_EQ((*m)->eos_token_ids(), (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ((*m)->stop_token_ids(), (std::unordered_set<uint32_t>{2}));
    const GenerationConfig g = (*m)->default_generation_config();
    EXPECT_EQ(g.max_new_tokens, 512u);
    EXPECT_EQ(g.strategy, (DecodingStrategy{Sample{40, 0.9f, 0.05f, 0.7f}}));
    EXPECT_EQ(g.repetition_penalty, 1.15f);
    EXPECT_TRUE(g.add_bos);
    ASSERT_TRUE((*m)->has_chat_template());
    EXPECT_FALSE((*m)->chat_template()->default_system_prompt().has_value());
}

}  // namespace
}  // namespace vemrix
