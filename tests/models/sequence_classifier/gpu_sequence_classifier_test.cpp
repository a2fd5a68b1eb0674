// The sequence classifiers on the GPU: the DistilBERT and RoBERTa tiny
// checkpoints give the CPU's logits and the PyTorch reference's, a text
// alone gives what it gets inside the padded batch.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_test_util.h"
#include "models/sequence_classifier/sequence_classifier.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// Joins the per-text rows in order, giving the flat layout that the reference logits use.
std::vector<float> gpu_classifier_flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

class GpuSequenceClassifierTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GpuSequenceClassifierTest, LogitsMatchTheCpuAndTheReference) {
    // The macro declares ctx, which only the GPU load needs; the CPU load passes nullptr.
    VEMRIX_GPU_CONTEXT(ctx);
    const std::string name = GetParam();
    const nlohmann::json ref = encoder_reference(name);
    auto gpu = SequenceClassifier::load(encoder_data_dir(name), Device::Wgpu, ctx, std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    auto cpu = SequenceClassifier::load(encoder_data_dir(name), Device::Cpu, nullptr, std::nullopt);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    // A GPU load must fill only the GPU side of the pipeline, otherwise the comparison below could
    // be the CPU measured against itself.
    EXPECT_NE((*gpu)->pipeline().gpu_encoder, nullptr);
    EXPECT_EQ((*gpu)->pipeline().cpu_encoder, nullptr);

    const auto texts = ref["texts"].get<std::vector<std::string>>();
    auto logits = (*gpu)->forward(texts);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    const auto flat = gpu_classifier_flat(*logits);
    // The same GPU logits are checked twice, against the stored reference and against a fresh CPU
    // run, so a failure shows whether the two devices disagree or both differ from the reference.
    expect_close_rel(flat, json_floats(ref["logits"]), 1e-4, name + " logits");
    expect_close_rel(flat, gpu_classifier_flat((*cpu)->forward(texts).value()), 1e-4,
                     name + " logits against the CPU");

    // Compares probabilities, not logits, with 2e-5 allowed because a text alone and the same text
    // in a batch run with different padding.
    auto probs = (*gpu)->predict_batch(texts).value();
    for (size_t i = 0; i < texts.size(); ++i)
        expect_close_rel((*gpu)->predict(texts[i]).value(), probs[i], 2e-5,
                         name + " text " + std::to_string(i) + " alone");
    // No texts give an empty result, not an error.
    EXPECT_TRUE((*gpu)->forward({}).value().empty());
}

INSTANTIATE_TEST_SUITE_P(PublishedLayouts, GpuSequenceClassifierTest,
                         ::testing::Values("distilbert_classifier", "roberta_classifier"));

}  // namespace
}  // namespace vemrix
