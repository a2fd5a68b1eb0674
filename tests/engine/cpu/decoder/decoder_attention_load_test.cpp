/*
 * Builds attention layers through DecoderAttention::create from weight files written during the
 * run and checks the layers that come back. The AttentionFiles tests share one safetensors file,
 * opened once for the suite, and differ in the name templates of their AttentionLayout. The GGUF
 * test loads the same weights twice, in file order and reordered, and drives both layers through a
 * prompt and two decode steps, with a separate cache for each layer.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/cpu/decoder/decoder_attention.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/weights/model_weights.h"
#include "support/decoder_checkpoints.h"
#include "support/float_bits.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// H = 4, KVH = 2, D = 4: hidden 16, fused qkv rows 16 + 8 + 8.
class AttentionFiles : public ::testing::Test {
  protected:
    // Runs once for the suite. fused_ stays in memory so that a loaded row can be compared with
    // its source. A failed ASSERT returns early and leaves weights_ null.
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("decoder_attention");
        fused_ = tw::random_floats(32 * 16, 1);
        tw::SafetensorsWriter st;
        // Layer 7 holds a fused 32 by 16 matrix as well as separate q, k and v, so one file serves
        // both kinds of layout. Distinct seeds make a projection taken from the wrong tensor
        // visible.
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
    // Baseline whose templates the tests override. The {} takes the layer index given to create;
    // unset bias templates give projections without bias.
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
    // The suffix [a:b] picks rows a up to but not including b. With head width 4, four query heads
    // take rows 0 to 15, and two key/value heads take 16 to 23 for k and 24 to 31 for v.
    l.q_weight = "l.{}.qkv.weight[0:16]";
    l.k_weight = "l.{}.qkv.weight[16:24]";
    l.v_weight = "l.{}.qkv.weight[24:32]";
    const LayerLoadContext ctx{*weights_, std::nullopt, std::nullopt};
    auto a = DecoderAttention::create(ctx, {16, 4, 2}, l, 7);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->q_proj.shape(), (std::pair<size_t, size_t>{16, 16}));
    EXPECT_EQ(a->k_proj.shape(), (std::pair<size_t, size_t>{8, 16}));
    EXPECT_EQ(a->v_proj.shape(), (std::pair<size_t, size_t>{8, 16}));
    // Row 0 of v is row 24 of the fused matrix, so element (0, 3) is flat index 24 * 16 + 3 = 387.
    EXPECT_EQ(a->v_proj.f32_weights()(0, 3), fused_[24 * 16 + 3]);
    EXPECT_EQ(a->head_dim, 4u);
    EXPECT_EQ(a->num_kv_heads, 2u);
    EXPECT_FLOAT_EQ(a->scale, 0.5f);
    EXPECT_FALSE(a->q_proj.bias.has_value());
}

TEST_F(AttentionFiles, BiasTemplatesTakeTheIndexEverywhere) {
    AttentionLayout l = separate();
    // Both placeholders become 7, giving l.7.q.7.bias. Filling just the first would ask for a name
    // the file does not have. k has no bias template, so its bias must stay empty.
    l.q_bias = "l.{}.q.{}.bias";
    auto a = DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 4, 2}, l, 7);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_TRUE(a->q_proj.bias.has_value());
    EXPECT_EQ(a->q_proj.bias->to_vector(), weights_->get_array1("l.7.q.7.bias")->to_vector());
    EXPECT_FALSE(a->k_proj.bias.has_value());
}

TEST_F(AttentionFiles, LoadingErrorsPassThrough) {
    AttentionLayout l = separate();
    // q and k still resolve, so the failure comes from v. The error has to keep the tensor name so
    // that a caller can tell which weight is absent.
    l.v_weight = "l.{}.missing.weight";
    auto a = DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 4, 2}, l, 7);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().to_string().find("missing"), std::string::npos) << a.error().to_string();
    // Head counts that cannot group are refused after loading.
    EXPECT_FALSE(
        DecoderAttention::create({*weights_, std::nullopt, std::nullopt}, {16, 0, 0}, separate(), 7)
            .ok());
}


// GGUF query/key rows stay in the file's interleaved order (so they can be
// read in place) and their outputs are put back into checkpoint order: the
// layer's outputs and cached keys equal, bit for bit, those of the same
// layer with its weight rows reordered at load, in the prompt and in decode.
TEST(GgufAttentionRows, FileOrderProjectionsGiveTheReorderedLayersValues) {
    tw::ScratchDir dir("decoder_attention_gguf");
    // The shapes added below must agree with these numbers: 256 / 4 gives head width 64, so k and
    // v have 2 * 64 = 128 rows. The embeddings are tied, so no separate output matrix is added.
    const nlohmann::json config = {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"},
                                   {"hidden_size", 256},  {"intermediate_size", 256},
                                   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                                   {"num_hidden_layers", 1}, {"vocab_size", 64},
                                   {"max_position_embeddings", 64}, {"rms_norm_eps", 1e-5},
                                   {"rope_theta", 10000.0}, {"tie_word_embeddings", true},
                                   {"bos_token_id", 1}, {"eos_token_id", 2}, {"hidden_act", "silu"}};
    std::vector<std::pair<std::string, std::vector<uint64_t>>> shapes;
    std::map<std::string, std::vector<float>> values;
    uint32_t seed = 5;
    // The shape is moved into shapes, so the element count has to be computed first. seed++ gives
    // each tensor its own values, so mixing up two tensors of equal shape changes the result.
    auto add = [&](const std::string& name, std::vector<uint64_t> shape) {
        size_t n = 1;
        for (uint64_t d : shape) n *= d;
        values[name] = tw::decoder_det_values(seed++, n, 0.1f, 0.0f);
        shapes.emplace_back(name, std::move(shape));
    };
    add("model.embed_tokens.weight", {64, 256});
    add("model.layers.0.input_layernorm.weight", {256});
    add("model.layers.0.self_attn.q_proj.weight", {256, 256});
    add("model.layers.0.self_attn.k_proj.weight", {128, 256});
    add("model.layers.0.self_attn.v_proj.weight", {128, 256});
    add("model.layers.0.self_attn.o_proj.weight", {256, 256});
    add("model.layers.0.post_attention_layernorm.weight", {256});
    add("model.layers.0.mlp.gate_proj.weight", {256, 256});
    add("model.layers.0.mlp.up_proj.weight", {256, 256});
    add("model.layers.0.mlp.down_proj.weight", {256, 256});
    add("model.norm.weight", {256});
    AttentionLayout layout;
    layout.q_weight = "model.layers.{}.self_attn.q_proj.weight";
    layout.k_weight = "model.layers.{}.self_attn.k_proj.weight";
    layout.v_weight = "model.layers.{}.self_attn.v_proj.weight";
    layout.o_weight = "model.layers.{}.self_attn.o_proj.weight";
    const DecoderAttentionDims dims{256, 4, 2};
    const RoPE rope = RoPE::new_rope(64, 32, nullptr, 10000.0f);
    const std::vector<float> xv = tw::decoder_det_values(99, 7 * 256, 1.0f, 0.0f);
    const ArrayF32 x = ArrayF32::from_vector({1, 7, 256}, xv);
    for (auto [kind, name] : {std::pair{tw::GgufMatrixKind::F32, "f32"}, std::pair{tw::GgufMatrixKind::Q8_0, "q8_0"},
                              std::pair{tw::GgufMatrixKind::Q4_K, "q4_k"}}) {
        SCOPED_TRACE(name);
        const auto path = dir.path() / (std::string(name) + ".gguf");
        tw::write_llama_gguf_values(path, config, shapes, values, kind);
        auto w = ModelWeights::open(path);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        const LayerLoadContext ctx{*w, std::nullopt, std::nullopt};
        auto file_order = DecoderAttention::create(ctx, dims, layout, 0);
        ASSERT_TRUE(file_order.ok()) << file_order.error().to_string();
        // Both fields equal the head width: 256 / 4 for queries and 128 / 2 for keys. The
        // reordered layer below reports 0, which means its outputs need no putting back.
        EXPECT_EQ(file_order->q_file_order_heads, 64u);
        EXPECT_EQ(file_order->k_file_order_heads, 64u);
        // The same layer from weights whose rows were put back at load.
        auto proj = [&](const std::string& tmpl) { return linear_from_rows(ctx, tmpl, std::nullopt, 0).value(); };
        auto reordered = DecoderAttention::from_layers(proj(layout.q_weight), proj(layout.k_weight),
                                                       proj(layout.v_weight), proj(layout.o_weight), dims);
        ASSERT_TRUE(reordered.ok());
        EXPECT_EQ(reordered->q_file_order_heads, 0u);
        CpuKVCache cache_a(1, 1, 16, 128), cache_b(1, 1, 16, 128);
        // A prompt of five tokens, then two decode steps.
        size_t pos = 0;
        // The views cover the cached tokens plus n: 5, 6, then 7 positions. forward writes the new
        // keys and values into them, and increment_len makes those count for the next step, so pos
        // has to advance by the same n.
        for (size_t n : {5u, 1u, 1u}) {
            auto va = cache_a.layer_views_extended(0, n), vb = cache_b.layer_views_extended(0, n);
            ASSERT_TRUE(va.ok() && vb.ok());
            const ArrayF32 xs = x.slice_axis(1, pos, pos + n).to_owned();
            auto ra = file_order->forward(xs, nullptr, va->first, va->second, pos, &rope);
            auto rb = reordered->forward(xs, nullptr, vb->first, vb->second, pos, &rope);
            ASSERT_TRUE(ra.ok() && rb.ok());
            const auto a = ra->to_vector(), b = rb->to_vector();
            ASSERT_EQ(a.size(), b.size());
            // Bits are compared because == would accept 0.0 against -0.0 and reject two identical
            // NaNs.
            for (size_t i = 0; i < a.size(); ++i)
                ASSERT_TRUE(tw::float_bits(a[i]) == tw::float_bits(b[i])) << "step at " << pos << " output " << i;
            // The view spans the whole prefix, so keys cached by earlier steps are checked again
            // with the new ones.
            const auto ka = va->first.to_vector(), kb = vb->first.to_vector();
            for (size_t i = 0; i < ka.size(); ++i)
                ASSERT_TRUE(tw::float_bits(ka[i]) == tw::float_bits(kb[i])) << "step at " << pos << " cached key " << i;
            ASSERT_TRUE(cache_a.increment_len(n).ok() && cache_b.increment_len(n).ok());
            pos += n;
        }
    }
}

}  // namespace
}  // namespace vemrix
