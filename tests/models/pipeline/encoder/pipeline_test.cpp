// The encoder pipeline builder: plan derivation, the embedding tables it
// loads, and the plan checks with their messages.
#include "models/pipeline/encoder/pipeline.h"

#include <gtest/gtest.h>

#include "engine/gpu/gpu_test_util.h"
#include "models/pipeline/encoder/build_encoder.h"
#include "models/pipeline/encoder/config_dispatch.h"

namespace vemrix {
namespace {

// Stands in for a loaded GPU encoder where only its presence matters. Every operation returns an
// error, so a test that builds with it shows that building does not depend on a result from the
// encoder.
class PipelineFakeGpuEncoder final : public GpuEncoder {
  public:
    Result<GpuTensor> embed(wgpu::CommandEncoder, GpuTensorPool&, const ModelInput&,
                            const ModelInput*) const override {
        return Error("fake");
    }
    Result<GpuTensor> embed_norm(wgpu::CommandEncoder, GpuTensorPool&, const ModelInput&,
                                 const ModelInput*) const override {
        return Error("fake");
    }
    Result<GpuTensor> forward_layers(wgpu::CommandEncoder, GpuTensorPool&, const GpuTensor&,
                                     const GpuTensor&, size_t, size_t) const override {
        return Error("fake");
    }
    Result<GpuEncoderHalfway> attend(wgpu::CommandEncoder, GpuTensorPool&, const GpuTensor&,
                                     const GpuTensor&, size_t) const override {
        return Error("fake");
    }
    Status feed_forward_rows(wgpu::CommandEncoder, GpuTensorPool&, const GpuEncoderHalfway&,
                             size_t, size_t, size_t, const GpuTensor&) const override {
        return Error("fake");
    }
    // Two layers and a width of 32 agree with the sizes the tests expect from the checkpoint's
    // pipeline.
    size_t num_layers() const override { return 2; }
    size_t hidden_size() const override { return 32; }
};

// A configuration whose layout names no encoder (a decoder's).
class PipelineDecoderOnlyConfig final : public ModelConfig {
  public:
    ModelMetadata metadata() const override { return ModelMetadata{}; }
    // Names a token table and a decoder but leaves the encoder part unset, which is the one
    // condition the refusal test needs.
    ModelLayout layout() const override {
        ModelLayout l;
        l.token_embedding = "embeddings.word_embeddings.weight";
        l.decoder = DecoderLayout{};
        return l;
    }
    std::string_view model_type() const override { return "llama"; }
};

// Holds the small cross-encoder checkpoint that the builder tests share. The weights must stay
// declared before the configuration: members are initialised in declaration order, and the
// configuration is read from the opened weights.
struct PipelineFixture {
    ModelWeights weights;
    SharedModelConfig config;

    PipelineFixture()
        : weights(ModelWeights::open(std::filesystem::path(VEMRIX_TEST_DATA_DIR) / "encoders" /
                                     "minilm_cross_encoder")
                      .value()),
          config(load_cross_encoder_config(weights).value()) {}

    // Builds a new encoder on each call, because the builder takes ownership of the one it is
    // given. The null context is enough for the CPU device.
    std::unique_ptr<CpuEncoder> cpu() const {
        return std::move(build_transformer_encoder(weights, config->metadata(), config->layout(),
                                                   LoadConfig{}, nullptr, Device::Cpu)
                             .value()
                             .cpu);
    }
    // Runs one build with the chosen encoders and turns the outcome into a string, so a plan check
    // fits on one line: "(built)" on success, otherwise the exact message. No head or pooling is
    // set, so those stay at the builder's defaults.
    std::string error(LoadConfig o, bool with_cpu, bool with_gpu,
                      std::shared_ptr<WgpuContext> ctx) const {
        auto r = EncoderPipelineBuilder(weights, config, o)
                     .with_encoders(with_cpu ? cpu() : nullptr,
                                    with_gpu ? std::make_unique<PipelineFakeGpuEncoder>() : nullptr)
                     .with_context(std::move(ctx))
                     .build();
        return r.ok() ? std::string("(built)") : r.error().to_string();
    }
};

TEST(EncoderPipelineBuilder, WithoutContextEverythingRunsOnTheCpu) {
    PipelineFixture f;
    // With a null context the default configuration plans for the CPU, so the missing CPU encoder
    // is what gets reported.
    EXPECT_EQ(f.error(LoadConfig{}, false, true, nullptr),
              "Plan requires CPU encoder but not loaded");
    LoadConfig offload;
    // Both offload switches are set to show that they change nothing here: without a context the
    // plan still equals a default-constructed one.
    offload.offload_embeddings = offload.offload_lm_head = true;
    auto both = EncoderPipelineBuilder(f.weights, f.config, offload)
                    .with_encoders(f.cpu(), std::make_unique<PipelineFakeGpuEncoder>())
                    .with_head(load_cross_encoder_head(f.weights, *f.config, LoadConfig{}).value())
                    .with_pooling(PoolingStrategy::Cls)
                    .build();
    ASSERT_TRUE(both.ok()) << both.error().to_string();
    EXPECT_EQ(both->plan, ExecutionPlan{});
    EXPECT_NE(both->gpu_encoder, nullptr);  // not required, kept
    EXPECT_TRUE(both->embeddings.has_cpu());
    EXPECT_TRUE(both->has_head);
    // The label count comes from the loaded head; the build further down, which ends up without a
    // head, leaves it empty.
    EXPECT_EQ(both->num_labels, 1u);
    EXPECT_EQ(both->pooling, PoolingStrategy::Cls);
    EXPECT_EQ(both->hidden_size, 32u);
    EXPECT_EQ(both->num_layers, 2u);
    EXPECT_EQ(both->vocab_size, 64u);
    EXPECT_EQ(both->max_position_embeddings, 40u);
    EXPECT_EQ(both->embeddings.config().position_offset, 0u);
    EXPECT_EQ(both->embeddings.config().token_type_embedding,
              "bert.embeddings.token_type_embeddings.weight");
    // A second head replaces the first; none is a valid head.
    auto replaced =
        EncoderPipelineBuilder(f.weights, f.config, LoadConfig{})
            .with_encoders(f.cpu(), nullptr)
            .with_head(load_cross_encoder_head(f.weights, *f.config, LoadConfig{}).value())
            .with_head(std::nullopt)
            .build()
            .value();
    // The last call wins, so passing no head clears the one set just before it, and the label
    // count goes with it. Pooling was never set on this builder, which is why Mean appears instead
    // of the Cls chosen above.
    EXPECT_FALSE(replaced.has_head);
    EXPECT_EQ(replaced.num_labels, std::nullopt);
    EXPECT_EQ(replaced.pooling, PoolingStrategy::Mean);
}

TEST(EncoderPipelineBuilder, ConfigurationWithoutEncoderLayoutIsRefused) {
    PipelineFixture f;
    // Real weights and a working CPU encoder are supplied, so the missing encoder layout is the
    // only thing left to refuse.
    auto r = EncoderPipelineBuilder(f.weights, std::make_shared<PipelineDecoderOnlyConfig>(),
                                    LoadConfig{})
                 .with_encoders(f.cpu(), nullptr)
                 .build();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Pipeline requires an EncoderLayout in ModelLayout");
}

TEST(EncoderPipelineBuilder, PlansWithAContextCheckTheirParts) {
    VEMRIX_GPU_CONTEXT(ctx);
    PipelineFixture f;
    // The GPU plan loads the embedding tables on the GPU and needs the GPU encoder.
    EXPECT_EQ(f.error(LoadConfig{}, true, true, ctx), "(built)");
    // A loaded CPU encoder does not stand in for the GPU one: once a context is given, the default
    // plan runs the layers on the GPU.
    EXPECT_EQ(f.error(LoadConfig{}, true, false, ctx), "Plan requires GPU encoder but not loaded");
    LoadConfig cpu_tables;
    // Moving the embeddings to the CPU leaves the layers on the GPU, so this plan needs both
    // encoders. Dropping either one gives the message that names it, and only the build with both
    // succeeds.
    cpu_tables.offload_embeddings = true;
    EXPECT_EQ(f.error(cpu_tables, true, false, ctx), "Plan requires GPU encoder but not loaded");
    EXPECT_EQ(f.error(cpu_tables, false, true, ctx), "Plan requires CPU encoder but not loaded");
    EXPECT_EQ(f.error(cpu_tables, true, true, ctx), "(built)");
    // The GPU device builds the GPU encoder alone.
    auto stacks = build_transformer_encoder(f.weights, f.config->metadata(), f.config->layout(),
                                            LoadConfig{}, ctx, Device::Wgpu);
    // This is the counterpart of the fixture's CPU build: the same weights and layout with the
    // other device fill the GPU slot and leave the CPU slot null.
    ASSERT_TRUE(stacks.ok()) << stacks.error().to_string();
    EXPECT_TRUE(stacks->gpu != nullptr);
    EXPECT_TRUE(stacks->cpu == nullptr);
}

}  // namespace
}  // namespace vemrix
