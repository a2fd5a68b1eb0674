// GPT-2 on the GPU: the tiny checkpoint of tests/data/decoders gives the
// PyTorch reference logits within 1e-4 and its greedy ids through the GPU
// decoder backend (the Legacy loop: the cache spans its whole capacity and
// the mask marks the positions in use); a fused query/key/value weight or
// bias of the wrong shape is refused before any column is cut.
#include <gtest/gtest.h>

#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/gpu_test_util.h"
#include "models/gpt2/model.h"
#include "support/decoder_checkpoints.h"
#include "support/decoder_checks.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

const std::filesystem::path kGpt2GpuRefDir = VEMRIX_TEST_DATA_DIR "/decoders";
const std::filesystem::path kGpt2GpuTokenizer =
    VEMRIX_TEST_DATA_DIR "/tokenizer/stories260k/tokenizer.json";

TEST(Gpt2Gpu, TinyCheckpointMatchesTheReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    const tw::DecoderReference ref = tw::read_decoder_reference(kGpt2GpuRefDir, "gpt2");
    tw::ScratchDir dir("gpt2_gpu");
    tw::write_decoder_safetensors_dir(dir.path(), ref, kGpt2GpuTokenizer);
    auto m = Gpt2Model::load(dir.path(), ModelType::Gpt2, Device::Wgpu, ctx, std::nullopt);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const Gpt2Model& model = **m;
    EXPECT_EQ(model.context(), ctx);
    EXPECT_EQ(model.cpu_ops(), nullptr);
    ASSERT_NE(model.gpu_ops(), nullptr);
    EXPECT_EQ(model.gpu_ops()->gpu_decoder().num_layers(), 2u);
    EXPECT_EQ(model.gpu_ops()->gpu_decoder().hidden_size(), 32u);
    // One GPU copy of the token table: the tied head reads the decoder's.
    const auto* tables = model.gpu_ops()->gpu_decoder().embeddings_if_any();
    ASSERT_NE(tables, nullptr);
    ASSERT_TRUE(model.gpu_lm_head().has_value());
    EXPECT_EQ(model.gpu_lm_head()->buffer(), tables->gpu()->word_embeddings().buffer());
    tw::expect_decoder_logits(tw::decoder_full_logits_gpu(model, ref.prompt), ref.logits, 1e-4f);
    EXPECT_EQ(tw::decoder_greedy_through_gpu(model, ref.prompt, ref.greedy.size()), ref.greedy);

    auto cache = model.new_cache(1, 9);
    ASSERT_TRUE(cache.ok()) << cache.error().to_string();
    const auto* gpu = kv_cache_as<GpuKVCache>(**cache);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->k_cache(1).shape(), (std::vector<size_t>{1, 4, 9, 8}));
    EXPECT_EQ(model.embed_tokens(Array<uint32_t>::zeros({1, 1}), 0).error().to_string(),
              "No GPT2 CPU Decoder");
}

TEST(Gpt2Gpu, FusedProjectionOfTheWrongShapeIsRefused) {
    VEMRIX_GPU_CONTEXT(ctx);
    struct Case {
        const char* tensor;
        std::vector<uint64_t> shape;
        const char* message;
    };
    const Case cases[] = {
        {"h.1.attn.c_attn.weight",
         {32, 90},
         "'h.1.attn.c_attn.weight' has shape [32, 90], the fused query/key/value projection "
         "needs [32, 96]"},
        {"h.0.attn.c_attn.weight",
         {30, 96},
         "'h.0.attn.c_attn.weight' has shape [30, 96], the fused query/key/value projection "
         "needs [32, 96]"},
        {"h.0.attn.c_attn.bias",
         {95},
         "'h.0.attn.c_attn.bias' has 95 values, the fused query/key/value projection needs 96"},
    };
    tw::ScratchDir dir("gpt2_gpu_bad_qkv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        tw::DecoderReference ref = tw::read_decoder_reference(kGpt2GpuRefDir, "gpt2");
        bool found = false;
        for (auto& t : ref.tensors)
            if (t.name == c.tensor) {
                t.shape = c.shape;
                found = true;
            }
        ASSERT_TRUE(found);
        const auto path = dir.path() / c.tensor;
        tw::write_decoder_safetensors_dir(path, ref, kGpt2GpuTokenizer);
        auto m = Gpt2Model::load(path, ModelType::Gpt2, Device::Wgpu, ctx, std::nullopt);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace vemrix
