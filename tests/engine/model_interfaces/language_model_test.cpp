/*
 * Checks what a decoder language model gets from its base class: tokenizing, padding batches,
 * decoding, the stop set and the text forwards. A fake model answers with a real tokenizer, fixed
 * sizes and ids chosen per test, and no CPU or GPU ops, so the results under test are worked out
 * by the base from those answers. The last test uses a second fake for the GPU ops, records an
 * attention mask in a frame and reads it back once the frame has finished.
 */
#include "engine/model_interfaces/language_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix {
namespace {

// The smallest decoder model: stories260k's tokenizer and fixed ids, no layers.
class LanguageModelFake final : public DecoderLanguageModel {
  public:
    // The end and padding ids are parameters because the tests vary them: no padding id makes
    // batches pad with 0, and no end id makes the stop set empty.
    LanguageModelFake(tokenizer::Tokenizer tok, std::optional<uint32_t> eos,
                      std::optional<uint32_t> pad)
        : tok_(std::move(tok)), eos_(eos), pad_(pad) {}

    Device device() const override { return Device::Cpu; }
    std::shared_ptr<WgpuContext> context() const override { return nullptr; }
    size_t vocab_size() const override { return 512; }
    size_t hidden_size() const override { return 64; }
    size_t num_layers() const override { return 5; }
    size_t num_heads() const override { return 8; }
    // An unusual value on purpose of the check: context_size() is not overridden here, yet it must
    // return this 77.
    size_t max_position_embeddings() const override { return 77; }
    const tokenizer::Tokenizer& tokenizer() const override { return tok_; }
    std::optional<uint32_t> eos_token_id() const override { return eos_; }
    std::optional<uint32_t> bos_token_id() const override { return 1; }
    std::optional<uint32_t> pad_token_id() const override { return pad_; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override {
        return CpuKVCache::new_boxed(1, batch, max_len, 8);
    }
    // Null ops are what make forward_text_cpu and forward_text_gpu return their "not available"
    // errors instead of running.
    const CpuDecoderOps* cpu_ops() const override { return nullptr; }
    const GpuDecoderOps* gpu_ops() const override { return nullptr; }
    GenerationLoop loop_kind() const override { return GenerationLoop::Pipelined; }
    GenerationConfig default_generation_config() const override { return {}; }

  private:
    tokenizer::Tokenizer tok_;
    std::optional<uint32_t> eos_, pad_;
};

// Each call reads the file again, so each fake gets a tokenizer of its own to move in.
tokenizer::Tokenizer language_model_tokenizer() {
    return tokenizer::Tokenizer::from_file(VEMRIX_TEST_DATA_DIR
                                           "/tokenizer/stories260k/tokenizer.json")
        .value();
}

TEST(LanguageModelDefaults, TokenizeAndDecode) {
    const LanguageModelFake m(language_model_tokenizer(), 2, std::nullopt);
    auto ids = m.tokenize("Once upon a time");
    ASSERT_TRUE(ids.ok());
    // A single string still gives a batch dimension, here one row of five ids.
    EXPECT_EQ(ids->shape(), (Shape{1, 5}));
    EXPECT_EQ(ids->to_vector(), (std::vector<uint32_t>{1, 403, 407, 261, 378}));
    // Decoding skips the special token the post-processor added.
    auto text = m.decode(ids->to_vector());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Once upon a time");
    auto empty = m.decode_batch({});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // Rows may differ in length. The leading 1 of the first row is dropped, and "upon" comes back
    // without a leading space.
    auto two = m.decode_batch({{1, 403}, {407}});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, (std::vector<std::string>{"Once", "upon"}));
    // Invalid UTF-8 reaches the caller as a tokenization failure.
    auto bad = m.tokenize(std::string("\xff", 1));
    // The byte 0xff cannot occur in valid UTF-8, so one byte is enough to make the call fail.
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().to_string(), ::testing::StartsWith("Tokenization failed: "));
    EXPECT_EQ(m.context_size(), 77u);
    // The single end id 2 does not show up in the plural list, which stays unset unless a model
    // supplies it.
    EXPECT_FALSE(m.eos_token_ids().has_value());
    EXPECT_FALSE(m.has_chat_template());
}

TEST(LanguageModelDefaults, BatchPaddingSide) {
    // "Once upon" is [1, 403, 407], "a" is [1, 261] (no pad id: 0; pad id 9).
    for (std::optional<uint32_t> pad : {std::optional<uint32_t>(), std::optional<uint32_t>(9)}) {
        const LanguageModelFake m(language_model_tokenizer(), 2, pad);
        // Without a padding id the filler is 0, not the end id 2.
        const uint32_t p = pad.value_or(0);
        auto right = m.tokenize_batch({"Once upon", "a"}, true);
        ASSERT_TRUE(right.ok());
        EXPECT_EQ(right->shape(), (Shape{2, 3}));
        // The longest row sets the width of 3. "a" has two ids, so it gets one filler at its end.
        EXPECT_EQ(right->to_vector(), (std::vector<uint32_t>{1, 403, 407, 1, 261, p}));
        auto left = m.tokenize_batch({"Once upon", "a"}, false);
        ASSERT_TRUE(left.ok());
        // Padding on the left moves the whole short row, its leading 1 included, one column to the
        // right: with pad id 9 it reads 9, 1, 261.
        EXPECT_EQ(left->to_vector(), (std::vector<uint32_t>{1, 403, 407, p, 1, 261}));
    }
    const LanguageModelFake m(language_model_tokenizer(), 2, std::nullopt);
    auto one = m.tokenize_batch({"Once upon a time"}, true);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->to_vector(), m.tokenize("Once upon a time")->to_vector());
    auto none = m.tokenize_batch({}, true);
    // An empty batch is refused here, although decoding an empty batch succeeds with an empty
    // list.
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "Cannot tokenize empty batch");
}

TEST(LanguageModelDefaults, StopSetHoldsTheSingleEosId) {
    // With no plural list to draw on, the set is built from the one end id.
    EXPECT_EQ(LanguageModelFake(language_model_tokenizer(), 2, std::nullopt).stop_token_ids(),
              (std::unordered_set<uint32_t>{2}));
    EXPECT_TRUE(LanguageModelFake(language_model_tokenizer(), std::nullopt, std::nullopt)
                    .stop_token_ids()
                    .empty());
    // Without CPU ops the whole-text forward says so.
    auto r = LanguageModelFake(language_model_tokenizer(), 2, std::nullopt).forward_text_cpu("a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "CPU Ops not available");
    auto g = LanguageModelFake(language_model_tokenizer(), 2, std::nullopt).forward_text_gpu("a");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().to_string(), "GPU Ops not available");
}

// The attention mask every GPU decoder family shares.
class LanguageModelGpuOpsFake final : public GpuDecoderOps {
  public:
    // The mask must be built without the decoder, so any use of it in the test below stops at
    // once.
    const GpuDecoder& gpu_decoder() const override { invariant_stop("no GPU decoder"); }
    Result<GpuTensor> project_to_logits_gpu(GpuFrameContext&, const GpuTensor&) const override {
        return Error("unused");
    }
};

TEST(LanguageModelDefaults, GpuAttentionMaskMarksTheFirstPositions) {
    VEMRIX_GPU_CONTEXT(ctx);
    const LanguageModelGpuOpsFake ops;
    // The first pair leaves two positions unmarked. The second fills the mask completely, the edge
    // where no zero remains.
    for (const auto& [seq, max_len] : {std::pair<size_t, size_t>{3, 5}, {4, 4}}) {
        auto frame = GpuFrameContext::begin(ctx);
        auto mask = ops.attention_mask(frame, seq, max_len);
        ASSERT_TRUE(mask.ok()) << mask.error().to_string();
        EXPECT_EQ(mask->shape(), (std::vector<size_t>{1, max_len}));
        // The readback has to be staged before finish(), and its values are read after it.
        StagedReadback rb = frame.stage_readback(*mask);
        ASSERT_TRUE(frame.finish().ok());
        auto values = rb.to_vector_f32();
        ASSERT_TRUE(values.ok());
        // For 3 of 5 positions this gives 1, 1, 1, 0, 0.
        std::vector<float> want(max_len, 0.0f);
        std::fill_n(want.begin(), seq, 1.0f);
        EXPECT_EQ(*values, want);
    }
}

}  // namespace
}  // namespace vemrix
