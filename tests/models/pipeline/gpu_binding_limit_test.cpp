// Every family on a GPU context whose storage bindings are capped far below
// the tiny checkpoints' tables and weights: tables and weights go up as row
// ranges, long prompts run in pieces and encoder batches in sub-batches, no
// binding exceeds the cap (a larger one stops), and the results equal the
// CPU's: logits within 1e-4 relative at every step and the same greedy ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/generation/cpu_decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "models/cross_encoder/cross_encoder.h"
#include "models/gpt2/model.h"
#include "models/llama/model.h"
#include "models/mistral/model.h"
#include "models/phi/model.h"
#include "models/qwen/model.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "support/decoder_checkpoints.h"
#include "support/encoder_reference.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kLimitRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kLimitStories = VEMRIX_TEST_DATA_DIR "/models/stories260k";
const std::filesystem::path kLimitTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

using SharedModel = std::shared_ptr<const DecoderLanguageModel>;

// |got - want| <= tol · max(1, |want|) everywhere; the first failure is reported.
void limit_expect_close(const std::vector<float>& got, const std::vector<float>& want,
                        const std::string& what, float tol = 1e-4f) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::fabs(got[i] - want[i]), tol * std::max(1.0f, std::fabs(want[i])))
            << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

uint32_t limit_argmax(const std::vector<float>& v) {
    return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Prefill then `steps` greedy one-token steps on both devices, the CPU's ids
// fed to both; every step's logits compared. Returns the GPU's greedy ids.
std::vector<uint32_t> limit_compare_decoders(const DecoderLanguageModel& cpu,
                                             const DecoderLanguageModel& gpu,
                                             const std::vector<uint32_t>& prompt, size_t steps) {
    std::vector<uint32_t> ids;
    const size_t capacity = prompt.size() + steps + to_number(gpu.loop_kind());
    auto cpu_cache = cpu.new_cache(1, capacity);
    auto gpu_cache = gpu.new_cache(1, capacity);
    auto backend = WgpuDecoderBackend::create(gpu.context());
    if (!cpu_cache.ok() || !gpu_cache.ok() || !backend.ok()) {
        ADD_FAILURE() << "no caches or backend: "
                      << (gpu_cache.ok() ? "" : gpu_cache.error().to_string());
        return ids;
    }
    const Array<uint32_t> row = Array<uint32_t>::from_vector({1, prompt.size()}, prompt);
    auto want = CpuDecoderBackend::prefill(cpu, row, **cpu_cache);
    auto got = (*backend)->prefill(gpu, row, **gpu_cache);
    if (!want.ok() || !got.ok()) {
        ADD_FAILURE() << (got.ok() ? want.error().to_string() : got.error().to_string());
        return ids;
    }
    auto input = (*backend)->new_token_input();
    if (!input.ok()) {
        ADD_FAILURE() << input.error().to_string();
        return ids;
    }
    for (size_t step = 0;; ++step) {
        limit_expect_close(*got, *want, "step " + std::to_string(step));
        const uint32_t next = limit_argmax(*want);
        ids.push_back(limit_argmax(*got));
        if (ids.size() == steps) break;
        EXPECT_TRUE((*backend)->set_token(**input, next).ok());
        const Array<uint32_t> one = Array<uint32_t>::from_vector({1, 1}, {next});
        want = CpuDecoderBackend::decode_one(cpu, one, prompt.size() + ids.size(), **cpu_cache);
        got = (*backend)->decode_one(**input, gpu, **gpu_cache);
        if (!want.ok() || !got.ok()) {
            ADD_FAILURE() << (got.ok() ? want.error().to_string() : got.error().to_string());
            return ids;
        }
    }
    return ids;
}

std::vector<uint32_t> limit_prompt(size_t n, uint32_t vocab, uint32_t seed) {
    std::vector<uint32_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = (seed + 7 * static_cast<uint32_t>(i * i + 3 * i)) % vocab;
    return p;
}

template <typename M>
Result<SharedModel> limit_load(const std::filesystem::path& dir, Device device,
                               std::shared_ptr<WgpuContext> ctx) {
    auto m = M::load(dir, std::nullopt, device, std::move(ctx), std::nullopt);
    if (!m.ok()) return std::move(m).error();
    return SharedModel(std::move(m).value());
}

struct LimitDecoderCase {
    const char* family;
    Result<SharedModel> (*load)(const std::filesystem::path&, Device, std::shared_ptr<WgpuContext>);
};

// Every matrix of these checkpoints but the 32 x 32 projections exceeds
// 4 KiB, and a 30-token prompt's temporaries exceed it too.
TEST(GpuBindingLimit, LlamaStyleFamiliesMatchTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    ASSERT_EQ(ctx->storage_binding_limit(), 4096u);
    const LimitDecoderCase cases[] = {{"llama", &limit_load<LlamaModel>},
                                      {"qwen2", &limit_load<QwenModel>},
                                      {"mistral", &limit_load<MistralModel>},
                                      {"phi3", &limit_load<PhiModel>}};
    tw::ScratchDir dir("gpu_binding_limit");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        const tw::DecoderReference ref = tw::read_decoder_reference(kLimitRefDir, c.family);
        tw::write_decoder_safetensors_dir(dir.path() / c.family, ref, kLimitTokenizer);
        auto cpu = c.load(dir.path() / c.family, Device::Cpu, nullptr);
        auto gpu = c.load(dir.path() / c.family, Device::Wgpu, ctx);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto* tables = (*gpu)->gpu_ops()->gpu_decoder().embeddings_if_any();
        ASSERT_NE(tables, nullptr);
        EXPECT_TRUE(tables->gpu()->word_embeddings().is_row_split());
        // The pipeline's table is the stack's, and a tied head reads it too.
        const auto* llama = dynamic_cast<const LlamaStyleModel*>(gpu->get());
        ASSERT_NE(llama, nullptr);
        const auto table_parts = tables->gpu()->word_embeddings().row_chunks();
        const auto pipeline_parts =
            llama->pipeline().embeddings.gpu()->word_embeddings().row_chunks();
        ASSERT_EQ(pipeline_parts.size(), table_parts.size());
        for (size_t i = 0; i < table_parts.size(); ++i)
            EXPECT_EQ(pipeline_parts[i].tensor.buffer(), table_parts[i].tensor.buffer());
        if (ref.config.value("tie_word_embeddings", false)) {
            const auto head_parts = llama->pipeline().lm_head.gpu_weights->row_chunks();
            ASSERT_EQ(head_parts.size(), table_parts.size());
            for (size_t i = 0; i < table_parts.size(); ++i)
                EXPECT_EQ(head_parts[i].tensor.buffer(), table_parts[i].tensor.buffer());
        }
        auto backend = gpu_test::value_or_fail(WgpuDecoderBackend::create(ctx));
        EXPECT_LT(backend->positions_per_frame(**gpu, 1), 30u);
        const auto prompt = limit_prompt(30, 64, 5);
        EXPECT_EQ(limit_compare_decoders(**cpu, **gpu, prompt, 20).size(), 20u);
    }
}

// stories260k (tied head, 512 x 64 table, 172-wide feed-forward, rotary
// tables of 512 positions) at 8 KiB, from safetensors and from GGUF.
TEST(GpuBindingLimit, Stories260kMatchesTheCpu) {
    auto ctx = gpu_test::capped_context(8192);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    for (const char* source : {"", "model.gguf"}) {
        SCOPED_TRACE(source);
        auto cpu = limit_load<LlamaModel>(kLimitStories / source, Device::Cpu, nullptr);
        auto gpu = limit_load<LlamaModel>(kLimitStories / source, Device::Wgpu, ctx);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto prompt = limit_prompt(20, 512, 11);
        EXPECT_EQ(limit_compare_decoders(**cpu, **gpu, prompt, 40).size(), 40u);
    }
}

TEST(GpuBindingLimit, Gpt2MatchesTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    const tw::DecoderReference ref = tw::read_decoder_reference(kLimitRefDir, "gpt2");
    tw::ScratchDir dir("gpu_binding_limit_gpt2");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kLimitTokenizer);
    auto cpu = Gpt2Model::load(dir.path(), ModelType::Gpt2, Device::Cpu, nullptr, std::nullopt);
    auto gpu = Gpt2Model::load(dir.path(), ModelType::Gpt2, Device::Wgpu, ctx, std::nullopt);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    // The tied head reads the decoder's table (row ranges above the cap).
    const auto* tables = (*gpu)->gpu_ops()->gpu_decoder().embeddings_if_any();
    ASSERT_NE(tables, nullptr);
    const auto parts = tables->gpu()->word_embeddings().row_chunks();
    ASSERT_GE(parts.size(), 2u);
    ASSERT_TRUE((*gpu)->gpu_lm_head().has_value());
    const auto head_parts = (*gpu)->gpu_lm_head()->row_chunks();
    ASSERT_EQ(head_parts.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(head_parts[i].tensor.buffer(), parts[i].tensor.buffer());
    const auto prompt = limit_prompt(12, 64, 3);
    EXPECT_EQ(limit_compare_decoders(**cpu, **gpu, prompt, 16).size(), 16u);
}

// The real (unpadded) token rows of [batch, seq, hidden] values.
std::vector<float> limit_real_rows(const ArrayF32& hidden, const ArrayF32& mask) {
    std::vector<float> out;
    const std::vector<float> all = hidden.to_vector(), m = mask.to_vector();
    const size_t h = hidden.dim(2);
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] != 0.0f) out.insert(out.end(), all.begin() + i * h, all.begin() + (i + 1) * h);
    return out;
}

// Encoders at 4 KiB: the word tables, position tables and feed-forward
// matrices exceed it, and one batch row of these texts takes most of it, so
// every batch runs one row per frame.
TEST(GpuBindingLimit, EncodersMatchTheCpu) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    for (const char* name : {"minilm", "nomic", "mpnet"}) {
        SCOPED_TRACE(name);
        const auto ref = tw::encoder_reference(name);
        auto cpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Cpu, nullptr,
                                         std::nullopt, std::nullopt);
        auto gpu = SentenceEncoder::load(tw::encoder_data_dir(name), Device::Wgpu, ctx,
                                         std::nullopt, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto texts = ref["texts"].get<std::vector<std::string>>();
        const auto& encoder = (*gpu)->gpu_encoder();
        const size_t seq = ref["seq"];
        // The batch takes more than one frame.
        ASSERT_GT(texts.size() * encoder.row_bytes(seq), ctx->storage_binding_limit());
        auto got = (*gpu)->encode_batch_hidden(texts);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto want = (*cpu)->encode_batch_hidden(texts).value();
        tw::expect_close_rel(limit_real_rows(got->hidden, got->mask),
                             limit_real_rows(want.hidden, want.mask), 1e-4,
                             std::string(name) + " hidden states");
    }
    for (const char* name : {"distilbert_classifier", "roberta_classifier"}) {
        SCOPED_TRACE(name);
        const auto ref = tw::encoder_reference(name);
        auto cpu = SequenceClassifier::load(tw::encoder_data_dir(name), Device::Cpu, nullptr,
                                            std::nullopt);
        auto gpu =
            SequenceClassifier::load(tw::encoder_data_dir(name), Device::Wgpu, ctx, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        const auto texts = ref["texts"].get<std::vector<std::string>>();
        auto got = (*gpu)->forward(texts);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        auto want = (*cpu)->forward(texts).value();
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            tw::expect_close_rel((*got)[i], want[i], 1e-4, std::string(name) + " logits");
    }
    {
        const auto ref = tw::encoder_reference("minilm_cross_encoder");
        auto cpu = CrossEncoder::load(tw::encoder_data_dir("minilm_cross_encoder"), Device::Cpu,
                                      nullptr, std::nullopt, std::nullopt);
        auto gpu = CrossEncoder::load(tw::encoder_data_dir("minilm_cross_encoder"), Device::Wgpu,
                                      ctx, std::nullopt, std::nullopt);
        ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
        ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& p : ref["pairs"]) pairs.emplace_back(p[0], p[1]);
        auto got = (*gpu)->score_pairs(pairs);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        tw::expect_close_rel(*got, (*cpu)->score_pairs(pairs).value(), 1e-4,
                             "cross-encoder scores");
    }
}

// A binding the plans missed stops with the cap in the message instead of
// failing the whole frame on the device.
TEST(GpuBindingLimit, ABindingAboveTheCapStops) {
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    auto add = gpu_test::value_or_fail(GpuAdd::create(ctx));
    auto big = GpuTensor::uninitialized(ctx, {2048}, DType::F32, "big");
    auto frame = GpuFrameContext::begin(ctx);
    try {
        add.encode(frame.resources().encoder, big, big, big);
        ADD_FAILURE() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the storage-binding limit of 4096 bytes"),
                  std::string::npos)
            << e.what();
    }
    (void)frame.take_encoder();
    EXPECT_TRUE(frame.finish().ok());
    // A cache layer above the cap is refused when the cache is made.
    auto cache = GpuKVCache::create(ctx, 1, 1, 4, 64, 8);
    ASSERT_FALSE(cache.ok());
    EXPECT_NE(cache.error().to_string().find("above the storage-binding limit"), std::string::npos);
}

}  // namespace
}  // namespace vemrix
