// GpuEmbeddings against the CPU embeddings of the same weights: word rows
// (F32, and Q8_0 kept as BF16), the scale, position rows from an offset,
// token types, ids past the table, and the position check.
#include "engine/gpu/layers/embeddings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/half.h"
#include "engine/layer_weights/embedding_tables.h"
#include "engine/gpu/gpu_test_util.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::upload_u32;
using gpu_test::value_or_fail;

// Writes the three tables, each 8 wide, to a scratch directory and opens them as model weights.
// weights is an optional because it can be filled only once the constructor has written the file.
// Members are destroyed in reverse order, so dir, declared first, outlives the weights opened from
// it.
struct EmbeddingsFixture {
    testing::ScratchDir dir{"gpu-emb"};
    std::optional<ModelWeights> weights;
    EmbeddingsFixture() {
        testing::SafetensorsWriter st;
        // The value counts are rows times width: 10 × 8 = 80, 16 × 8 = 128 and 2 × 8 = 16. Valid
        // word ids are therefore 0 to 9, position rows 0 to 15 and token types 0 and 1.
        st.add_f32("word", {10, 8}, testing::random_floats(80, 90))
            .add_f32("pos", {16, 8}, testing::random_floats(128, 91))
            .add_f32("type", {2, 8}, testing::random_floats(16, 92));
        st.write(dir / "model.safetensors");
        weights = value_or_fail(ModelWeights::open(dir.path()));
    }
};

// Runs one lookup in a frame of its own and returns its rows as floats. The hidden size is taken
// from the word table's second dimension, so it always fits the table under test.
std::vector<float> embeddings_forward(const std::shared_ptr<WgpuContext>& ctx,
                                      const GpuEmbeddingKernels& k, const GpuEmbeddings& t,
                                      const GpuTensor& ids, const GpuTensor* types, size_t start,
                                      size_t offset, bool scale) {
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    auto out = value_or_fail(GpuEmbeddings::forward(k, res.encoder, t, ids, types, start,
                                                    t.word_embeddings().shape()[1], offset, scale,
                                                    res.pool));
    // The readback has to be staged while the frame is open, and its values are read only after
    // finish.
    auto staged = frame.stage_readback(out);
    EXPECT_TRUE(frame.finish().ok());
    return value_or_fail(staged.to_vector_f32());
}

// The CPU side takes one offset where the GPU side takes a start and an offset, so callers pass
// the sum here.
std::vector<float> embeddings_cpu(const CpuEmbeddings& cpu, const std::vector<uint32_t>& ids,
                                  const std::vector<uint32_t>* types, size_t b, size_t s,
                                  size_t offset, bool scale) {
    auto a = Array<uint32_t>::from_vector(Shape{b, s}, ids);
    std::optional<Array<uint32_t>> t;
    // The optional keeps the type array alive for the call below, which gets a pointer into it, or
    // null when there are no types.
    if (types) t = Array<uint32_t>::from_vector(Shape{b, s}, *types);
    // Standard layout makes the result contiguous in row-major order, which the pointer range in
    // the return needs.
    auto out = cpu.forward(a, t ? &*t : nullptr, offset, scale).as_standard_layout();
    return {out.data(), out.data() + out.size()};
}

TEST(GpuEmbeddings, EqualTheCpuEmbeddings) {
    VEMRIX_GPU_CONTEXT(ctx);
    EmbeddingsFixture f;
    auto kernels = value_or_fail(GpuEmbeddings::create_kernels(ctx));
    // This table set has word, position and type rows; the same kernels later serve a set with
    // word rows alone.
    auto full = value_or_fail(GpuEmbeddings::create(
        ctx, *f.weights, "word", std::string_view("pos"), std::string_view("type"), std::nullopt));
    auto cpu = value_or_fail(CpuEmbeddings::create(*f.weights, "word", std::string_view("pos"),
                                                   std::string_view("type"), std::nullopt));
    const std::vector<uint32_t> ids_v{1, 9, 10, 3, 0, 4};  // 10: past the table, a zero word row
    const std::vector<uint32_t> types_v{0, 1, 1, 0, 1, 0};
    auto ids = upload_u32(ctx, ids_v, {2, 3});
    auto types = upload_u32(ctx, types_v, {2, 3});
    // Explicit zeros stand beside the null types below: leaving types out has to give the same
    // result as naming type 0 for each token.
    auto zeros = upload_u32(ctx, std::vector<uint32_t>(6, 0), {2, 3});
    for (bool scale : {false, true}) {
        SCOPED_TRACE(scale);
        // Start 5 and offset 2: position rows 7, 8, 9.
        auto got = embeddings_forward(ctx, kernels, full, ids, &types, 5, 2, scale);
        // The CPU gets offset 7, which is start 5 plus offset 2. A result of -1 means no element
        // differs beyond the tolerances.
        EXPECT_EQ(
            first_difference(got, embeddings_cpu(cpu, ids_v, &types_v, 2, 3, 7, scale), 1e-6, 1e-6),
            -1);
        auto defaulted = embeddings_forward(ctx, kernels, full, ids, nullptr, 5, 2, scale);
        // Both sides come from the same GPU kernels, so they are compared exactly.
        EXPECT_EQ(defaulted, embeddings_forward(ctx, kernels, full, ids, &zeros, 5, 2, scale));
    }
    // Word rows only: exactly the (scaled) rows.
    auto word_only = value_or_fail(GpuEmbeddings::create(ctx, *f.weights, "word", std::nullopt,
                                                         std::string_view("absent"), std::nullopt));
    // A token type name that the weights lack is not an error at creation; the set just has no
    // type table.
    EXPECT_FALSE(word_only.token_type_embeddings().has_value());
    auto cpu_word = value_or_fail(
        CpuEmbeddings::create(*f.weights, "word", std::nullopt, std::nullopt, std::nullopt));
    // Types are passed although this set has no type table, and they change nothing: the CPU
    // reference gets none. No position or type row is added, so the comparison is exact.
    EXPECT_EQ(embeddings_forward(ctx, kernels, word_only, ids, &types, 0, 0, true),
              embeddings_cpu(cpu_word, ids_v, nullptr, 2, 3, 0, true));

    // Positions past the 16 rows: an error before anything is recorded.
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    // Start 12 plus offset 2 makes 14 the first row, and three tokens need rows 14, 15 and 16. The
    // end, 17, is exclusive and lies past the 16 rows.
    auto r =
        GpuEmbeddings::forward(kernels, res.encoder, full, ids, &types, 12, 8, 2, false, res.pool);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "positions 14..17 exceed the 16 rows of the position table");
    // Ids must be shaped [batch, tokens]. A flat array breaks that precondition and throws,
    // whereas the position overflow above comes back as an error result.
    auto flat_ids = upload_u32(ctx, {1, 2, 3, 4}, {4});
    EXPECT_THROW((void)GpuEmbeddings::forward(kernels, res.encoder, full, flat_ids, nullptr, 0, 0,
                                              8, false, res.pool),
                 InvariantError);
    // The frame still finishes after both refusals, so a failed forward leaves the encoder usable.
    EXPECT_TRUE(frame.finish().ok());
}

// A Q8_0 table stays in its blocks (which a tied head reads too), asked for
// or not, and gives the CPU's rows exactly.
TEST(GpuEmbeddings, QuantizedWordTablesKeepTheirBlocks) {
    VEMRIX_GPU_CONTEXT(ctx);
    testing::ScratchDir dir("gpu-emb-q");
    testing::GgufWriter g;
    // Q8_0 packs 32 values to a block, so each of the 6 rows is exactly one block.
    g.add_q8_0("token_embd.weight", 6, 32, testing::random_floats(6 * 32, 93));
    g.write(dir / "m.gguf");
    auto w = value_or_fail(ModelWeights::open(dir / "m.gguf"));
    auto kernels = value_or_fail(GpuEmbeddings::create_kernels(ctx));
    auto cpu = value_or_fail(
        CpuEmbeddings::create(w, "token_embd.weight", std::nullopt, std::nullopt, std::nullopt));
    const std::vector<uint32_t> ids_v{5, 0, 2};
    auto ids = upload_u32(ctx, ids_v, {1, 3});
    // One reference serves each request below, since the requested type must not change the rows.
    auto ref = embeddings_cpu(cpu, ids_v, nullptr, 1, 3, 0, false);
    // The three requests are no type, another quantized type and the stored type. Q4_K does not
    // cause the table to be encoded again.
    for (std::optional<DType> req : {std::optional<DType>(), std::optional<DType>(DType::Q4_K),
                                     std::optional<DType>(DType::Q8_0)}) {
        auto gpu = value_or_fail(
            GpuEmbeddings::create(ctx, w, "token_embd.weight", std::nullopt, std::nullopt, req));
        EXPECT_EQ(gpu.word_embeddings().dtype(), DType::Q8_0);
        EXPECT_EQ(embeddings_forward(ctx, kernels, gpu, ids, nullptr, 0, 0, false), ref);
    }
    // Asked for in a dense type, it is converted.
    auto bf = value_or_fail(GpuEmbeddings::create(ctx, w, "token_embd.weight", std::nullopt,
                                                  std::nullopt, DType::BF16));
    EXPECT_EQ(bf.word_embeddings().dtype(), DType::BF16);
}

}  // namespace
}  // namespace vemrix
