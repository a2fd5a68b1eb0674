/*
 * Runs Phi models whose attention and feed-forward weights are stored fused, from safetensors and
 * from GGUF, and compares them with recorded logits and greedy tokens. Each test writes a
 * checkpoint into a scratch directory, loads it through PhiModel::load and, where the split
 * matters, looks inside the CPU decoder at the separate projections. The last test covers the stop
 * ids and the chat template of an instruct model.
 */
#include <gtest/gtest.h>

#include "models/llama/cpu_decoder.h"
#include "models/llama/model.h"
#include "models/phi/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kPhiRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kPhiTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

// Fused qkv_proj and gate_up_proj with fewer key/value heads than heads: the
// fused rows are split by the real query, key and value widths.
TEST(PhiModel, TinyFusedCheckpointMatchesTheReference) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kPhiRefDir, "phi3");
    tw::ScratchDir dir("phi_tiny");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kPhiTokenizer);
    auto m = PhiModel::load(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_cache(**m, ref.prompt, 20, 1e-4f), ref.greedy);
    const auto* dec = (*m)->cpu_ops()->cpu_decoder().as<LlamaCpuDecoder>();
    // The cast gives null when the decoder is of another type, so this must hold before the layers
    // are read.
    ASSERT_NE(dec, nullptr);
    // The fused matrix holds 32 + 16 + 16 = 64 rows. Splitting it into three equal parts would
    // give the wrong widths.
    EXPECT_EQ(dec->layers()[0].self_attn.q_proj.out_features(), 32u);
    EXPECT_EQ(dec->layers()[0].self_attn.k_proj.out_features(), 16u);
    EXPECT_EQ(dec->layers()[0].self_attn.v_proj.out_features(), 16u);
}

// A Phi-3 GGUF keeps the fused "attn_qkv" and gate/up "ffn_up" tensors; stored
// as Q8_0 they are split by whole rows and stay quantized.
TEST(PhiModel, QuantizedGgufSplitsFusedRows) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kPhiRefDir, "phi3");
    tw::ScratchDir dir("phi_gguf");
    // Both storage kinds use the same reference. Each gets its own subdirectory because the file
    // names inside are identical.
    for (auto kind : {tw::GgufMatrixKind::F32, tw::GgufMatrixKind::Q8_0}) {
        const auto sub = dir.path() / (kind == tw::GgufMatrixKind::F32 ? "f32" : "q8");
        std::filesystem::create_directories(sub);
        tw::write_arch_gguf(sub / "model.gguf", ref, kind, "phi3");
        std::filesystem::copy_file(kPhiTokenizer, sub / "tokenizer.json");
        auto m = PhiModel::load(sub / "model.gguf");
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        const auto* dec = (*m)->cpu_ops()->cpu_decoder().as<LlamaCpuDecoder>();
        ASSERT_NE(dec, nullptr);
        const auto& a = dec->layers()[0].self_attn;
        EXPECT_EQ(a.k_proj.out_features(), 16u);
        if (kind == tw::GgufMatrixKind::F32) {
            tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 1e-4f);
            // Unquantized weights must meet the tight tolerance, and the checks on the storage
            // kind below do not apply to them.
            continue;
        }
        // If the split went through floats, the logits could still pass, so the storage kind is
        // checked separately.
        EXPECT_EQ(a.q_proj.kind(), LinearWeights::Kind::Q8_0);
        EXPECT_EQ(dec->layers()[0].feed_forward.up.kind(), LinearWeights::Kind::Q8_0);
        // Q8_0 weights and activations: measured 0.06 at most on logits up to 4.4.
        tw::expect_decoder_logits(tw::decoder_full_logits(**m, ref.prompt), ref.logits, 0.1f);
    }
}

TEST(PhiModel, StopSetGainsOnlyKnownTemplateTokens) {
    const tw::DecoderReference ref = tw::read_decoder_reference(kPhiRefDir, "phi3");
    tw::ScratchDir dir("phi_family");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kPhiTokenizer);
    // This has to follow the checkpoint writer so that the tokenizer with the extra token is the
    // one loaded.
    tw::write_tokenizer_with_added(kPhiTokenizer, dir.path() / "tokenizer.json", {{"<|end|>", 61}});
    auto m = PhiModel::load(dir.path(), ModelType::Phi3_5_Mini_Instruct);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    // Id 61 is the one just given to "<|end|>". A template token that the tokenizer lacks has no
    // id and adds nothing to the set.
    EXPECT_EQ((*m)->stop_token_ids(), (std::unordered_set<uint32_t>{4, 61}));
    EXPECT_EQ((*m)->pad_token_id(), 0u);
    EXPECT_FALSE((*m)->default_generation_config().add_bos);
    ASSERT_TRUE((*m)->has_chat_template());
    EXPECT_EQ((*m)->chat_template()->default_system_prompt(), "You are a helpful assistant.");
}

}  // namespace
}  // namespace vemrix
