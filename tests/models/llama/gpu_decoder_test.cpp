// The Llama-style families on the GPU: every tiny checkpoint of
// tests/data/decoders (PyTorch references) and stories260k (its golden
// outputs) loaded for the GPU give the reference logits within 1e-4 and the
// same greedy ids through the GPU decoder backend, as their CPU loads do.
#include "models/llama/gpu_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine/generation/gpu_decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/device/traffic.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "models/llama/llama_style_model.h"
#include "models/llama/model.h"
#include "models/mistral/model.h"
#include "models/phi/model.h"
#include "models/qwen/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kLlamaGpuRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kLlamaGpuStories = VEMRIX_TEST_DATA_DIR "/models/stories260k";
const std::filesystem::path kLlamaGpuTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

using LlamaGpuLoader = std::function<Result<std::shared_ptr<const DecoderLanguageModel>>(
    const std::filesystem::path&, std::shared_ptr<WgpuContext>, const std::optional<LoadConfig>&)>;

template <typename M>
LlamaGpuLoader llama_gpu_loader() {
    return [](const std::filesystem::path& p, std::shared_ptr<WgpuContext> ctx,
              const std::optional<LoadConfig>& options)
               -> Result<std::shared_ptr<const DecoderLanguageModel>> {
        auto m = M::load(p, std::nullopt, Device::Wgpu, std::move(ctx), options);
        if (!m.ok()) return std::move(m).error();
        return std::shared_ptr<const DecoderLanguageModel>(std::move(m).value());
    };
}

struct LlamaGpuFamilyCase {
    const char* family;
    LlamaGpuLoader load;
};

TEST(LlamaGpuFamilies, TinyCheckpointsMatchTheirReferences) {
    VEMRIX_GPU_CONTEXT(ctx);
    const LlamaGpuFamilyCase cases[] = {
        {"llama", llama_gpu_loader<LlamaModel>()},
        {"qwen2", llama_gpu_loader<QwenModel>()},
        {"mistral", llama_gpu_loader<MistralModel>()},
        {"phi3", llama_gpu_loader<PhiModel>()},
    };
    tw::ScratchDir dir("llama_gpu_families");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaGpuRefDir, c.family);
        tw::write_decoder_safetensors_dir(dir.path() / c.family, ref, kLlamaGpuTokenizer);
        auto m = c.load(dir.path() / c.family, ctx, std::nullopt);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        const DecoderLanguageModel& model = **m;
        EXPECT_EQ(model.device(), Device::Wgpu);
        EXPECT_EQ(model.cpu_ops(), nullptr);
        ASSERT_NE(model.gpu_ops(), nullptr);
        EXPECT_NE(model.gpu_ops()->gpu_decoder().as<LlamaGpuDecoder>(), nullptr);
        tw::expect_decoder_logits(tw::decoder_full_logits_gpu(model, ref.prompt), ref.logits,
                                  1e-4f);
        EXPECT_EQ(tw::decoder_greedy_through_gpu(model, ref.prompt, ref.greedy.size()), ref.greedy);
    }
}

// stories260k (a tied head, loaded from safetensors and from GGUF): the
// golden last-position logits and 64 golden greedy ids with their text.
TEST(LlamaGpuFamilies, Stories260kGivesTheGoldenOutputs) {
    VEMRIX_GPU_CONTEXT(ctx);
    const std::pair<const char*, const char*> cases[] = {
        {"", "prompt_once_upon_a_time"}, {"model.gguf", "prompt_sara_had_a_red_ball"}};
    for (const auto& [source, name] : cases) {
        SCOPED_TRACE(source);
        auto m = LlamaModel::load(kLlamaGpuStories / source, std::nullopt, Device::Wgpu, ctx);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        // The tied head shares the GPU word table's buffer.
        const DecoderPipeline& p = (*m)->pipeline();
        ASSERT_TRUE(p.lm_head.gpu_weights.has_value());
        if (p.embeddings.gpu() && std::string(source).empty()) {
            EXPECT_EQ(p.lm_head.gpu_weights->buffer(),
                      p.embeddings.gpu()->word_embeddings().buffer());
        }
        {
            SCOPED_TRACE(name);
            std::ifstream in(kLlamaGpuStories / "golden" / (std::string(name) + ".json"));
            const nlohmann::json g = nlohmann::json::parse(in);
            const auto prompt = g.at("prompt_ids").get<std::vector<uint32_t>>();
            const ArrayF32 logits = tw::decoder_full_logits_gpu(**m, prompt);
            const auto last = g.at("last_logits").get<std::vector<float>>();
            ASSERT_EQ(logits.dim(2), last.size());
            for (size_t v = 0; v < last.size(); ++v)
                ASSERT_NEAR(logits(0, prompt.size() - 1, v), last[v],
                            1e-4 * std::max(1.0f, std::fabs(last[v])))
                    << v;
            const auto greedy = tw::decoder_greedy_through_gpu(**m, prompt, 64);
            EXPECT_EQ(greedy, g.at("greedy").at("new_ids").get<std::vector<uint32_t>>());
            EXPECT_EQ((*m)->decode(greedy).value(),
                      g.at("greedy").at("new_ids_decoded").get<std::string>());
        }
    }
}

// With the head kept on the CPU the GPU projection reads the hidden states
// back in the middle of the frame: the recorded layers must have run first.
TEST(LlamaGpuFamilies, CpuHeadFallbackReadsTheComputedHiddenStates) {
    VEMRIX_GPU_CONTEXT(ctx);
    const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaGpuRefDir, "llama");
    tw::ScratchDir dir("llama_gpu_cpu_head");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kLlamaGpuTokenizer);
    LoadConfig options;
    options.offload_lm_head = true;
    auto m = LlamaModel::load(dir.path(), std::nullopt, Device::Wgpu, ctx, options);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const DecoderPipeline& p = (*m)->pipeline();
    EXPECT_EQ(p.plan.lm_head, Device::Cpu);
    EXPECT_FALSE(p.lm_head.gpu_weights.has_value());
    tw::expect_decoder_logits(tw::decoder_full_logits_gpu(**m, ref.prompt), ref.logits, 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_gpu(**m, ref.prompt, 6),
              std::vector<uint32_t>(ref.greedy.begin(), ref.greedy.begin() + 6));
}

// Cache factories: the head size of the metadata, the capacity override for
// Llama only, and the context's absence reported in each family's words.
TEST(LlamaGpuFamilies, GpuCachesFollowTheFamilyRules) {
    VEMRIX_GPU_CONTEXT(ctx);
    const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaGpuRefDir, "llama");
    tw::ScratchDir dir("llama_gpu_caches");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kLlamaGpuTokenizer);
    LoadConfig options;
    options.kv_cache_capacity = 40;
    struct Case {
        const char* family;
        LlamaGpuLoader load;
        size_t capacity;
    };
    const Case cases[] = {{"llama", llama_gpu_loader<LlamaModel>(), 40},
                          {"mistral", llama_gpu_loader<MistralModel>(), 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        auto m = c.load(dir.path(), ctx, options);
        ASSERT_TRUE(m.ok()) << m.error().to_string();
        auto cache = (*m)->new_cache(1, 12);
        ASSERT_TRUE(cache.ok()) << cache.error().to_string();
        const auto* gpu = kv_cache_as<GpuKVCache>(**cache);
        ASSERT_NE(gpu, nullptr);
        EXPECT_EQ(gpu->capacity(), c.capacity);
        EXPECT_EQ(gpu->num_layers(), 2u);
        EXPECT_EQ(gpu->k_cache(0).shape(), (std::vector<size_t>{1, 2, c.capacity, 8}));
    }
}

// The per-token traffic of a decode step: one submission, one logits row
// read back, a few dispatches per layer.
TEST(LlamaGpuFamilies, DecodeStepTrafficIsOneRowAndOneSubmission) {
    VEMRIX_GPU_CONTEXT(ctx);
    const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaGpuRefDir, "llama");
    tw::ScratchDir dir("llama_gpu_traffic");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kLlamaGpuTokenizer);
    auto m = LlamaModel::load(dir.path(), std::nullopt, Device::Wgpu, ctx);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    auto backend = GpuDecoderBackend::create(ctx).value();
    auto cache = (*m)->new_cache(1, 16).value();
    const auto prompt = Array<uint32_t>::from_vector({1, ref.prompt.size()}, ref.prompt);
    ASSERT_TRUE(backend->prefill(**m, prompt, *cache).ok());
    auto input = backend->new_token_input().value();
    ASSERT_TRUE(backend->set_token(*input, 5).ok());
    const GpuTraffic before = gpu_traffic();
    auto logits = backend->decode_one(*input, **m, *cache);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    const GpuTraffic t = gpu_traffic() - before;
    EXPECT_EQ(logits->size(), 64u);
    EXPECT_EQ(t.submissions, 1u);
    EXPECT_EQ(t.bytes_read_back, 64u * sizeof(float));
    // Per layer 10 passes: norm; query, key and value projections; biases,
    // rotation and the cache write; attention; output projection with the
    // residual; norm; gated feed-forward; down projection with the residual.
    // Then the lookup, the final norm, the last-position slice and the head.
    EXPECT_EQ(t.dispatches, 2u * 10u + 4u);
}

// Block-quantized GGUF files on the GPU: the token table stays in its stored
// blocks (the lookup dequantizes them), the projections read their blocks,
// and the logits stay as near the float reference as the CPU's (which also
// quantizes its activations). A tied Q8_0 table is the head's copy too.
TEST(LlamaGpuFamilies, QuantizedGgufTablesStayInTheirBlocks) {
    VEMRIX_GPU_CONTEXT(ctx);
    tw::ScratchDir dir("llama_gpu_blocks");
    struct Case {
        const char* family;
        tw::GgufMatrixKind kind;
        DType table;
        float tol;  // of the largest reference logit; the CPU's bounds
    };
    const Case cases[] = {{"llama_blocks", tw::GgufMatrixKind::Q8_0, DType::Q8_0, 0.02f},
                          {"llama_blocks", tw::GgufMatrixKind::Q6_K, DType::Q6_K, 0.06f},
                          {"llama_blocks", tw::GgufMatrixKind::Q4_K, DType::Q4_K, 0.2f},
                          {"qwen2", tw::GgufMatrixKind::Q8_0, DType::Q8_0, 0.1f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.family, c.table));
        const tw::DecoderReference ref = tw::read_decoder_reference(kLlamaGpuRefDir, c.family);
        const auto sub = dir.path() / fmt::format("{}_{}", c.family, c.table);
        std::filesystem::create_directories(sub);
        const bool qwen = std::string(c.family) == "qwen2";
        if (qwen)
            tw::write_arch_gguf(sub / "model.gguf", ref, c.kind, "qwen2");
        else
            tw::write_llama_gguf(sub / "model.gguf", ref, c.kind);
        std::filesystem::copy_file(kLlamaGpuTokenizer, sub / "tokenizer.json");
        auto loaded = qwen ? llama_gpu_loader<QwenModel>()(sub / "model.gguf", ctx, std::nullopt)
                           : llama_gpu_loader<LlamaModel>()(sub / "model.gguf", ctx, std::nullopt);
        ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
        const auto* model = dynamic_cast<const LlamaStyleModel*>(loaded->get());
        ASSERT_NE(model, nullptr);
        const DecoderPipeline& p = model->pipeline();
        const GpuTensor& table = p.embeddings.gpu()->word_embeddings();
        EXPECT_EQ(table.dtype(), c.table);
        if (qwen) {
            ASSERT_TRUE(p.lm_head.gpu_weights.has_value());
            EXPECT_EQ(p.lm_head.gpu_weights->buffer(), table.buffer());
        }
        const ArrayF32 logits = tw::decoder_full_logits_gpu(*model, ref.prompt);
        float scale = 0.0f, worst = 0.0f;
        for (const auto& row : ref.logits)
            for (float v : row) scale = std::max(scale, std::fabs(v));
        for (size_t s = 0; s < ref.prompt.size(); ++s)
            for (size_t v = 0; v < ref.logits[s].size(); ++v)
                worst = std::max(worst, std::fabs(logits(0, s, v) - ref.logits[s][v]));
        EXPECT_LE(worst, c.tol * scale) << "worst " << worst << " of " << scale;
    }
}

// 300 greedy steps of stories260k: every step's temporaries have the same
// sizes whatever the number of cached positions, so after warm-up the pool
// holds the same buffers step after step. One GPU copy of the token table
// serves the lookup, the pipeline and the tied head.
TEST(LlamaGpuFamilies, PooledMemoryStopsGrowingOverThreeHundredSteps) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto made = WgpuContext::create();  // a pool of its own
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto ctx = *made;
    auto m = LlamaModel::load(kLlamaGpuStories, std::nullopt, Device::Wgpu, ctx);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const DecoderPipeline& p = (*m)->pipeline();
    const auto* stack = p.gpu_decoder->embeddings_if_any();
    ASSERT_NE(stack, nullptr);
    ASSERT_TRUE(p.embeddings.gpu().has_value());
    ASSERT_TRUE(p.lm_head.gpu_weights.has_value());
    EXPECT_EQ(p.embeddings.gpu()->word_embeddings().buffer(),
              stack->gpu()->word_embeddings().buffer());
    EXPECT_EQ(p.lm_head.gpu_weights->buffer(), stack->gpu()->word_embeddings().buffer());

    auto backend = WgpuDecoderBackend::create(ctx).value();
    const std::vector<uint32_t> prompt{1, 403, 407, 261, 378};
    auto cache = (*m)->new_cache(1, prompt.size() + 300).value();
    auto logits =
        backend->prefill(**m, Array<uint32_t>::from_vector({1, prompt.size()}, prompt), *cache);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    auto input = backend->new_token_input().value();
    const auto pool_state = [&] {
        auto g = ctx->inference_pool()->try_lock();
        EXPECT_TRUE(g.has_value());
        return std::make_pair(g->pool().pooled_bytes(), g->pool().buffer_count());
    };
    std::pair<uint64_t, size_t> warm{};
    for (size_t step = 0; step < 300; ++step) {
        const auto next = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) -
                                                logits->begin());
        ASSERT_TRUE(backend->set_token(*input, next).ok());
        logits = backend->decode_one(*input, **m, *cache);
        ASSERT_TRUE(logits.ok()) << logits.error().to_string();
        if (step == 4) warm = pool_state();
        if (step > 4) {
            ASSERT_EQ(pool_state(), warm) << "step " << step;
        }
    }
    EXPECT_GT(warm.first, 0u);
    EXPECT_EQ(cache->seq_length(), prompt.size() + 300);
    // The step's temporaries: a few hidden rows and one logits row, far
    // below a megabyte.
    EXPECT_LT(warm.first, uint64_t{1} << 20);
}

}  // namespace
}  // namespace vemrix
