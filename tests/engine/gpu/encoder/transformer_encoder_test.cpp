// Building the GPU transformer encoder from a checkpoint's layout and the
// behaviour of its interface around the layers: refused layouts and shapes,
// the layer range, the embedding normalisation of pre- and post-norm models.
#include "engine/gpu/encoder/transformer_encoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/gpu/gpu_test_util.h"
#include "models/pipeline/encoder/config_dispatch.h"
#include "models/pipeline/encoder/layout_prefix.h"
#include "support/encoder_reference.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

struct EncoderBuildFixture {
    ModelWeights weights;
    ModelMetadata metadata;
    ModelLayout layout;

    static EncoderBuildFixture open(const char* name) {
        ModelWeights w = value_or_fail(ModelWeights::open(testing::encoder_data_dir(name)));
        SharedModelConfig config = value_or_fail(load_sentence_encoder_config(w));
        ModelLayout layout = match_layout_prefix(config->layout(), w);
        return EncoderBuildFixture{std::move(w), config->metadata(), std::move(layout)};
    }

    Result<std::unique_ptr<GpuTransformerEncoder>> build(const std::shared_ptr<WgpuContext>& ctx,
                                                         const ModelMetadata& md,
                                                         const ModelLayout& l,
                                                         bool fused = true) const {
        return build_gpu_encoder(weights, ctx, md, l.clone(), LoadConfig{}, fused);
    }
};

TEST(GpuTransformerEncoder, RefusesLayoutsAndShapesItCannotBuild) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto f = EncoderBuildFixture::open("minilm");
    struct Case {
        const char* what;
        std::function<void(ModelMetadata&, ModelLayout&)> change;
        const char* message_part;
    };
    const Case cases[] = {
        {"no encoder layout", [](ModelMetadata&, ModelLayout& l) { l.encoder.reset(); },
         "ModelLayout is missing the required 'encoder' layout"},
        {"no embedding norm",
         [](ModelMetadata&, ModelLayout& l) { l.encoder->embedding_norm_weight.reset(); },
         "missing emb_norm"},
        {"standard feed-forward without bias",
         [](ModelMetadata&, ModelLayout& l) { l.encoder->ffn.up_bias.reset(); },
         "Standard FFN requires bias"},
        {"LayerNorm without bias",
         [](ModelMetadata&, ModelLayout& l) { l.encoder->self_attn.norm_bias.reset(); },
         "has no bias name"},
        {"feed-forward width", [](ModelMetadata& m, ModelLayout&) { m.intermediate_size = 99; },
         "intermediate_size is 99"},
        {"head width", [](ModelMetadata& m, ModelLayout&) { m.head_dim = 16; },
         "does not match the hidden size"},
        {"missing weight",
         [](ModelMetadata&, ModelLayout& l) { l.encoder->self_attn.o_weight = "nope.{}.weight"; },
         "nope.0.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelMetadata md = f.metadata;
        ModelLayout l = f.layout.clone();
        c.change(md, l);
        auto r = f.build(ctx, md, l);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos)
            << r.error().to_string();
    }
    EXPECT_EQ(f.build(nullptr, f.metadata, f.layout).error().to_string(), "GPU context required");
}

TEST(GpuTransformerEncoder, LayerRangeAndEmbeddingNormalisation) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto f = EncoderBuildFixture::open("minilm");
    auto enc = value_or_fail(f.build(ctx, f.metadata, f.layout));
    EXPECT_EQ(enc->num_layers(), f.metadata.num_layers);
    EXPECT_EQ(enc->hidden_size(), f.metadata.hidden_size);
    EXPECT_FALSE(enc->has_rotary());
    EXPECT_FALSE(enc->has_relative_bias());

    const std::vector<uint32_t> ids = {2, 7, 9, 3, 2, 8, 3, 0};
    GpuTensor ids_gpu = gpu_test::upload_u32(ctx, ids, {2, 4});
    GpuTensor mask = gpu_test::upload_f32(ctx, {1, 1, 1, 1, 1, 1, 1, 0}, {2, 4});
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    const ModelInput input = TokensGpu{ids_gpu};
    GpuTensor raw = value_or_fail(enc->embed(res.encoder, res.pool, input, nullptr));
    GpuTensor normed = value_or_fail(enc->embed_norm(res.encoder, res.pool, input, nullptr));
    EXPECT_EQ(normed.shape(), (std::vector<size_t>{2, 4, f.metadata.hidden_size}));
    EXPECT_NE(normed.buffer(), raw.buffer());  // post-norm: a normalised copy
    // An empty range hands the input back; the full range gives a new tensor.
    GpuTensor same = value_or_fail(enc->forward_layers(res.encoder, res.pool, normed, mask, 1, 1));
    EXPECT_EQ(same.buffer(), normed.buffer());
    GpuTensor out = value_or_fail(enc->forward(res.encoder, res.pool, normed, mask));
    EXPECT_NE(out.buffer(), normed.buffer());
    EXPECT_EQ(out.shape(), normed.shape());
    auto wrong = enc->forward_layers(res.encoder, res.pool,
                                     normed.view({4, 2, f.metadata.hidden_size}), mask, 0, 1);
    EXPECT_FALSE(wrong.ok());
    auto staged = frame.stage_readback(out);
    ASSERT_TRUE(frame.finish().ok());
    EXPECT_EQ(staged.to_vector_f32().value().size(), 8 * f.metadata.hidden_size);

    // A pre-norm model applies no normalisation after the embeddings.
    ModelMetadata pre = f.metadata;
    pre.is_prenorm = true;
    auto pre_enc = value_or_fail(f.build(ctx, pre, f.layout));
    auto frame2 = GpuFrameContext::begin(ctx);
    auto res2 = frame2.resources();
    GpuTensor pre_raw = value_or_fail(pre_enc->embed_norm(res2.encoder, res2.pool, input, nullptr));
    auto a = frame2.stage_readback(pre_raw);
    GpuTensor post_raw = value_or_fail(enc->embed(res2.encoder, res2.pool, input, nullptr));
    auto b = frame2.stage_readback(post_raw);
    ASSERT_TRUE(frame2.finish().ok());
    EXPECT_EQ(a.to_vector_f32().value(), b.to_vector_f32().value());
}

// The fused road gives the plain road's hidden states with fewer passes, for
// every position scheme: learned positions (BERT), rotary positions with a
// gated feed-forward (nomic-bert) and a relative-position bias (MPNet).
TEST(GpuTransformerEncoder, FusedRoadMatchesThePlainRoadWithFewerPasses) {
    VEMRIX_GPU_CONTEXT(ctx);
    const Array<uint32_t> ids =
        Array<uint32_t>::from_vector({2, 5}, {2, 7, 9, 11, 3, 2, 8, 3, 0, 0});
    const ArrayF32 mask = ArrayF32::from_vector({2, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0});
    for (const char* name : {"minilm", "nomic", "mpnet"}) {
        SCOPED_TRACE(name);
        auto f = EncoderBuildFixture::open(name);
        auto plain = value_or_fail(f.build(ctx, f.metadata, f.layout, false));
        auto fused = value_or_fail(f.build(ctx, f.metadata, f.layout, true));
        EXPECT_FALSE(plain->uses_fused_kernels());
        EXPECT_TRUE(fused->uses_fused_kernels());
        const uint64_t p0 = recorded_pass_count();
        auto want = value_or_fail(run_gpu_encoder(*plain, ctx, ids, mask, nullptr));
        const uint64_t p1 = recorded_pass_count();
        auto got = value_or_fail(run_gpu_encoder(*fused, ctx, ids, mask, nullptr));
        const uint64_t p2 = recorded_pass_count();
        EXPECT_LT(p2 - p1, p1 - p0);
        testing::expect_close_rel(got.to_vector(), want.to_vector(), 1e-4, "fused against plain");
    }
}

// With bindings capped at 1 KiB every table and matrix of nomic-bert is
// held as row ranges (the rotary table of the fused road too, whose first
// range holds the positions of a short batch) and each batch row runs in a
// frame of its own: both roads give the hidden states of the uncapped one.
TEST(GpuTransformerEncoder, RowRangesUnderACappedBindingGiveTheSameStates) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto capped = gpu_test::capped_context(1024);
    ASSERT_TRUE(capped);
    const Array<uint32_t> ids = Array<uint32_t>::from_vector({2, 3}, {2, 7, 9, 3, 8, 0});
    const ArrayF32 mask = ArrayF32::from_vector({2, 3}, {1, 1, 1, 1, 1, 0});
    auto f = EncoderBuildFixture::open("nomic");
    auto reference = value_or_fail(f.build(ctx, f.metadata, f.layout, false));
    auto want = value_or_fail(run_gpu_encoder(*reference, ctx, ids, mask, nullptr));
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused" : "plain");
        auto enc = value_or_fail(f.build(capped, f.metadata, f.layout, fused));
        EXPECT_EQ(enc->uses_fused_kernels(), fused);
        EXPECT_TRUE(enc->embeddings().gpu()->word_embeddings().is_row_split());
        auto got = value_or_fail(run_gpu_encoder(*enc, capped, ids, mask, nullptr));
        testing::expect_close_rel(got.to_vector(), want.to_vector(), 1e-5, "capped against whole");
    }
}

// Parts below a layer: on a context whose frame-time target is tiny every
// layer of every batch row runs its attention in one part and its
// feed-forward in runs of two token rows (the odd row in the last run), on
// both roads, pre-norm and post-norm, with every position scheme and both
// kinds of feed-forward; the hidden states are those of the batch in one
// part, bit for bit.
TEST(GpuTransformerEncoder, PartsBelowALayerGiveTheWholeLayersValues) {
    VEMRIX_GPU_CONTEXT(ctx);
    GpuContextOptions options;
    options.frame_time_target = std::chrono::nanoseconds(1);
    auto tiny = value_or_fail(WgpuContext::create(options));
    const Array<uint32_t> ids =
        Array<uint32_t>::from_vector({2, 5}, {2, 7, 9, 11, 3, 2, 8, 3, 0, 0});
    const ArrayF32 mask = ArrayF32::from_vector({2, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0});
    struct Case {
        const char* name;
        bool fused, prenorm;
    };
    // Learned positions, the relative bias, rotary positions with SwiGLU.
    const Case cases[] = {{"minilm", false, false},
                          {"mpnet", false, true},
                          {"mpnet", true, false},
                          {"nomic", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {} road, {}", c.name, c.fused ? "fused" : "plain",
                                 c.prenorm ? "pre-norm" : "post-norm"));
        auto f = EncoderBuildFixture::open(c.name);
        ModelMetadata md = f.metadata;
        md.is_prenorm = c.prenorm;
        auto whole = value_or_fail(f.build(ctx, md, f.layout, c.fused));
        auto cut = value_or_fail(f.build(tiny, md, f.layout, c.fused));
        EXPECT_EQ(cut->uses_fused_kernels(), c.fused);
        auto want = value_or_fail(run_gpu_encoder(*whole, ctx, ids, mask, nullptr));
        tiny->pacer().reset_parts();
        auto got = value_or_fail(run_gpu_encoder(*cut, tiny, ids, mask, nullptr));
        EXPECT_EQ(tiny->pacer().parts().size(), 2 * cut->num_layers() * (1 + 2));
        EXPECT_EQ(got.to_vector(), want.to_vector());
    }
}

}  // namespace
}  // namespace vemrix
