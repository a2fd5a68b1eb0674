// Loaded embeddings with their tables on the CPU, the GPU or both: equal rows
// whichever device embeds, the routing of every model input kind, and the
// routing errors with their texts.
#include "engine/gpu/layers/loaded_embeddings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu/gpu_test_util.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::upload_u32;
using gpu_test::value_or_fail;

// Gives each test its own weights file and one configuration, then leaves it to the test which
// devices get the tables. load builds the embeddings and embed runs one input through them, so the
// same input can be compared across device choices.
class GpuLoadedEmbeddings : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::SafetensorsWriter st;
        st.add_f32("word", {10, 8}, testing::random_floats(80, 100))
            .add_f32("pos", {16, 8}, testing::random_floats(128, 101))
            .add_f32("type", {2, 8}, testing::random_floats(16, 102));
        st.write(dir_ / "model.safetensors");
        weights_ = value_or_fail(ModelWeights::open(dir_.path()));
        config_.word_embedding = "word";
        config_.position_embedding = "pos";
        config_.token_type_embedding = "type";
        // Must equal the width of the tables written above.
        config_.hidden_size = 8;
        // This is added to the position given to embed, so position 4 starts at row 6.
        config_.position_offset = 2;
        config_.scale_embeddings = true;
    }

    // The two flags choose where the tables go. Tests that expect a load to fail call
    // LoadedEmbeddings::load themselves, because this helper expects success.
    LoadedEmbeddings load(const std::shared_ptr<WgpuContext>& ctx, bool cpu, bool gpu) {
        return value_or_fail(LoadedEmbeddings::load(ctx, *weights_, config_, cpu, gpu, std::nullopt));
    }

    // Embeds inside one frame and reads the result back.
    Result<std::vector<float>> embed(const std::shared_ptr<WgpuContext>& ctx,
                                     const LoadedEmbeddings& e, const ModelInput& input,
                                     const ModelInput* types, size_t position) {
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        auto out = e.embed(res.encoder, res.pool, input, types, position);
        // A refused input still finishes its frame before the error is returned. The error is
        // passed on rather than failing the test here, so callers can check its text.
        if (!out.ok()) {
            EXPECT_TRUE(frame.finish().ok());
            return out.error();
        }
        // Staged while the frame is open and read after it has finished.
        auto staged = frame.stage_readback(*out);
        EXPECT_TRUE(frame.finish().ok());
        return staged.to_vector_f32();
    }

    // Declared before the weights so that it is destroyed after them.
    testing::ScratchDir dir_{"gpu-loaded-emb"};
    std::optional<ModelWeights> weights_;
    EmbeddingConfig config_;
};

TEST_F(GpuLoadedEmbeddings, CpuGpuAndBothGiveEqualRows) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto cpu = load(ctx, true, false);
    auto gpu = load(ctx, false, true);
    auto both = load(ctx, true, true);
    EXPECT_TRUE(cpu.has_cpu() && !cpu.has_gpu());
    EXPECT_TRUE(!gpu.has_cpu() && gpu.has_gpu());
    EXPECT_TRUE(both.has_cpu() && both.has_gpu());
    // Six ids for two sequences of three tokens; 9 is the last of the ten word rows.
    const std::vector<uint32_t> ids_v{1, 9, 3, 0, 4, 7};
    const std::vector<uint32_t> types_v{0, 1, 1, 0, 1, 0};
    const ModelInput cpu_ids = TokensCpu{Array<uint32_t>::from_vector(Shape{2, 3}, ids_v)};
    const ModelInput cpu_types = TokensCpu{Array<uint32_t>::from_vector(Shape{2, 3}, types_v)};
    const ModelInput gpu_ids = TokensGpu{upload_u32(ctx, ids_v, {2, 3})};
    const ModelInput gpu_types = TokensGpu{upload_u32(ctx, types_v, {2, 3})};
    // Position 4 after the configured offset 2: rows 6, 7, 8 of the position table.
    auto ref = value_or_fail(embed(ctx, cpu, cpu_ids, &cpu_types, 4));
    // CPU ids also work with GPU-only tables. The reference was looked up in the CPU tables, so
    // the GPU sums are compared within a tolerance.
    EXPECT_EQ(first_difference(value_or_fail(embed(ctx, gpu, cpu_ids, &cpu_types, 4)), ref, 1e-6, 1e-6), -1);
    EXPECT_EQ(first_difference(value_or_fail(embed(ctx, gpu, gpu_ids, &gpu_types, 4)), ref, 1e-6, 1e-6), -1);
    EXPECT_EQ(first_difference(value_or_fail(embed(ctx, both, gpu_ids, &gpu_types, 4)), ref, 1e-6, 1e-6), -1);
    // With tables on both devices, CPU ids must give exactly the rows of the CPU-only tables, so
    // no tolerance is allowed here.
    EXPECT_EQ(value_or_fail(embed(ctx, both, cpu_ids, &cpu_types, 4)), ref);
    // The CPU form at the configured offset alone equals the GPU form at position 0.
    auto host = value_or_fail(cpu.embed_cpu(std::get<TokensCpu>(cpu_ids).ids, &std::get<TokensCpu>(cpu_types).ids))
                    .as_standard_layout();
    // embed_cpu takes no position, so it reads rows from the configured offset alone: 2, 3 and 4.
    // Position 0 on the GPU side gives the same rows.
    EXPECT_EQ(first_difference(value_or_fail(embed(ctx, gpu, gpu_ids, &gpu_types, 0)),
                               std::vector<float>(host.data(), host.data() + host.size()), 1e-6, 1e-6),
              -1);
}

TEST_F(GpuLoadedEmbeddings, HiddenStatesPassThrough) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto gpu = load(ctx, false, true);
    const auto values = testing::random_floats(2 * 3 * 8, 103);
    auto t = gpu_test::upload_f32(ctx, values, {2, 3, 8});
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    auto same = value_or_fail(gpu.embed(res.encoder, res.pool, HiddenGpu{t}, nullptr, 0));
    // The same buffer shows that hidden states on the GPU are handed back without a copy.
    EXPECT_EQ(same.buffer(), t.buffer());
    EXPECT_TRUE(frame.finish().ok());
    // A host array in another layout is uploaded in its logical order.
    ArrayF32 a = ArrayF32::from_vector(Shape{3, 2, 8}, values);
    // A view of shape [2, 3, 8] over memory laid out as [3, 2, 8]. Its element (0, 1, 0) is at 8
    // in logical order but comes from values[16], so uploading the memory as it lies would give
    // wrong rows.
    ArrayF32 swapped = a.permute({1, 0, 2});
    auto got = value_or_fail(embed(ctx, gpu, HiddenCpu{swapped}, nullptr, 0));
    // An owned copy is in standard order, so its data can be compared as a flat range.
    auto standard = swapped.to_owned();
    EXPECT_EQ(got, std::vector<float>(standard.data(), standard.data() + standard.size()));
}

TEST_F(GpuLoadedEmbeddings, RoutingErrorsNameTheMismatch) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto cpu = load(ctx, true, false);
    auto gpu = load(ctx, false, true);
    // Only the embeddings lack a context here; the helper still opens its frame with the real one.
    auto no_ctx = load(nullptr, true, false);
    const ModelInput cpu_ids = TokensCpu{Array<uint32_t>::from_vector(Shape{1, 2}, {1, 2})};
    const ModelInput gpu_ids = TokensGpu{upload_u32(ctx, {1, 2}, {1, 2})};
    // Success becomes the text "ok", so an input that is accepted by mistake shows up as a plain
    // text mismatch.
    auto error_of = [&](const LoadedEmbeddings& e, const ModelInput& in, const ModelInput* types) {
        auto r = embed(ctx, e, in, types, 0);
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(error_of(no_ctx, cpu_ids, nullptr), "no GPU context for embeddings");
    EXPECT_EQ(error_of(cpu, gpu_ids, nullptr), "tokens on GPU but embeddings are CPU-only");
    // Ids and token types must be on the same device. Neither is moved to match the other, even
    // though these tables could serve either kind of ids.
    EXPECT_EQ(error_of(gpu, gpu_ids, &cpu_ids), "input is GPU but token types are CPU");
    EXPECT_EQ(error_of(gpu, cpu_ids, &gpu_ids), "input is CPU but token types are GPU");
    // CPU-only tables give the same text as GPU-only ones, so this mismatch does not depend on
    // where the tables are.
    EXPECT_EQ(error_of(cpu, cpu_ids, &gpu_ids), "input is CPU but token types are GPU");
    // Called directly because a failed load is the expected outcome.
    auto needs_ctx = LoadedEmbeddings::load(nullptr, *weights_, config_, false, true, std::nullopt);
    ASSERT_FALSE(needs_ctx.ok());
    EXPECT_EQ(needs_ctx.error().to_string(), "GPU embeddings require WgpuContext");
    // A context does not help when no device is asked for.
    auto neither = LoadedEmbeddings::load(ctx, *weights_, config_, false, false, std::nullopt);
    ASSERT_FALSE(neither.ok());
    EXPECT_EQ(neither.error().to_string(), "must load embeddings to at least one device");
    auto gpu_only = load(ctx, false, true);
    // Tables on the GPU alone are not read back for a CPU lookup; the call returns an error.
    auto cpu_only = gpu_only.embed_cpu(Array<uint32_t>::from_vector(Shape{1, 2}, {1, 2}), nullptr);
    ASSERT_FALSE(cpu_only.ok());
    EXPECT_EQ(cpu_only.error().to_string(), "embeddings not loaded on CPU");
}

}  // namespace
}  // namespace vemrix
