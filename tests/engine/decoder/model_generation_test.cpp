// Generation through real decoder models: the tiny checkpoints of
// tests/data/decoders (references from plain PyTorch) and stories260k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/decoder/cpu_decoder_backend.h"
#include "engine/decoder/decoder_generator.h"
#include "models/gpt2/model.h"
#include "support/decoder_checkpoints.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kModelGenRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kModelGenStoriesTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

// What one stream delivered, with prompt tokens kept apart from generated ones. The text joins
// generated tokens only, and error stays unset if no item carried one.
struct ModelGenStream {
    std::vector<uint32_t> prompt_ids;
    std::vector<uint32_t> ids;
    std::string text;
    std::optional<std::string> error;
};

// Drains the receiver until recv reports the end, so it blocks until the generating side has
// finished. An error item does not stop the loop, and a later error replaces an earlier one.
ModelGenStream model_gen_collect(TokenReceiver rx) {
    ModelGenStream s;
    while (auto item = rx.recv()) {
        if (!item->ok()) {
            s.error = item->error().to_string();
            continue;
        }
        if ((*item)->kind == TokenKind::Prompt) {
            s.prompt_ids.push_back((*item)->id);
            continue;
        }
        s.ids.push_back((*item)->id);
        s.text += (*item)->text;
    }
    return s;
}

// The sizes are compared first because the loop indexes both vectors. The bound is absolute up to
// magnitude 1 and relative above it: a wanted 20 allows 0.002. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void model_gen_expect_near(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t v = 0; v < got.size(); ++v)
        ASSERT_LE(std::fabs(got[v] - want[v]), 1e-4f * std::max(1.0f, std::fabs(want[v])))
            << what << " id " << v;
}

class ModelGenGpt2 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ref_ = new tw::DecoderReference(tw::read_decoder_reference(kModelGenRefDir, "gpt2"));
        dir_ = new tw::ScratchDir("gen_gpt2");
        // The reference weights are written out as a checkpoint first, so the model under test
        // comes through the real loader.
        tw::write_decoder_safetensors_dir(dir_->path() / "gpt2", *ref_, kModelGenStoriesTokenizer);
        auto m = Gpt2Model::load(dir_->path() / "gpt2", ModelType::Gpt2, Device::Cpu, nullptr, std::nullopt);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        model_ = new std::shared_ptr<const Gpt2Model>(std::move(m).value());
    }
    static void TearDownTestSuite() {
        // The model goes before the directory it was loaded from. Deleting a null pointer is
        // harmless, so this also works when set-up stopped early.
        delete model_;
        delete dir_;
        delete ref_;
    }

    static inline tw::DecoderReference* ref_ = nullptr;
    static inline tw::ScratchDir* dir_ = nullptr;
    // Loaded once and shared by the tests of the suite. The extra pointer lets tear-down decide
    // when this reference is released.
    static inline std::shared_ptr<const Gpt2Model>* model_ = nullptr;
};

// Legacy prefill puts each prompt token into the cache once: its logits are
// those of the reference at the last prompt position, and every following
// step equals one full causal pass over the sequence so far.
TEST_F(ModelGenGpt2, LegacyPrefillAndStepsEqualFullPasses) {
    const Gpt2Model& model = **model_;
    ASSERT_EQ(model.loop_kind(), GenerationLoop::Legacy);
    const CpuDecoderOps* ops = model.cpu_ops();
    std::vector<uint32_t> seq = ref_->prompt;
    const size_t n = seq.size();
    // Room for the prompt, the eight steps below and one spare position.
    auto cache = model.new_cache(1, n + 8 + 1).value();
    const AnyDecoderBackend backend;
    auto logits = backend.prefill(model, Array<uint32_t>::from_vector({1, n}, seq), *cache);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    EXPECT_EQ(cache->seq_length(), n);
    model_gen_expect_near(*logits, ref_->logits[n - 1], "prefill");

    auto input = backend.new_token_input().value();
    for (size_t step = 0; step < 8; ++step) {
        // max_element returns the first of equal maxima, so a tie goes to the lowest id.
        const auto next = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
        seq.push_back(next);
        ASSERT_TRUE(backend.set_token(*input, next).ok());
        // The length passed includes the token just appended: the first step passes n + 1 while
        // the cache still holds n.
        logits = backend.decode_one(model, *input, seq.size(), *cache);
        ASSERT_TRUE(logits.ok()) << logits.error().to_string();
        EXPECT_EQ(cache->seq_length(), seq.size());
        // Offset 0 and a null cache make this a fresh pass over the whole sequence, independent of
        // what the steps stored.
        auto full = ops->forward_logits(Array<uint32_t>::from_vector({1, seq.size()}, seq),
                                        ops->causal_mask(seq.size(), 0).value(), 0, nullptr);
        ASSERT_TRUE(full.ok());
        // Only the last position predicts the next token. The slice is made contiguous because the
        // vector below is built from a plain pointer range.
        const ArrayF32 last = full->index_axis(1, seq.size() - 1).as_standard_layout();
        model_gen_expect_near(*logits, std::vector<float>(last.data(), last.data() + last.size()), "step");
    }
}

TEST_F(ModelGenGpt2, GreedyThroughTheGeneratorMatchesTheReference) {
    auto gen = DecoderGenerator::create(*model_).value();
    GenerationConfig config;
    // Caps the stream at the length of the reference, so the id lists can be compared whole.
    config.max_new_tokens = ref_->greedy.size();
    auto s = model_gen_collect(gen.generate_stream_ids(ref_->prompt, config).value());
    ASSERT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.prompt_ids, ref_->prompt);  // 50256 is the BOS id; none in this prompt
    EXPECT_EQ(s.ids, ref_->greedy);
    // The pieces streamed token by token must join to the same text as one decode of all ids,
    // including characters whose bytes span several tokens.
    EXPECT_EQ(s.text, (*model_)->tokenizer().decode(ref_->greedy, false).value());
}

}  // namespace
}  // namespace vemrix
