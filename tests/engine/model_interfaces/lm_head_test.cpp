/*
 * Checks the layer that turns hidden states into vocabulary logits, with weights loaded from a
 * file or shared with an embedding table. The fixture writes one small safetensors file for the
 * whole suite and keeps the source floats, so CPU logits can be compared with a product worked out
 * by hand. The GPU logits are then compared with the CPU ones. The other tests cover refused
 * layouts and widths, parts that were not loaded, half-precision weights and quantized copies.
 */
#include "engine/model_interfaces/lm_head.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/gpu/gpu_test_util.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// The two sizes differ, so swapping rows and columns changes the shape and is noticed.
constexpr size_t kHeadVocab = 48, kHeadHidden = 32;

class LmHeadFiles : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The tests share the file and the opened model,
    // so they must leave both unchanged.
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("lm_head");
        weights_ = tw::random_floats(kHeadVocab * kHeadHidden, 5);
        tw::SafetensorsWriter st;
        // The same values are stored three ways: as F32, as F16, and as F32 with the last row left
        // off, which is 47 rows or 1504 of the 1536 floats.
        st.add_f32("lm_head.weight", {kHeadVocab, kHeadHidden}, weights_)
            .add_f16("half_head.weight", {kHeadVocab, kHeadHidden}, weights_)
            .add_f32("short_head.weight", {kHeadVocab - 1, kHeadHidden},
                     std::span<const float>(weights_).first((kHeadVocab - 1) * kHeadHidden));
        // The file has to be written before ModelWeights::open looks in the directory.
        st.write(dir_->path() / "model.safetensors");
        model_ = new ModelWeights(ModelWeights::open(dir_->path()).value());
    }
    static void TearDownTestSuite() {
        // The model goes first, while the directory holding its file still exists.
        delete model_;
        delete dir_;
    }
    // The vocabulary stays 48 whatever the tensor holds, which is how "short_head.weight" with its
    // 47 rows comes to disagree with its configuration.
    static LMHeadConfig config(const char* name) { return {name, kHeadVocab, kHeadHidden}; }

    static inline tw::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* model_ = nullptr;
    // Kept after the file is written, as the reference for the CPU product and the source of the
    // tied table.
    static inline std::vector<float> weights_;
};

TEST_F(LmHeadFiles, CpuLogitsOfEachPositionAreThatRowsProduct) {
    // The two flags ask for the CPU part and the GPU part, in that order. With the GPU part off, a
    // null context is accepted.
    auto head =
        LoadedLMHead::create(nullptr, *model_, config("lm_head.weight"), true, false, std::nullopt);
    ASSERT_TRUE(head.ok()) << head.error().to_string();
    const ArrayF32 hidden =
        ArrayF32::from_vector(Shape{2, 3, kHeadHidden}, tw::random_floats(6 * kHeadHidden, 9));
    auto logits = head->forward_cpu(hidden);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    ASSERT_EQ(logits->shape(), (Shape{2, 3, kHeadVocab}));
    for (size_t b = 0; b < 2; ++b)
        for (size_t s = 0; s < 3; ++s)
            for (size_t v = 0; v < kHeadVocab; ++v) {
                // The logit of token v is the dot product of the hidden row with weight row v,
                // summed here in double. Row v starts at v * 32, so v = 2 and k = 1 read
                // weights_[65].
                double ref = 0;
                for (size_t k = 0; k < kHeadHidden; ++k)
                    ref += double(hidden(b, s, k)) * weights_[v * kHeadHidden + k];
                ASSERT_NEAR((*logits)(b, s, v), ref, 1e-4);
            }
    // A permuted view is refused with the layout error, not copied.
    const ArrayF32 permuted = hidden.permute({1, 0, 2});
    // Swapping the first two axes gives shape 3, 2, 32 over the same memory, so successive rows no
    // longer follow each other in storage.
    auto bad = head->forward_cpu(permuted);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().to_string(), ::testing::HasSubstr("IncompatibleLayout"));
    // Wrong hidden width: an error, not a stop.
    auto narrow = head->forward_cpu(ArrayF32::zeros(Shape{1, 1, kHeadHidden - 1}));
    ASSERT_FALSE(narrow.ok());
    EXPECT_EQ(narrow.error().to_string(), "hidden states have width 31, the LM head takes 32");
}

TEST_F(LmHeadFiles, ConstructionAndDeviceErrors) {
    // GPU part without a context fails, also when the CPU part loaded.
    auto gpu =
        LoadedLMHead::create(nullptr, *model_, config("lm_head.weight"), true, true, std::nullopt);
    ASSERT_FALSE(gpu.ok());
    EXPECT_EQ(gpu.error().to_string(), "GPU context required for GPU LM head");
    // An empty head answers both forwards with their "not loaded" errors.
    auto empty = LoadedLMHead::create(nullptr, *model_, config("lm_head.weight"), false, false,
                                      std::nullopt);
    // Asking for neither part is accepted at creation. The failure comes when a forward is called.
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->forward_cpu(ArrayF32::zeros(Shape{1, 1, kHeadHidden})).error().to_string(),
              "CPU LM head not loaded");
    // A weight whose rows are not the vocabulary is a shape error at the product.
    auto short_head = LoadedLMHead::create(nullptr, *model_, config("short_head.weight"), true,
                                           false, std::nullopt);
    // The load does not compare the 47 stored rows with the 48 configured ones.
    ASSERT_TRUE(short_head.ok());
    auto r = short_head->forward_cpu(ArrayF32::zeros(Shape{1, 2, kHeadHidden}));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("shape error: "));
    // A missing tensor is the loader's error.
    EXPECT_FALSE(
        LoadedLMHead::create(nullptr, *model_, config("nope.weight"), true, false, std::nullopt)
            .ok());
}

TEST_F(LmHeadFiles, AnF16HeadIsWidenedAtLoad) {
    auto head = LoadedLMHead::create(nullptr, *model_, config("half_head.weight"), true, false,
                                     std::nullopt);
    ASSERT_TRUE(head.ok()) << head.error().to_string();
    // No target type was requested, so the widening to F32 follows from the stored type alone.
    EXPECT_EQ(head->cpu_weights->kind(), LinearWeights::Kind::F32);
    // This shows that the widened weights can be used in a product; the values themselves are not
    // compared.
    auto logits = head->forward_cpu(ArrayF32::full(Shape{1, 1, kHeadHidden}, 0.5f));
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
}

TEST_F(LmHeadFiles, GpuLogitsEqualTheCpuOnes) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto head =
        LoadedLMHead::create(ctx, *model_, config("lm_head.weight"), true, true, std::nullopt);
    ASSERT_TRUE(head.ok()) << head.error().to_string();
    ASSERT_TRUE(head->gpu_weights.has_value());
    const ArrayF32 hidden =
        ArrayF32::from_vector(Shape{1, 3, kHeadHidden}, tw::random_floats(3 * kHeadHidden, 11));
    // The CPU result serves as the reference, since its values are checked against a plain double
    // sum in an earlier test.
    auto cpu = head->forward_cpu(hidden);
    ASSERT_TRUE(cpu.ok());
    auto frame = GpuFrameContext::begin(ctx);
    auto gpu_hidden = GpuTensor::from_array_3d_f32(ctx, hidden);
    ASSERT_TRUE(gpu_hidden.ok());
    // The forward takes the encoder and pool of this frame, so its result belongs to the frame and
    // is read after finish().
    auto res = frame.resources();
    auto logits = head->forward_gpu(res.encoder, res.pool, *gpu_hidden);
    ASSERT_TRUE(logits.ok()) << logits.error().to_string();
    // Staging comes after the forward, which produces the tensor, and before finish(), which ends
    // the frame.
    StagedReadback rb = frame.stage_readback(*logits);
    ASSERT_TRUE(frame.finish().ok());
    auto back = rb.to_array_3d();
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back->shape(), cpu->shape());
    const auto a = back->to_vector(), b = cpu->to_vector();
    // The tolerance leaves room for the two devices rounding their float sums differently.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4f) << i;
    // Without GPU weights the GPU forward says so.
    auto cpu_only =
        LoadedLMHead::create(ctx, *model_, config("lm_head.weight"), true, false, std::nullopt);
    ASSERT_TRUE(cpu_only.ok());
    auto frame2 = GpuFrameContext::begin(ctx);
    // This frame is not finished: the forward returns an error, so there is nothing to read back.
    auto res2 = frame2.resources();
    EXPECT_EQ(cpu_only->forward_gpu(res2.encoder, res2.pool, *gpu_hidden).error().to_string(),
              "GPU LM head not loaded");
}

TEST_F(LmHeadFiles, TiedHeadSharesStorageUnlessAQuantizedCopyIsAsked) {
    auto table = std::make_shared<const ArrayF32>(
        ArrayF32::from_vector(Shape{kHeadVocab, kHeadHidden}, weights_));
    // The layer is given the shared pointer, which lets the test compare storage addresses further
    // down.
    const LinearLayer shared{LinearWeights(table)};
    // The file has no tensor called "e.weight". The values come from the layer passed in, so the
    // name is not looked up there.
    auto plain = LoadedLMHead::from_tied_weights(nullptr, shared, std::nullopt, config("e.weight"),
                                                 std::nullopt);
    ASSERT_TRUE(plain.ok());
    ASSERT_NE(plain->cpu_weights->weights.f32(), nullptr);
    // Comparing addresses, not values, is what proves sharing; an equal copy would fail here.
    EXPECT_EQ(plain->cpu_weights->weights.f32()->get(), table.get());  // one copy
    auto q8 = LoadedLMHead::from_tied_weights(nullptr, shared, std::nullopt, config("e.weight"),
                                              DType::Q8_0);
    ASSERT_TRUE(q8.ok());
    // Asking for Q8_0 gives the head converted weights of its own, while the table stays F32.
    EXPECT_EQ(q8->cpu_weights->kind(), LinearWeights::Kind::Q8_0);
    auto q4 = LoadedLMHead::from_tied_weights(nullptr, shared, std::nullopt, config("e.weight"),
                                              DType::Q4_K);
    // A type with no conversion from F32 is an error. The head does not fall back to sharing the
    // table.
    ASSERT_FALSE(q4.ok());
    EXPECT_EQ(q4.error().to_string(), "Unsupported quantization from F32 to Q4_K");
}

}  // namespace
}  // namespace vemrix
