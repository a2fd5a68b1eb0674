#include <gtest/gtest.h>

#include <string>

#include "engine/cpu/decoder/decoder_attention.h"
#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// H = 4, KVH = 2, D = 4: hidden 16, fused qkv rows 16 + 8 + 8.
class AttentionFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("decoder_attention");
        fused_ = tw::random_floats(32 * 16, 1);
        tw::SafetensorsWriter st;
        st.add_f32("l.7.qkv.weight", {32, 16}, fused_)
            .add_f32("l.7.o.weight", {16, 16}, tw::random_floats(256, 2))
            .add_f32("l.7.q.7.bias", {16}, tw::random_floats(16, 3))
            .add_f32("l.7.q.weight", {16, 16}, tw::random_floats(256, 4))
            .add_f32("l.7.k.weight", {8, 16}, tw::random_floats(128, 5))
            .add_f32("l.7.v.weight", {8, 16}, tw::random_floats(128, 6));
        st.write(dir_->path() / "model.safetensors");
        auto w = ModelWeights::open(dir_->path());
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        weights_ = new ModelWeights(std::move(w.value()));
    }
    static void TearDownTestSuite() {
        delete weights_;
        delete dir_;
    }
    static AttentionLayout separate() {
        AttentionLayout l;
        l.q_weight = "l.{}.q.weight";
        l.k_weight = "l.{}.k.weight";
        l.v_weight = "l.{}.v.weight";
        l.o_weight = "l.{}.o.weight";
        return l;
    }
    static inline tw::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* weights_ = nullptr;
    static inline std::vector<float> fused_;
};

TEST_F(AttentionFiles, FusedRowRangesGiveThreeProjections) {
    AttentionLayout l = separate();
    l.q_weight = "l.{}.qkv.weight[0:16]";
    l.k_weight = "l.{}.qkv.weight[16:24]";
    l.v_weight = "l.{}.qkv.weight[24:32]";
    const LayerLoadContext ctx{*weights_, std::nullopt, std::nullopt};
    auto a = DecoderAttention::create(ctx, {16, 4, 2}, l, 7);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->q_proj.shape(), (std::pair<size_t, size_t>{16, 16}));
    EXPECT_EQ(a->k_proj.shape(), (std::pair<size_t, size_t>{8, 16}));
    EXPECT_EQ(a->v_proj.shape(), (std::pair<size_t, size_t>{8, 16}));
    EXPECT_EQ(a->v_proj.f32_weights()(0, 3), fused_[24 * 16 + 3]);
    EXPECT_EQ(a->head_dim, 4u);
    EXPECT_EQ(a->num_kv_heads, 2u);
    EXPECT_FLOAT_EQ(a->scale, 0.5f);
    EXPECT_FALSE(a->q_proj.bias.has_value());
}

TEST_F(AttentionFiles, BiasTemplatesTakeTheIndexEverywhere) {
    AttentionLayout l = separate();
    l.q_bias = "l.{}.q.{}.bias";
    auto a = DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 4, 2}, l, 7);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_TRUE(a->q_proj.bias.has_value());
    EXPECT_EQ(a->q_proj.bias->to_vector(), weights_->get_array1("l.7.q.7.bias")->to_vector());
    EXPECT_FALSE(a->k_proj.bias.has_value());
}

TEST_F(AttentionFiles, LoadingErrorsPassThrough) {
    AttentionLayout l = separate();
    l.v_weight = "l.{}.missing.weight";
    auto a = DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 4, 2}, l, 7);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().to_string().find("missing"), std::string::npos) << a.error().to_string();
    // Head counts that cannot group are refused after loading.
    EXPECT_FALSE(
        DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 0, 0}, separate(), 7)
            .ok());
}

}  // namespace
}  // namespace vemrix
