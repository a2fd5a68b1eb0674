// GPU work bounded in time: on a context whose frame-time target is tiny,
// every encoder batch runs one row through half a layer per submission (the
// attention, then the feed-forward two token rows at a time) and every
// prompt piece and decoder step one layer per submission, each part
// submitted and waited for, with the CPU's results (and, for the encoders,
// bit for bit the values of the whole batch in one part); on the default
// target the same tiny work is one part. A call whose wait ran out of time leaves the next call on
// the same model a settled device: it runs and gives the CPU's results.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/device/traffic.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "engine/gpu/gpu_test_util.h"
#include "models/gpt2/model.h"
#include "models/qwen/model.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/encoder_reference.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;
using namespace std::chrono_literals;

std::shared_ptr<WgpuContext> parts_context(std::chrono::nanoseconds target) {
    if (!gpu_test::context_or_null()) return nullptr;
    GpuContextOptions options;
    options.frame_time_target = target;
    auto made = WgpuContext::create(options);
    return made.ok() ? *made : nullptr;
}

// BERT, nomic-bert (rotary, gated, pre-norm) and MPNet (relative bias): at a
// 1 ns target a part per row for each layer's attention and one for every
// two token rows of its feed-forward (the odd row joining the last run),
// one part for the batch at the default; the same values either way.
TEST(GpuFrameParts, EncoderBatchesRunInPartsOfHalfALayer) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto tiny = parts_context(1ns);
    auto roomy = parts_context(1s);
    ASSERT_TRUE(tiny && roomy);
    for (const char* name : {"minilm", "nomic", "mpnet"}) {
        SCOPED_TRACE(name);
        const auto ref = tw::encoder_reference(name);
        const auto texts = ref["texts"].get<std::vector<std::string>>();
        auto cpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Cpu, nullptr,
                                         std::nullopt, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        const auto want = (*cpu)->encode_batch_hidden(texts).value();
        std::vector<std::vector<float>> values;
        for (const auto& ctx : {tiny, roomy}) {
            auto gpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Wgpu, ctx,
                                             std::nullopt, std::nullopt);
            ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
            const size_t layers = (*gpu)->gpu_encoder().num_layers();
            ctx->pacer().reset_parts();
            auto got = (*gpu)->encode_batch_hidden(texts);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            tw::expect_close_rel(tw::real_token_rows(got->hidden, got->mask),
                                 tw::real_token_rows(want.hidden, want.mask), 1e-4,
                                 "hidden states");
            values.push_back(got->hidden.to_vector());
            const size_t seq = got->hidden.dim(1);
            ASSERT_GE(seq, 2u);
            const size_t parts = ctx->pacer().parts().size();
            EXPECT_EQ(parts, ctx == tiny ? texts.size() * layers * (1 + seq / 2) : 1u);
        }
        EXPECT_EQ(values[0], values[1]) << "parts below a layer changed the values";
    }
}

// A 30-token prompt at a 1 ns target: pieces of the fewest positions (16,
// then the rest), each layer of every piece and of every greedy step a
// submission of its own, all with the CPU's logits. Qwen2 runs the prompt
// pipelined (16 and 14 positions), GPT-2 in its legacy loop (16 and 13
// positions through the layers, then the last token as a step).
TEST(GpuFrameParts, PromptsAndStepsRunInPiecesAndOneLayerPerPart) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto tiny = parts_context(1ns);
    ASSERT_TRUE(tiny);
    using Loaded = Result<std::shared_ptr<const DecoderLanguageModel>>;
    struct Family {
        const char* name;
        Loaded (*load)(const std::filesystem::path&, Device, std::shared_ptr<WgpuContext>);
        size_t prompt_parts, step_parts;  // per layer
    };
    const Family families[] = {
        {"qwen2",
         [](const std::filesystem::path& d, Device dev, std::shared_ptr<WgpuContext> c) -> Loaded {
             VEMRIX_TRY(auto m, QwenModel::load(d, std::nullopt, dev, std::move(c), std::nullopt));
             return std::shared_ptr<const DecoderLanguageModel>(std::move(m));
         },
         2, 3},
        {"gpt2",
         [](const std::filesystem::path& d, Device dev, std::shared_ptr<WgpuContext> c) -> Loaded {
             VEMRIX_TRY(auto m,
                        Gpt2Model::load(d, ModelType::Gpt2, dev, std::move(c), std::nullopt));
             return std::shared_ptr<const DecoderLanguageModel>(std::move(m));
         },
         2, 4},
    };
    tw::ScratchDir dir("gpu_frame_parts");
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        const tw::DecoderReference ref =
            tw::read_decoder_reference(VEMRIX_TEST_DATA_DIR "/decoders", f.name);
        tw::write_decoder_safetensors_dir(
            dir.path() / f.name, ref, VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json");
        auto cpu = f.load(dir.path() / f.name, Device::Cpu, nullptr);
        auto gpu = f.load(dir.path() / f.name, Device::Wgpu, tiny);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        std::vector<uint32_t> prompt(30);
        for (size_t i = 0; i < prompt.size(); ++i)
            prompt[i] = static_cast<uint32_t>((7 * i + 3) % 64);
        tiny->pacer().reset_parts();
        const auto before = gpu_traffic();
        EXPECT_EQ(tw::compare_gpu_decoder_with_cpu(**cpu, **gpu, prompt, 4).size(), 4u);
        const size_t layers = (*gpu)->gpu_ops()->gpu_decoder().num_layers();
        const auto parts = tiny->pacer().parts();
        ASSERT_EQ(parts.size(), (f.prompt_parts + f.step_parts) * layers);
        for (size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].kind, i < f.prompt_parts * layers ? GpuWork::Prompt : GpuWork::Step)
                << i;
        EXPECT_GE((gpu_traffic() - before).submissions, parts.size());
    }
}

// A call that runs out of time (a zero limit gives up at the first look)
// leaves its work to the device; the next call on the same model waits for
// it first, so it neither times out on that work nor returns another
// call's results: it gives the CPU's. Freeing the model afterwards returns
// at once.
TEST(GpuFrameParts, ATimedOutCallLeavesTheNextCallASettledDevice) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto ctx = parts_context(1s);
    ASSERT_TRUE(ctx);
    const auto ref = tw::encoder_reference("mpnet");
    const auto texts = ref["texts"].get<std::vector<std::string>>();
    auto cpu = SentenceEncoder::load(tw::encoder_data_dir("mpnet"), Device::Cpu, nullptr,
                                     std::nullopt, std::nullopt);
    auto gpu = SentenceEncoder::load(tw::encoder_data_dir("mpnet"), Device::Wgpu, ctx, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(cpu.ok() && gpu.ok());
    ctx->set_readback_timeout(0ns);
    bool timed_out = false;
    for (int i = 0; i < 8 && !timed_out; ++i) {
        auto r = (*gpu)->encode_batch_hidden(texts);
        if (r.ok()) continue;  // the device was quicker than the first look
        ASSERT_NE(r.error().detail<GpuTimeoutError>(), nullptr) << r.error().to_string();
        timed_out = true;
    }
    ASSERT_TRUE(timed_out) << "no time-out in eight calls";
    EXPECT_TRUE(ctx->submissions().has_left_work());

    ctx->set_readback_timeout(30s);
    auto next = (*gpu)->encode_batch_hidden(texts);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_FALSE(ctx->submissions().has_left_work());
    const auto want = (*cpu)->encode_batch_hidden(texts).value();
    tw::expect_close_rel(tw::real_token_rows(next->hidden, next->mask),
                         tw::real_token_rows(want.hidden, want.mask), 1e-4, "the next call");

    // Timed out again, then freed: the free does not wait on a queue.
    ctx->set_readback_timeout(0ns);
    (void)(*gpu)->encode_batch_hidden(texts);
    const auto start = std::chrono::steady_clock::now();
    (*gpu).reset();
    ctx.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vemrix
