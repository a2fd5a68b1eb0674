// The GPU device through the task objects: an embedder, a classifier and a
// reranker built for Device::Wgpu from a model directory run on the GPU
// encoder and answer as their CPU twins do.
#include <gtest/gtest.h>

#include "api/classifier/classifier.h"
#include "api/classifier/classifier_builder.h"
#include "api/embedder/embedder_builder.h"
#include "api/reranker/reranker_builder.h"
#include "engine/gpu/gpu_test_util.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;

// The CPU build of the same model directory acts as the reference here: the stored data supplies
// just the input texts, and the expected vectors are computed during the test.
TEST(GpuTaskDevice, EmbedderOnTheGpuGivesTheCpuVectors) {
    VEMRIX_GPU_CONTEXT(ctx);
    const auto texts = encoder_reference("minilm")["texts"].get<std::vector<std::string>>();
    // Both builds go through this one lambda, so they differ in nothing but the device and, for
    // Wgpu, the context handed over from the test.
    auto build = [&](Device d) {
        EmbedderBuilder b;
        b.model_path = encoder_data_dir("minilm");
        b.device = d;
        if (d == Device::Wgpu) b.context = ctx;
        return std::move(b).build();
    };
    auto gpu = build(Device::Wgpu);
    // A failed build has to end the test at this point, because the lines below dereference the
    // result.
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    auto cpu = build(Device::Cpu);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    EXPECT_TRUE(gpu->on_gpu());
    EXPECT_TRUE(gpu->model().has_gpu_encoder());
    // Without this check the comparison below could pass with the CPU encoder answering on both
    // sides.
    EXPECT_EQ(gpu->model().cpu_encoder_if_any(), nullptr);
    EXPECT_EQ(gpu->dimension(), cpu->dimension());
    auto rows = gpu->encode_batch(texts).value();
    auto cpu_rows = cpu->encode_batch(texts).value();
    // The loop indexes both lists with the same i, so unequal lengths must stop the test first.
    ASSERT_EQ(rows.size(), cpu_rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        expect_close_rel(rows[i], cpu_rows[i], 2e-5, "text " + std::to_string(i));
    // Similarity is compared on its own because it is a separate entry point; it takes the first
    // two reference texts, so the data needs at least two.
    EXPECT_NEAR(gpu->similarity(texts[0], texts[1]).value(),
                cpu->similarity(texts[0], texts[1]).value(), 2e-5);
}

TEST(GpuTaskDevice, ClassifierAndRerankerOnTheGpuAnswerAsOnTheCpu) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto classifier = [&](Device d) {
        ClassifierBuilder b;
        b.model_path = encoder_data_dir("roberta_classifier");
        b.device = d;
        b.quiet = true;
        if (d == Device::Wgpu) b.context = ctx;
        return Classifier::load(std::move(b));
    };
    auto gc = classifier(Device::Wgpu);
    ASSERT_TRUE(gc.ok()) << gc.error().to_string();
    auto cc = classifier(Device::Cpu).value();
    const auto texts =
        encoder_reference("roberta_classifier")["texts"].get<std::vector<std::string>>();
    for (const auto& t : texts) {
        auto g = gc->classify(t).value();
        auto c = cc.classify(t).value();
        // The label has to be identical, while the score may drift by 2e-5, which leaves room for
        // the two devices rounding differently.
        EXPECT_EQ(g.label, c.label);
        EXPECT_NEAR(g.score, c.score, 2e-5);
    }

    auto reranker = [&](Device d) {
        RerankerBuilder b;
        b.model_path = encoder_data_dir("minilm_cross_encoder");
        b.device = d;
        b.quiet = true;
        if (d == Device::Wgpu) b.context = ctx;
        return std::move(b).build();
    };
    auto gr = reranker(Device::Wgpu);
    ASSERT_TRUE(gr.ok()) << gr.error().to_string();
    auto cr = reranker(Device::Cpu).value();
    std::vector<std::string> docs;
    // Held in a named object so that the loop does not iterate over part of a temporary that is
    // already destroyed.
    const nlohmann::json cross_ref = encoder_reference("minilm_cross_encoder");
    // The second entry of each pair becomes a candidate document; the query is the fixed string
    // below, so both devices rank one list against one query.
    for (const auto& p : cross_ref["pairs"]) docs.push_back(p[1]);
    auto g = gr->rerank("w10 w11", docs).value();
    auto c = cr.rerank("w10 w11", docs).value();
    ASSERT_EQ(g.size(), c.size());
    for (size_t i = 0; i < g.size(); ++i) {
        // Equal indices at position i mean that both devices put the same document at that rank,
        // so this checks the order as well as the scores.
        EXPECT_EQ(g[i].index, c[i].index);
        // The tolerance is relative with a floor: a CPU score of -8 allows a difference of 8e-4,
        // and a score of 0.3 still allows 1e-4.
        EXPECT_NEAR(g[i].score, c[i].score, 1e-4 * std::max(1.0f, std::abs(c[i].score)));
    }
}

}  // namespace
}  // namespace vemrix
