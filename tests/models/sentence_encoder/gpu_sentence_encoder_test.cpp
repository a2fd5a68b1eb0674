// The sentence encoders on the GPU: every tiny checkpoint (BERT as
// all-MiniLM-L6-v2 stores it, nomic-bert with rotary positions and a gated
// feed-forward, MPNet with its relative-position bias) gives the CPU's
// hidden states and vectors and the PyTorch reference's, padded batches
// included.
#include <gtest/gtest.h>

#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "engine/gpu/gpu_test_util.h"
#include "models/sentence_encoder/sentence_encoder.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// The real (unpadded) token rows of [batch, seq, hidden] values.
std::vector<float> gpu_sentence_real_rows(const std::vector<float>& all,
                                          const std::vector<float>& mask, size_t hidden) {
    std::vector<float> out;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0.0f)
            out.insert(out.end(), all.begin() + i * hidden, all.begin() + (i + 1) * hidden);
    return out;
}

class GpuSentenceEncoderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GpuSentenceEncoderTest, HiddenStatesAndEveryPoolingMatchTheCpuAndTheReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    const std::string name = GetParam();
    const nlohmann::json ref = encoder_reference(name);
    auto gpu = SentenceEncoder::load(encoder_data_dir(name), Device::Wgpu, ctx, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    auto cpu = SentenceEncoder::load(encoder_data_dir(name), Device::Cpu, nullptr, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    // The GPU load builds the GPU encoder alone.
    EXPECT_TRUE((*gpu)->has_gpu_encoder());
    EXPECT_EQ((*gpu)->cpu_encoder_if_any(), nullptr);
    EXPECT_EQ((*gpu)->gpu_encoder().num_layers(), (*cpu)->cpu_encoder().num_layers());
    EXPECT_EQ((*gpu)->gpu_encoder().hidden_size(), (*cpu)->cpu_encoder().hidden_size());
    // The pipeline's tables are the GPU encoder's (one upload), on the GPU only.
    const auto* enc = dynamic_cast<const GpuTransformerEncoder*>(&(*gpu)->gpu_encoder());
    ASSERT_NE(enc, nullptr);
    const LoadedEmbeddings& tables = (*gpu)->pipeline().embeddings;
    ASSERT_TRUE(tables.has_gpu());
    EXPECT_FALSE(tables.has_cpu());
    EXPECT_EQ(tables.gpu()->word_embeddings().buffer(),
              enc->embeddings().gpu()->word_embeddings().buffer());

    const auto texts = ref["texts"].get<std::vector<std::string>>();
    auto states = (*gpu)->encode_batch_hidden(texts);
    ASSERT_TRUE(states.ok()) << states.error().to_string();
    auto cpu_states = (*cpu)->encode_batch_hidden(texts).value();
    const size_t B = ref["batch"], S = ref["seq"], H = ref["hidden"];
    ASSERT_EQ(states->hidden.shape(), (Shape{B, S, H}));
    const std::vector<float> mask = json_floats(ref["mask"]);
    EXPECT_EQ(states->mask.to_vector(), mask);
    const auto got = gpu_sentence_real_rows(states->hidden.to_vector(), mask, H);
    expect_close_rel(got, gpu_sentence_real_rows(json_floats(ref["hidden_states"]), mask, H), 1e-4,
                     name + " hidden states against the reference");
    expect_close_rel(got, gpu_sentence_real_rows(cpu_states.hidden.to_vector(), mask, H), 1e-4,
                     name + " hidden states against the CPU");

    const std::pair<const char*, PoolingStrategy> poolings[] = {
        {"mean", PoolingStrategy::Mean},
        {"max", PoolingStrategy::Max},
        {"cls", PoolingStrategy::Cls},
        {"last_token", PoolingStrategy::LastToken}};
    for (auto [key, strategy] : poolings)
        for (bool normalize : {false, true}) {
            const EncodeOptions opt{normalize, strategy};
            auto rows = (*gpu)->encode_batch(texts, opt);
            ASSERT_TRUE(rows.ok()) << rows.error().to_string();
            auto cpu_rows = (*cpu)->encode_batch(texts, opt).value();
            std::vector<float> flat, cpu_flat;
            for (const auto& r : *rows) flat.insert(flat.end(), r.begin(), r.end());
            for (const auto& r : cpu_rows) cpu_flat.insert(cpu_flat.end(), r.begin(), r.end());
            const std::string k = std::string(key) + (normalize ? "_normalized" : "");
            expect_close_rel(flat, json_floats(ref["pooled"][k]), 2e-5, name + " " + k);
            expect_close_rel(flat, cpu_flat, 2e-5, name + " " + k + " against the CPU");
        }

    // A text padded inside the batch gives the vector it gets alone.
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    auto batch = (*gpu)->encode_batch(texts, opt).value();
    for (size_t i = 0; i < texts.size(); ++i)
        expect_close_rel((*gpu)->encode(texts[i], opt).value(), batch[i], 2e-5,
                         name + " text " + std::to_string(i) + " alone");
}

INSTANTIATE_TEST_SUITE_P(PublishedLayouts, GpuSentenceEncoderTest,
                         ::testing::Values("minilm", "nomic", "mpnet"));

// Both devices treat ids past the vocabulary alike (zero word rows, as the
// CPU road does) and refuse token types past their table before anything
// is recorded, with the CPU's text.
TEST(GpuSentenceEncoder, IdsAndTokenTypesAreCheckedAsOnTheCpu) {
    VEMRIX_GPU_CONTEXT(ctx);
    for (const char* name : {"minilm", "minilm_cross_encoder"}) {
        SCOPED_TRACE(name);
        auto gpu = SentenceEncoder::load(encoder_data_dir(name), Device::Wgpu, ctx, std::nullopt,
                                         std::nullopt);
        auto cpu = SentenceEncoder::load(encoder_data_dir(name), Device::Cpu, nullptr, std::nullopt,
                                         std::nullopt);
        ASSERT_TRUE(gpu.ok() && cpu.ok());
        auto ids = Array<uint32_t>::from_vector({2, 3}, {1, 5, 2, 1, 64, 2});
        auto mask = Array<uint32_t>::from_vector({2, 3}, {1, 1, 1, 1, 1, 1});
        auto g = (*gpu)->get_hidden_states(ids, mask);
        auto c = (*cpu)->get_hidden_states(ids, mask);
        ASSERT_TRUE(g.ok()) << g.error().to_string();
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        expect_close_rel(g->hidden.to_vector(), c->hidden.to_vector(), 1e-4,
                         "an id past the vocabulary");
        auto good = Array<uint32_t>::from_vector({2, 3}, {1, 5, 2, 1, 6, 2});
        auto types = Array<uint32_t>::from_vector({2, 3}, {0, 0, 1, 0, 2, 1});
        auto gt = (*gpu)->get_hidden_states(good, mask, &types);
        auto ct = (*cpu)->get_hidden_states(good, mask, &types);
        ASSERT_FALSE(gt.ok());
        ASSERT_FALSE(ct.ok());
        EXPECT_EQ(gt.error().to_string(), "Token type ID 2 is out of range [0, 2)");
        EXPECT_EQ(gt.error().to_string(), ct.error().to_string());
    }
}

// The encoder's readback is bounded by the context's time limit; the
// time-out keeps its type inside the error value.
TEST(GpuSentenceEncoder, ReadbackOfALostDeviceTimesOut) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    GpuContextOptions options;
    // Long enough for the waits of a loaded machine (error scopes share it).
    options.readback_timeout = std::chrono::seconds(1);
    auto ctx = WgpuContext::create(options);
    ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
    auto gpu = SentenceEncoder::load(encoder_data_dir("minilm"), Device::Wgpu, *ctx, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    set_readback_stall_for_testing(true);
    auto r = (*gpu)->encode_batch({"a b", "c"}, EncodeOptions{});
    set_readback_stall_for_testing(false);
    ASSERT_FALSE(r.ok());
    const auto* t = r.error().detail<GpuTimeoutError>();
    ASSERT_NE(t, nullptr) << r.error().to_string();
    EXPECT_EQ(t->operation, "buffer_map_read");
    EXPECT_NE(r.error().to_string().find("timed out after"), std::string::npos);
    EXPECT_TRUE((*gpu)->encode_batch({"a b", "c"}, EncodeOptions{}).ok());
}

// Twenty batches of twenty distinct lengths: buffers no frame took for two
// frames are released, so the pool never holds much more than the working
// set of the longest batch (it used to keep one set per length), and frames
// that take nothing leave it empty.
TEST(GpuSentenceEncoder, PooledMemoryStaysBoundedOverBatchesOfDistinctLengths) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto made = WgpuContext::create();  // a pool of its own
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto ctx = *made;
    auto gpu = SentenceEncoder::load(encoder_data_dir("minilm"), Device::Wgpu, ctx, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    const auto batch_of = [](size_t words) {
        std::vector<std::string> texts;
        for (size_t t = 0; t < 8; ++t) {
            std::string text;
            for (size_t w = 0; w < words - t % 3; ++w)
                text += (w ? " w" : "w") + std::to_string(10 + (w + t) % 50);
            texts.push_back(text);
        }
        return texts;
    };
    const auto pool_of = [&] {
        auto g = ctx->inference_pool()->try_lock();
        EXPECT_TRUE(g.has_value());
        return std::make_pair(g->pool().pooled_bytes(), g->pool().buffer_count());
    };
    // The working set of the longest batch alone.
    ASSERT_TRUE((*gpu)->encode_batch(batch_of(30), EncodeOptions{}).ok());
    const auto single = pool_of();
    ASSERT_GT(single.first, 0u);
    const size_t lengths[] = {12, 27, 5,  19, 30, 8,  23, 14, 3,  29,
                              17, 10, 25, 6,  21, 16, 28, 4,  11, 26};
    for (size_t words : lengths) {
        SCOPED_TRACE(words);
        ASSERT_TRUE((*gpu)->encode_batch(batch_of(words), EncodeOptions{}).ok());
        const auto now = pool_of();
        EXPECT_LE(now.first, 3 * single.first);
        EXPECT_LE(now.second, 3 * single.second);
    }
    for (uint64_t i = 0; i <= GpuTensorPool::kKeepFrames; ++i) {
        auto frame = GpuFrameContext::begin(ctx);
        ASSERT_TRUE(frame.finish().ok());
    }
    EXPECT_EQ(pool_of(), std::make_pair(uint64_t{0}, size_t{0}));
}

TEST(GpuSentenceEncoder, AGpuLoadWithoutAContextIsRefused) {
    // The loader wants the context for a GPU load before it reads a weight.
    auto none = SentenceEncoder::load(encoder_data_dir("minilm"), Device::Wgpu, nullptr,
                                      std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "GPU context required");
}

}  // namespace
}  // namespace vemrix
