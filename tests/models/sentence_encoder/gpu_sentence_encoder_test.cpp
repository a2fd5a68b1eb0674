// The sentence encoders on the GPU: every tiny checkpoint (BERT as
// all-MiniLM-L6-v2 stores it, nomic-bert with rotary positions and a gated
// feed-forward, MPNet with its relative-position bias) gives the CPU's
// hidden states and vectors and the PyTorch reference's, padded batches
// included.
#include <gtest/gtest.h>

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

TEST(GpuSentenceEncoder, AGpuLoadWithoutAContextIsRefused) {
    // The loader wants the context for a GPU load before it reads a weight.
    auto none = SentenceEncoder::load(encoder_data_dir("minilm"), Device::Wgpu, nullptr,
                                      std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "GPU context required");
}

}  // namespace
}  // namespace vemrix
