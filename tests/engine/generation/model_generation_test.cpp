// Generation through real decoder models: the tiny checkpoints of
// tests/data/decoders (references from plain PyTorch) and stories260k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/decoder_generator.h"
#include "models/gpt2/model.h"
#include "models/llama/model.h"
#include "models/qwen/model.h"
#include "support/decoder_checkpoints.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// VEMRIX_TEST_DATA_DIR has to expand to a string literal: the compiler joins it with the literal
// beside it, so no path is built by operator/ here.
const std::filesystem::path kModelGenRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kModelGenStoriesTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

// One drained stream, with echoed prompt ids kept apart from generated ones so that each list can
// be compared with its own reference.
struct ModelGenStream {
    std::vector<uint32_t> prompt_ids;
    std::vector<uint32_t> ids;
    std::string text;
    std::optional<std::string> error;
};

// Receives until the channel gives an empty item, which ends the loop. An error item does not stop
// the draining: its text goes into error, where a later error would replace it, and the ids
// received before it stay available. Text is joined from non-prompt items only, so it can be
// compared directly with a decode of the generated ids.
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

// The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted 0.2 allows
// 1e-4, a wanted 5 allows 5e-4. A NaN fails too, since its comparison is false. The function must
// return void for ASSERT to compile, and a failure leaves only this helper, so the calling test
// carries on.
void model_gen_expect_near(const std::vector<float>& got, const std::vector<float>& want,
                           const char* what) {
    // Must come first, because the loop indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t v = 0; v < got.size(); ++v)
        ASSERT_LE(std::fabs(got[v] - want[v]), 1e-4f * std::max(1.0f, std::fabs(want[v])))
            << what << " id " << v;
}

class ModelGenGpt2 : public ::testing::Test {
  protected:
    // Runs once for the suite, so the tests share one loaded model. The checkpoint has to be
    // written before the load reads it.
    static void SetUpTestSuite() {
        ref_ = new tw::DecoderReference(tw::read_decoder_reference(kModelGenRefDir, "gpt2"));
        dir_ = new tw::ScratchDir("gen_gpt2");
        tw::write_decoder_safetensors_dir(dir_->path() / "gpt2", *ref_, kModelGenStoriesTokenizer);
        auto m = Gpt2Model::load(dir_->path() / "gpt2", ModelType::Gpt2, Device::Cpu, nullptr,
                                 std::nullopt);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        model_ = new std::shared_ptr<const Gpt2Model>(std::move(m).value());
    }
    // Reverse order of creation: the suite's handle on the model goes before the directory it was
    // loaded from.
    static void TearDownTestSuite() {
        delete model_;
        delete dir_;
        delete ref_;
    }

    static inline tw::DecoderReference* ref_ = nullptr;
    static inline tw::ScratchDir* dir_ = nullptr;
    // A pointer to a shared_ptr, so that the handle is released in TearDownTestSuite and not
    // during static destruction; tests therefore dereference twice to reach the model.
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
    // The prompt and eight steps fill n + 8 positions, which leaves one spare.
    auto cache = model.new_cache(1, n + 8 + 1).value();
    const AnyDecoderBackend backend;
    auto logits = backend.prefill(model, Array<uint32_t>::from_vector({1, n}, seq), *cache);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    // A last prompt token processed twice would show here as n + 1.
    EXPECT_EQ(cache->seq_length(), n);
    model_gen_expect_near(*logits, ref_->logits[n - 1], "prefill");

    auto input = backend.new_token_input().value();
    for (size_t step = 0; step < 8; ++step) {
        // Greedy choice from the logits of the previous round, or of the prefill in the first.
        // max_element returns the first maximum, so a tie goes to the lowest id.
        const auto next = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) -
                                                logits->begin());
        // The token joins seq before the decode, so the length passed to decode_one already counts
        // it: n + 1 in the first step, which is also the cache length expected afterwards.
        seq.push_back(next);
        ASSERT_TRUE(backend.set_token(*input, next).ok());
        logits = backend.decode_one(model, *input, seq.size(), *cache);
        ASSERT_TRUE(logits.ok()) << logits.error().to_string();
        EXPECT_EQ(cache->seq_length(), seq.size());
        // The comparison pass gets no cache, offset 0 and a mask without past positions, so it
        // recomputes the whole sequence and cannot inherit an error from the cached steps.
        auto full = ops->forward_logits(Array<uint32_t>::from_vector({1, seq.size()}, seq),
                                        ops->causal_mask(seq.size(), 0).value(), 0, nullptr);
        ASSERT_TRUE(full.ok());
        // The pointer range copied below needs the values contiguous in memory, hence the standard
        // layout after taking the last position.
        const ArrayF32 last = full->index_axis(1, seq.size() - 1).as_standard_layout();
        model_gen_expect_near(*logits, std::vector<float>(last.data(), last.data() + last.size()),
                              "step");
    }
}

TEST_F(ModelGenGpt2, GreedyThroughTheGeneratorMatchesTheReference) {
    auto gen = DecoderGenerator::create(*model_).value();
    GenerationConfig config;
    // With the limit at the reference length, comparing the ids also catches a generation that
    // stops early.
    config.max_new_tokens = ref_->greedy.size();
    auto s = model_gen_collect(gen.generate_stream_ids(ref_->prompt, config).value());
    ASSERT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.prompt_ids, ref_->prompt);  // 50256 is the BOS id; none in this prompt
    EXPECT_EQ(s.ids, ref_->greedy);
    // The streamed pieces, joined, must equal one decode of all ids at once.
    EXPECT_EQ(s.text, (*model_)->tokenizer().decode(ref_->greedy, false).value());
}

// A real checkpoint: the golden greedy continuations of stories260k, the
// pieces joined equal to the decode of the generated ids (byte tokens too).
TEST(ModelGenStories, GoldenGreedyTextThroughTheGenerator) {
    const std::filesystem::path dir = VEMRIX_TEST_DATA_DIR "/models/stories260k";
    auto model = LlamaModel::load(dir);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // One generator serves all four prompts, so a later prompt would also expose state left behind
    // by an earlier one.
    auto gen = DecoderGenerator::create(*model).value();
    for (const char* name :
         {"once_upon_a_time", "one_day", "sara_had_a_red_ball", "the_little_dog"}) {
        SCOPED_TRACE(name);
        std::ifstream in(dir / "golden" / (std::string("prompt_") + name + ".json"));
        // Checked before parsing, since the JSON parser throws on a stream that could not be
        // opened.
        ASSERT_TRUE(in.good());
        const nlohmann::json golden = nlohmann::json::parse(in);
        GenerationConfig config;
        config.add_bos = golden.at("add_bos").get<bool>();
        config.max_new_tokens = golden.at("greedy").at("max_new_tokens").get<size_t>();
        const auto prompt = golden.at("prompt").get<std::string>();
        // Encoding is checked by itself first, so a tokenizer mismatch is not mistaken for a wrong
        // generation.
        EXPECT_EQ(gen.encode_prompt(prompt, config).value(),
                  golden.at("prompt_ids").get<std::vector<uint32_t>>());
        auto s = model_gen_collect(gen.generate_stream(prompt, config).value());
        ASSERT_FALSE(s.error) << *s.error;
        const auto want = golden.at("greedy").at("new_ids").get<std::vector<uint32_t>>();
        // Every golden token adds text here, so each id has its item.
        EXPECT_EQ(s.ids, want);
        // Two independent references: the text stored with the golden file, and this tokenizer's
        // own decode of the golden ids.
        EXPECT_EQ(s.text, golden.at("greedy").at("new_ids_decoded").get<std::string>());
        EXPECT_EQ(s.text, (*model)->tokenizer().decode(want, false).value());
    }
}

// The Pipelined loop on a tiny Qwen2 (q/k/v biases, grouped KV heads, tied
// head): 20 greedy ids equal to the PyTorch reference.
TEST(ModelGenQwen2, GreedyThroughTheGeneratorMatchesTheReference) {
    const auto ref = tw::read_decoder_reference(kModelGenRefDir, "qwen2");
    tw::ScratchDir dir("gen_qwen2");
    tw::write_decoder_safetensors_dir(dir.path() / "qwen2", ref, kModelGenStoriesTokenizer);
    auto model = QwenModel::load(dir.path() / "qwen2");
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // Guards the purpose of the test: with another loop kind the ids might still match while the
    // Pipelined loop went unexercised.
    ASSERT_EQ((*model)->loop_kind(), GenerationLoop::Pipelined);
    auto gen = DecoderGenerator::create(*model).value();
    GenerationConfig config;
    config.max_new_tokens = ref.greedy.size();
    auto s = model_gen_collect(gen.generate_stream_ids(ref.prompt, config).value());
    ASSERT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.ids, ref.greedy);
    // Needs a prompt that starts with the BOS id: {1, 5, 9} would be echoed as {5, 9}. The GPT-2
    // prompt above has no such id and is compared whole.
    std::vector<uint32_t> echoed(ref.prompt.begin() + 1,
                                 ref.prompt.end());  // the BOS id 1 is not echoed
    EXPECT_EQ(s.prompt_ids, echoed);
}

}  // namespace
}  // namespace vemrix
