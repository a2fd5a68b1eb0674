// The GPU decoder backend over real GPU models (the tiny Llama and GPT-2
// checkpoints of tests/data/decoders): generation gives the CPU's greedy
// text, the staging buffer is reused and replaced, the readback time-out is
// a GpuTimeoutError after which the next step reads fresh logits, and the
// errors before a submission leave the cache alone with one warning for the
// dropped frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/base/log.h"
#include "engine/generation/decoder_generator.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/device/traffic.h"
#include "models/gpt2/model.h"
#include "models/llama/model.h"
#include "support/decoder_checkpoints.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kGpuBackendRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kGpuBackendTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

std::string gpu_backend_collect(TokenReceiver rx, std::vector<uint32_t>* ids = nullptr) {
    std::string text;
    while (auto item = rx.recv()) {
        if (!item->ok()) {
            ADD_FAILURE() << item->error().to_string();
            continue;
        }
        if ((*item)->kind != TokenKind::Generated) continue;
        text += (*item)->text;
        if (ids) ids->push_back((*item)->id);
    }
    return text;
}

Array<uint32_t> gpu_backend_row(const std::vector<uint32_t>& v) {
    return Array<uint32_t>::from_vector({1, v.size()}, v);
}

class GpuBackendTiny : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ref_ = new tw::DecoderReference(tw::read_decoder_reference(kGpuBackendRefDir, "llama"));
        dir_ = new tw::ScratchDir("gpu_backend_llama");
        tw::write_decoder_safetensors_dir(dir_->path(), *ref_, kGpuBackendTokenizer);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete ref_;
    }
    std::shared_ptr<const LlamaModel> load(const std::shared_ptr<WgpuContext>& ctx) {
        auto m =
            LlamaModel::load(dir_->path(), std::nullopt, ctx ? Device::Wgpu : Device::Cpu, ctx);
        EXPECT_TRUE(m.ok()) << m.error().to_string();
        return m.ok() ? std::move(m).value() : nullptr;
    }
    static inline tw::DecoderReference* ref_ = nullptr;
    static inline tw::ScratchDir* dir_ = nullptr;
};

// The same greedy text through the generator on both devices, for the
// Pipelined (Llama) and the Legacy (GPT-2) loops.
TEST_F(GpuBackendTiny, GeneratorGivesTheCpuGreedyText) {
    VEMRIX_GPU_CONTEXT(ctx);
    tw::ScratchDir gpt2_dir("gpu_backend_gpt2");
    const auto gpt2_ref = tw::read_decoder_reference(kGpuBackendRefDir, "gpt2");
    tw::write_decoder_safetensors_dir(gpt2_dir.path(), gpt2_ref, kGpuBackendTokenizer);
    struct Case {
        const char* name;
        std::shared_ptr<const DecoderLanguageModel> cpu, gpu;
        std::vector<uint32_t> prompt, greedy;
    };
    std::vector<Case> cases;
    cases.push_back({"llama", load(nullptr), load(ctx), ref_->prompt, ref_->greedy});
    auto g_cpu = Gpt2Model::load(gpt2_dir.path(), ModelType::Gpt2, Device::Cpu, nullptr, {});
    auto g_gpu = Gpt2Model::load(gpt2_dir.path(), ModelType::Gpt2, Device::Wgpu, ctx, {});
    ASSERT_TRUE(g_cpu.ok() && g_gpu.ok());
    cases.push_back({"gpt2", *g_cpu, *g_gpu, gpt2_ref.prompt, gpt2_ref.greedy});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.cpu && c.gpu);
        GenerationConfig config;
        config.max_new_tokens = c.greedy.size();
        auto cpu_gen = DecoderGenerator::create(c.cpu).value();
        auto gpu_gen = DecoderGenerator::create(c.gpu).value();
        EXPECT_TRUE(gpu_gen.backend().is_gpu());
        std::vector<uint32_t> cpu_ids, gpu_ids;
        const std::string cpu_text =
            gpu_backend_collect(cpu_gen.generate_stream_ids(c.prompt, config).value(), &cpu_ids);
        const std::string gpu_text =
            gpu_backend_collect(gpu_gen.generate_stream_ids(c.prompt, config).value(), &gpu_ids);
        EXPECT_EQ(gpu_ids, c.greedy);
        EXPECT_EQ(gpu_ids, cpu_ids);
        EXPECT_EQ(gpu_text, cpu_text);
        EXPECT_FALSE(gpu_text.empty());
    }
}

// One staging buffer per logits size; a time-out drops it (it may still map
// later) and the next step reads correct logits through a new one.
TEST_F(GpuBackendTiny, StagingBufferReuseAndReadbackTimeout) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto model = load(ctx);
    ASSERT_TRUE(model);
    auto cpu_model = load(nullptr);
    TimedReadbackOptions instant;
    instant.timeout = std::chrono::nanoseconds(0);
    auto patient = WgpuDecoderBackend::create(ctx).value();
    auto hasty = WgpuDecoderBackend::create(ctx, instant).value();
    EXPECT_EQ(patient->limits().timeout, std::chrono::seconds(30));
    EXPECT_EQ(patient->limits().poll_interval, std::chrono::milliseconds(1));

    auto cache = model->new_cache(1, 32).value();
    ASSERT_TRUE(patient->prefill(*model, gpu_backend_row(ref_->prompt), *cache).ok());
    ASSERT_TRUE(patient->prefill(*model, gpu_backend_row(ref_->prompt), *cache).ok());
    EXPECT_EQ(patient->staging_buffers_created(), 1u);

    // A zero limit gives up at the first look unless the map was already
    // there: a few tries make the time-out certain enough.
    auto hasty_cache = model->new_cache(1, 32).value();
    std::vector<uint32_t> seq = ref_->prompt;
    Result<std::vector<float>> r = Error("not run");
    for (int i = 0; i < 8; ++i) {
        if (i == 0) {
            r = hasty->prefill(*model, gpu_backend_row(seq), *hasty_cache);
        } else {
            seq.push_back(7);
            r = hasty->decode_step(*model, DecoderInput(gpu_backend_row({7})), *hasty_cache);
        }
        if (!r.ok()) break;
    }
    ASSERT_FALSE(r.ok()) << "no time-out in eight steps";
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind("GPU operation 'buffer_map_read' timed out after 0.", 0), 0u) << text;
    EXPECT_NE(text.find("(limit: 0.00s)"), std::string::npos) << text;
    ASSERT_TRUE(hasty->last_timeout().has_value());
    EXPECT_EQ(hasty->last_timeout()->operation, "buffer_map_read");
    // The error value keeps the time-out's type and fields, also wrapped.
    const Error wrapped = r.error().context("generation failed");
    for (const Error* e : {&r.error(), &wrapped}) {
        const auto* detail = e->detail<GpuTimeoutError>();
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->operation, "buffer_map_read");
        EXPECT_EQ(detail->timeout, std::chrono::nanoseconds(0));
        EXPECT_GE(detail->elapsed, std::chrono::nanoseconds(0));
    }
    // The frame was submitted: the cache holds the step's position.
    EXPECT_EQ(hasty_cache->seq_length(), seq.size());

    // The next step of the same backend takes a fresh staging buffer and
    // reads the logits of a full causal pass.
    const uint64_t made = hasty->staging_buffers_created();
    hasty->set_limits(TimedReadbackOptions{});
    seq.push_back(3);
    auto next = hasty->decode_step(*model, DecoderInput(gpu_backend_row({3})), *hasty_cache);
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    EXPECT_EQ(hasty->staging_buffers_created(), made + 1);
    const CpuDecoderOps* ops = cpu_model->cpu_ops();
    auto full = ops->forward_logits(gpu_backend_row(seq), ops->causal_mask(seq.size(), 0).value(),
                                    0, nullptr);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(next->size(), full->dim(2));
    for (size_t v = 0; v < next->size(); ++v)
        ASSERT_NEAR((*next)[v], (*full)(0, seq.size() - 1, v),
                    1e-4 * std::max(1.0f, std::fabs((*full)(0, seq.size() - 1, v))))
            << v;
}

// Errors found before the frame is submitted leave the cache as it was; a
// frame opened and then dropped warns once.
TEST_F(GpuBackendTiny, ErrorsBeforeSubmissionLeaveTheCacheAlone) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto model = load(ctx);
    auto cpu_model = load(nullptr);
    ASSERT_TRUE(model && cpu_model);
    auto backend = WgpuDecoderBackend::create(ctx).value();
    const Array<uint32_t> prompt = gpu_backend_row(ref_->prompt);

    struct Case {
        const char* name;
        const DecoderLanguageModel* model;
        std::unique_ptr<KVCache> cache;
        std::string message;
        size_t warnings;  // "dropped without submission" records
    };
    std::vector<Case> cases;
    cases.push_back({"cpu model", cpu_model.get(), model->new_cache(1, 16).value(),
                     "model does not support gpu execution", 0});
    cases.push_back({"cpu cache", model.get(), cpu_model->new_cache(1, 16).value(),
                     "expected GpuKVCache for gpu backend", 0});
    cases.push_back({"full cache", model.get(), model->new_cache(1, 5).value(),
                     "GpuKVCache overflow: tried to set seq_length to 7 but capacity is 5. "
                     "Current: 0, adding: 7. This indicates a bug in the generation loop.",
                     0});
    // Ids past the vocabulary are refused before anything is recorded (the
    // GPU lookup would give zero rows): the CPU's text.
    cases.push_back({"id past the vocabulary", model.get(), model->new_cache(1, 16).value(),
                     "token id 64 is outside the vocabulary of 64 entries", 0});
    // A cache with one layer for a two-layer model: the second layer's
    // write is refused while the frame records.
    cases.push_back({"short cache", model.get(),
                     std::unique_ptr<KVCache>(GpuKVCache::create(ctx, 1, 1, 2, 8, 16).value()),
                     "Layer index 1 out of bounds", 1});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture(log::Level::Warn);
        const GpuTraffic before = gpu_traffic();
        Array<uint32_t> ids = prompt.to_owned();
        if (std::string(c.name) == "id past the vocabulary") ids(0, 3) = 64;
        auto r = backend->prefill(*c.model, ids, *c.cache);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
        EXPECT_EQ(c.cache->seq_length(), 0u);
        EXPECT_EQ((gpu_traffic() - before).submissions, 0u);
        EXPECT_EQ(capture.sink().count_containing(
                      "GpuFrameContext dropped without submission. Work discarded."),
                  c.warnings);
    }
    // A cache filled exactly to its capacity is accepted.
    auto exact = model->new_cache(1, ref_->prompt.size()).value();
    EXPECT_TRUE(backend->prefill(*model, prompt, *exact).ok());
    EXPECT_EQ(exact->seq_length(), ref_->prompt.size());
    EXPECT_EQ(backend->prefill(*model, Array<uint32_t>::zeros({1, 0}), *exact).error().to_string(),
              "cannot prefill with empty tokens");
    // The one-token step checks the id the host wrote into the GPU input.
    auto input = backend->new_token_input().value();
    ASSERT_TRUE(backend->set_token(*input, 70).ok());
    auto step_cache = model->new_cache(1, 16).value();
    const GpuTraffic before = gpu_traffic();
    auto r = backend->decode_one(*input, *model, *step_cache);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "token id 70 is outside the vocabulary of 64 entries");
    EXPECT_EQ((gpu_traffic() - before).submissions, 0u);
    EXPECT_EQ(step_cache->seq_length(), 0u);
}

// The context lives while a task holds it and is freed with the last one:
// the model and its generator (with the backend) each hold a handle.
TEST_F(GpuBackendTiny, ContextIsFreedWithTheLastHolder) {
    VEMRIX_GPU_CONTEXT(shared_ctx);
    (void)shared_ctx;
    auto ctx = WgpuContext::create();
    ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
    std::shared_ptr<WgpuContext> own = std::move(ctx).value();
    std::weak_ptr<WgpuContext> weak = own;
    auto model = load(own);
    ASSERT_TRUE(model);
    own.reset();
    auto gen = std::make_unique<DecoderGenerator>(DecoderGenerator::create(model).value());
    GenerationConfig config;
    config.max_new_tokens = 3;
    gpu_backend_collect(gen->generate_stream_ids(ref_->prompt, config).value());
    model.reset();
    EXPECT_FALSE(weak.expired());  // the generator still holds the model and the backend
    gen.reset();
    // The generation's thread lets go of its handles as it ends.
    for (int i = 0; i < 200 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vemrix
