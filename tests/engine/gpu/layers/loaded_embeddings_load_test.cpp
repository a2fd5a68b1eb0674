// Loaded embeddings: device choice at load, the CPU lookup at the configured
// offset with token types, and the errors of every branch.
#include "engine/gpu/layers/loaded_embeddings.h"

#include <gtest/gtest.h>

#include "engine/gpu/gpu_test_util.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using testing::ScratchDir;

// Width of the three tables and of the matching configuration. Flat index i belongs to row i /
// kEmbH, which the fill loops and the expected values rely on.
constexpr size_t kEmbH = 4;

// word [6, 4], position [8, 4] (row p all p), token type [2, 4] (row t all 100·t).
ModelWeights embeddings_weights(const ScratchDir& dir) {
    // The values let a sum show which rows went into it. Word values stay at or below 0.23,
    // position rows add whole numbers from 0 to 7, and token types add 0 or 100. The integer
    // division gives the row: position index 13 is in row 3, so it holds 3.
    std::vector<float> word(6 * kEmbH), pos(8 * kEmbH), types(2 * kEmbH);
    for (size_t i = 0; i < word.size(); ++i) word[i] = 0.01f * static_cast<float>(i);
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<float>(i / kEmbH);
    for (size_t i = 0; i < types.size(); ++i) types[i] = 100.0f * static_cast<float>(i / kEmbH);
    testing::SafetensorsWriter()
        .add_f32("word", {6, kEmbH}, word)
        .add_f32("pos", {8, kEmbH}, pos)
        .add_f32("type", {2, kEmbH}, types)
        .write(dir / "model.safetensors");
    return ModelWeights::open(dir.path()).value();
}

// Only the position offset varies between tests. Scaling is off, so an embedding is the plain sum
// of its word, position and type rows.
EmbeddingConfig embeddings_config(size_t offset) {
    return EmbeddingConfig{"word", "pos", "type", kEmbH, offset, false};
}

TEST(LoadedEmbeddings, LoadChoosesDevicesAndRefusesImpossibleAsks) {
    ScratchDir dir("emb");
    const ModelWeights w = embeddings_weights(dir);
    // Neither device is asked for, which is refused even though the weights are valid.
    auto none =
        LoadedEmbeddings::load(nullptr, w, embeddings_config(0), false, false, std::nullopt);
    EXPECT_EQ(none.error().to_string(), "must load embeddings to at least one device");
    // Asking for the GPU without a context fails whether or not the CPU is asked for too; there is
    // no quiet fallback to CPU tables.
    for (bool cpu : {false, true}) {
        auto gpu =
            LoadedEmbeddings::load(nullptr, w, embeddings_config(0), cpu, true, std::nullopt);
        EXPECT_EQ(gpu.error().to_string(), "GPU embeddings require WgpuContext");
    }
    // The weights hold no table of this name, so the load returns an error.
    auto missing = LoadedEmbeddings::load(
        nullptr, w, EmbeddingConfig{"nope", {}, {}, kEmbH, 0, false}, true, false, std::nullopt);
    EXPECT_FALSE(missing.ok());
    // The word table is 4 wide and the configuration says 8; the mismatch is caught at load, not
    // at the first lookup.
    auto narrow = LoadedEmbeddings::load(nullptr, w, EmbeddingConfig{"word", {}, {}, 8, 0, false},
                                         true, false, std::nullopt);
    EXPECT_FALSE(narrow.ok());
    auto cpu = LoadedEmbeddings::load(nullptr, w, embeddings_config(0), true, false, std::nullopt);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(cpu.ok()) << cpu.error().to_string();
    EXPECT_TRUE(cpu->has_cpu());
    EXPECT_FALSE(cpu->has_gpu());
}

TEST(LoadedEmbeddings, CpuLookupUsesTheOffsetAndTokenTypes) {
    ScratchDir dir("emb");
    const ModelWeights w = embeddings_weights(dir);
    auto e =
        LoadedEmbeddings::load(nullptr, w, embeddings_config(2), true, false, std::nullopt).value();
    // Id 5 is the last row of the word table and id 0 the first.
    const auto ids = Array<uint32_t>::from_vector({1, 3}, {5, 0, 2});
    const auto types = Array<uint32_t>::from_vector({1, 3}, {0, 1, 1});
    const ArrayF32 out = e.embed_cpu(ids, &types).value();
    ASSERT_EQ(out.shape(), (Shape{1, 3, kEmbH}));
    // Token s reads position row offset + s; no types means type 0.
    for (size_t s = 0; s < 3; ++s)
        for (size_t h = 0; h < kEmbH; ++h) {
            // Token 0 has id 5 and type 0, so its first component is 0.20 + 2 + 0 = 2.2. Token 2
            // has id 2 and type 1, which gives 0.08 + 4 + 100 = 104.08.
            const float word = 0.01f * static_cast<float>(ids(0, s) * kEmbH + h);
            EXPECT_FLOAT_EQ(out(0, s, h), word + static_cast<float>(2 + s) +
                                              100.0f * static_cast<float>(types(0, s)));
        }
    const ArrayF32 untyped = e.embed_cpu(ids, nullptr).value();
    // Token 1 has id 0 and reads position row 2 + 1 = 3. Without types it gets type row 0, which
    // is all zeros, so the sum is 3.
    EXPECT_FLOAT_EQ(untyped(0, 1, 0), 0.0f + 3.0f + 0.0f);
    // Bad token types are errors, not stops.
    const auto bad = Array<uint32_t>::from_vector({1, 3}, {0, 2, 0});
    EXPECT_EQ(e.embed_cpu(ids, &bad).error().to_string(), "Token type ID 2 is out of range [0, 2)");
    // This has three entries like the ids, but is shaped [3, 1] instead of [1, 3]. The shape has
    // to agree, not just the count.
    const auto wrong_shape = Array<uint32_t>::from_vector({3, 1}, {0, 0, 0});
    EXPECT_FALSE(e.embed_cpu(ids, &wrong_shape).ok());
}

TEST(LoadedEmbeddings, GpuEmbedWithoutContextAndItsBranches) {
    ScratchDir dir("emb");
    const ModelWeights w = embeddings_weights(dir);
    auto e =
        LoadedEmbeddings::load(nullptr, w, embeddings_config(0), true, false, std::nullopt).value();
    // The pool has no live context behind it and the encoder is null too, yet the error reported
    // is the missing context of the embeddings.
    GpuTensorPool pool{std::weak_ptr<WgpuContext>()};
    // Every input needs a context: the result is always a GPU tensor.
    for (const ModelInput& input :
         {ModelInput(HiddenCpu{ArrayF32::zeros({1, 2, kEmbH})}),
          ModelInput(TokensCpu{Array<uint32_t>::from_vector({1, 1}, {1})})})
        EXPECT_EQ(e.embed(nullptr, pool, input, nullptr, 0).error().to_string(),
                  "no GPU context for embeddings");
    // The same object still serves CPU lookups, which need no context.
    EXPECT_TRUE(e.embed_cpu(Array<uint32_t>::from_vector({1, 1}, {1}), nullptr).ok());
}

// CPU tables with a context: CPU inputs are embedded on the CPU and uploaded.
TEST(LoadedEmbeddings, CpuTablesWithAContextServeTheGpuBranches) {
    VEMRIX_GPU_CONTEXT(ctx);
    ScratchDir dir("emb");
    const ModelWeights w = embeddings_weights(dir);
    // The context is given although GPU tables are not asked for. It is kept, and embed uses it to
    // upload rows computed on the CPU.
    auto e =
        LoadedEmbeddings::load(ctx, w, embeddings_config(2), true, false, std::nullopt).value();
    EXPECT_EQ(e.context(), ctx);
    const auto ids = Array<uint32_t>::from_vector({1, 2}, {5, 1});
    const ModelInput tokens = TokensCpu{ids};
    const ModelInput types = TokensCpu{Array<uint32_t>::from_vector({1, 2}, {1, 0})};
    // Serves below first as token ids and then as token types, to reach two different refusals.
    const ModelInput gpu_ids = TokensGpu{gpu_test::upload_u32(ctx, {5, 1}, {1, 2})};

    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    // Position 1 on top of the configured offset 2: rows 3 and 4.
    GpuTensor out = e.embed(res.encoder, res.pool, tokens, &types, 1).value();
    // GPU ids are not read back for a CPU lookup; they are refused. The refusals come while the
    // frame is open, and the output recorded before them is still read correctly at the end.
    EXPECT_EQ(e.embed(res.encoder, res.pool, gpu_ids, nullptr, 0).error().to_string(),
              "tokens on GPU but embeddings are CPU-only");
    EXPECT_EQ(e.embed(res.encoder, res.pool, tokens, &gpu_ids, 0).error().to_string(),
              "input is CPU but token types are GPU");
    // A column-major hidden array uploads as its row-major copy.
    ArrayF32 rm = ArrayF32::zeros({1, 2, kEmbH});
    // Numbers the elements 0 to 7 in row-major order, so that a wrong upload order would show in
    // the values.
    float v = 0.0f;
    rm.for_each([&](float& x) { x = v++; });
    // Same values, column-major memory: a standard copy of the reversed axes, viewed back.
    const ArrayF32 transposed = rm.permute({2, 1, 0}).to_owned().permute({2, 1, 0});
    // Guards the case itself, since a standard array would not test the reordering. Here memory
    // holds 0, 4, 1, 5, 2, 6, 3, 7 while the logical order is 0 to 7.
    ASSERT_FALSE(transposed.is_standard_layout());
    GpuTensor hidden = e.embed(res.encoder, res.pool, HiddenCpu{transposed}, nullptr, 0).value();
    GpuTensor same = e.embed(res.encoder, res.pool, HiddenGpu{hidden}, nullptr, 0).value();
    // Hidden states already on the GPU come back as the same tensor, not as a copy.
    EXPECT_EQ(same.id(), hidden.id());
    auto staged_out = frame.stage_readback(out);
    auto staged_hidden = frame.stage_readback(hidden);
    ASSERT_TRUE(frame.finish().ok());
    const std::vector<float> got = staged_out.to_vector_f32().value();
    // Token 0 has id 5 and type 1: its first component is 0.20 + 3 + 100 = 103.2. Token 1 has id 1
    // and type 0: 0.04 + 4 + 0 = 4.04.
    for (size_t s = 0; s < 2; ++s)
        for (size_t h = 0; h < kEmbH; ++h) {
            const float word = 0.01f * static_cast<float>(ids(0, s) * kEmbH + h);
            const float type = s == 0 ? 100.0f : 0.0f;
            EXPECT_FLOAT_EQ(got[s * kEmbH + h], word + static_cast<float>(3 + s) + type);
        }
    // The upload follows the logical order, so it equals the array from before the axes were
    // swapped in memory.
    EXPECT_EQ(staged_hidden.to_vector_f32().value(), rm.to_vector());
}

}  // namespace
}  // namespace vemrix
