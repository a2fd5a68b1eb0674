// The MiniLM cross-encoder on the GPU: pairs with token types 0 and 1 give
// the CPU's scores and the PyTorch reference's, one pair alone scores as
// inside the padded batch, and reranking orders as on the CPU.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_test_util.h"
#include "models/cross_encoder/cross_encoder.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using testing::encoder_data_dir;
using testing::encoder_reference;
using testing::expect_close_rel;
using testing::json_floats;

// Loads the same checkpoint once per device and scores the reference pairs as one GPU batch. That
// batch is the baseline for the stored scores, the CPU batch and the GPU's single-pair calls, so a
// fault in it shows in several checks at once.
TEST(GpuCrossEncoder, ScoresMatchTheCpuAndTheReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    const nlohmann::json ref = encoder_reference("minilm_cross_encoder");
    auto gpu = CrossEncoder::load(encoder_data_dir("minilm_cross_encoder"), Device::Wgpu, ctx,
                                  std::nullopt, std::nullopt);
    ASSERT_TRUE(gpu.ok()) << gpu.error().to_string();
    auto cpu = CrossEncoder::load(encoder_data_dir("minilm_cross_encoder"), Device::Cpu, nullptr,
                                  std::nullopt, std::nullopt);
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    // Without these two checks a load that quietly fell back to the CPU encoder would pass every
    // comparison below.
    EXPECT_TRUE((*gpu)->has_gpu_encoder());
    EXPECT_EQ((*gpu)->cpu_encoder_if_any(), nullptr);

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : ref["pairs"]) pairs.emplace_back(p[0], p[1]);
    auto scores = (*gpu)->score_pairs(pairs);
    ASSERT_TRUE(scores.ok()) << scores.error().to_string();
    expect_close_rel(*scores, json_floats(ref["scores"]), 1e-4, "scores");
    expect_close_rel(*scores, (*cpu)->score_pairs(pairs).value(), 1e-4, "scores against the CPU");
    // A pair scored alone has no longer neighbour to be padded to, so a difference here points at
    // padding leaking into the batched scores. EXPECT_NEAR bounds the absolute difference.
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_NEAR((*gpu)->score_pair(pairs[i].first, pairs[i].second).value(), (*scores)[i],
                    1e-5);

    std::vector<std::string> docs;
    for (const auto& p : pairs) docs.push_back(p.second);
    // Every document is ranked against the first pair's query, including those that came with
    // another one. The reference must hold at least one pair for front() to be valid.
    auto order = (*gpu)->rerank(pairs.front().first, docs).value();
    auto cpu_order = (*cpu)->rerank(pairs.front().first, docs).value();
    ASSERT_EQ(order.size(), cpu_order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].first, cpu_order[i].first);
}

}  // namespace
}  // namespace vemrix
