// T5 bias buckets, classification heads, activation names, embedding kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/base/pool.h"
#include "engine/cpu/encoder/activation_names.h"
#include "engine/cpu/encoder/classification_head.h"
#include "engine/cpu/encoder/embed_lookup.h"
#include "engine/cpu/encoder/encoder_attention.h"
#include "engine/cpu/encoder/encoder_layer.h"
#include "engine/positions/t5_relative_bias.h"
#include "support/weight_writers.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

using testing::SafetensorsWriter;
using testing::ScratchDir;

// Each value tells where it came from: row 1, column 5 holds 105. A test can thus see from a
// result which row and column were read, as long as there are at most 100 columns.
ArrayF32 parts_table(size_t rows, size_t cols) {
    ArrayF32 t = ArrayF32::zeros({rows, cols});
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) t(r, c) = float(100 * r + c);
    return t;
}

TEST(T5RelativePositionBias, BucketsOfTheEncoderSettings) {
    auto b = T5RelativePositionBias::from_table(parts_table(32, 2), true, 32, 128).value();
    // Of the 32 buckets, 16 serve each direction, and positions above zero are shifted by 16.
    // Distances below 8 have their own bucket; beyond that the width grows with the logarithm up
    // to 128. For 91 this gives 8 + 8 * ln(91/8) / ln(128/8), about 15.02, so bucket 15, or 31
    // with the shift; 90 would still fall in 14.
    const std::pair<int, int> cases[] = {{0, 0},  {-7, 7},    {1, 17},     {7, 23},  {8, 24},
                                         {-8, 8}, {1000, 31}, {-1000, 15}, {91, 31}, {-91, 15}};
    for (auto [r, want] : cases) EXPECT_EQ(b.relative_position_bucket(r), want) << r;
    // Bucket 16 would mean a positive position at distance 0. Distance 0 goes to bucket 0, so that
    // row of the table stays unused.
    for (int r = -200; r <= 200; ++r) EXPECT_NE(b.relative_position_bucket(r), 16) << r;
    // In one direction all 32 buckets serve positions at or before the current one, so later
    // positions all share bucket 0 and the exact part reaches up to 16.
    auto u = T5RelativePositionBias::from_table(parts_table(32, 2), false, 32, 128).value();
    EXPECT_EQ(u.relative_position_bucket(5), 0);
    EXPECT_EQ(u.relative_position_bucket(-16), 16);
    // The result is laid out as batch, head, query, key, with one head for each table column. The
    // single entry has distance 0, so head 1 reads row 0, column 1.
    const ArrayF32 one = b.compute(1, 1);
    EXPECT_EQ(one.shape(), (Shape{1, 2, 1, 1}));
    EXPECT_EQ(one(0, 1, 0, 0), 1.0f);
    const ArrayF32 c = b.compute(3, 4);
    // The relative position is key minus query, here 0 - 2 = -2. That is bucket 2, so head 1 must
    // read 100 * 2 + 1 = 201; a swapped sign would read row 18.
    EXPECT_EQ(c(0, 1, 2, 0), float(100 * b.relative_position_bucket(-2) + 1));
    // A table of 20 rows cannot serve 32 buckets and is refused when built, before a lookup could
    // run past its end.
    EXPECT_FALSE(T5RelativePositionBias::from_table(parts_table(20, 2), true, 32, 128).ok());
}

TEST(T5RelativePositionBias, FoundByTheFourthNameOrReportedMissing) {
    ScratchDir dir("t5");
    const std::vector<float> v(32 * 3, 0.5f);
    // This is the only tensor in the file, so loading succeeds only if the search gets as far as
    // this spelling of the name.
    SafetensorsWriter()
        .add_f32("encoder.relative_attention_bias.weight", {32, 3}, v)
        .write(dir / "model.safetensors");
    auto w = ModelWeights::open(dir.path()).value();
    EXPECT_TRUE(T5RelativePositionBias::from_weights(w, "encoder", true, 32, 128).ok());
    // The same file with another prefix must fail, which shows that the prefix is part of each
    // name tried.
    auto missing = T5RelativePositionBias::from_weights(w, "decoder", true, 32, 128);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "Could not find T5 relative attention bias weights for prefix: decoder");
}

// ---- classification head -------------------------------------------------------

struct HeadCase {
    const char* name;
    std::vector<std::string> layers;  // base names written with .weight/.bias
    HeadActivation act;
    // These say which optional stage comes before the final classifier. No case in the table sets
    // both.
    bool has_pooler, has_dense;
};

std::vector<float> rnd(size_t n, uint32_t seed) { return testing::random_floats(n, seed); }

TEST(ClassificationHead, DetectedFromWeightNames) {
    // The order of the names matters to the checks below: with several names the first is the
    // middle layer and the second the output layer. A third name is a decoy that detection must
    // pass over.
    const HeadCase cases[] = {
        {"bart style",
         {"classification_head.dense", "classification_head.out_proj"},
         HeadActivation::Tanh,
         false,
         true},
        {"roberta style",
         {"classifier.dense", "classifier.out_proj"},
         HeadActivation::Tanh,
         false,
         true},
        {"distilbert style", {"pre_classifier", "classifier"}, HeadActivation::Relu, false, true},
        {"bert pooler", {"bert.pooler.dense", "classifier"}, HeadActivation::Tanh, true, false},
        {"bare linear", {"classifier"}, HeadActivation::Identity, false, false},
        {"dense wins over pre_classifier",
         {"classifier.dense", "classifier.out_proj", "pre_classifier"},
         HeadActivation::Tanh,
         false,
         true},
    };
    const size_t H = 8, L = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("head");
        SafetensorsWriter w;
        uint32_t seed = 1;
        std::map<std::string, std::vector<float>> vals;
        for (const auto& n : c.layers) {
            const bool last = n == c.layers.back() || (n == c.layers[1] && c.layers.size() == 3);
            // The output layer maps 8 values to 3 labels, while the other layers keep the width of
            // 8. "classifier" is compared as a whole name, so "classifier.dense" still counts as a
            // middle layer.
            const size_t out =
                (n.find("out_proj") != std::string::npos || n == "classifier") ? L : H;
            (void)last;
            // The floats are kept for the reference calculation. The seed moves on with each
            // tensor, so using the wrong layer changes the logits.
            vals[n + ".weight"] = rnd(out * H, seed++);
            vals[n + ".bias"] = rnd(out, seed++);
            w.add_f32(n + ".weight", {out, H}, vals[n + ".weight"]);
            w.add_f32(n + ".bias", {out}, vals[n + ".bias"]);
        }
        w.write(dir / "model.safetensors");
        auto mw = ModelWeights::open(dir.path()).value();
        auto head = ClassificationHead::from_weights(mw, std::nullopt, std::nullopt);
        ASSERT_TRUE(head.ok()) << head.error().to_string();
        EXPECT_EQ(head->activation, c.act);
        EXPECT_EQ(head->pooler.has_value(), c.has_pooler);
        EXPECT_EQ(head->dense.has_value(), c.has_dense);
        EXPECT_EQ(head->pooling, PoolingStrategy::Cls);
        // Logits from position 0 through the plain formula.
        ArrayF32 hidden = ArrayF32::from_vector({2, 3, H}, rnd(2 * 3 * H, 99));
        auto logits = head->forward(hidden, nullptr);
        ASSERT_TRUE(logits.ok());
        // An empty name means that there is no middle layer. The bare linear head then feeds the
        // pooled vector straight into the classifier.
        const std::string mid = c.has_pooler ? c.layers[0] : (c.has_dense ? c.layers[0] : "");
        const std::string out = c.layers.size() == 1 ? c.layers[0] : c.layers[1];
        for (size_t b = 0; b < 2; ++b) {
            std::vector<double> x(H);
            // Cls pooling reads only position 0, so the other two positions, filled with different
            // values, must have no effect on the logits.
            for (size_t h = 0; h < H; ++h) x[h] = hidden(b, 0, h);
            if (!mid.empty()) {
                std::vector<double> y(H);
                for (size_t j = 0; j < H; ++j) {
                    double s = vals[mid + ".bias"][j];
                    for (size_t k = 0; k < H; ++k) s += x[k] * vals[mid + ".weight"][j * H + k];
                    // Only tanh and ReLU can occur here, since the one case with the identity has
                    // no middle layer.
                    y[j] = c.act == HeadActivation::Tanh ? std::tanh(s) : std::max(s, 0.0);
                }
                x = y;
            }
            for (size_t j = 0; j < L; ++j) {
                double s = vals[out + ".bias"][j];
                for (size_t k = 0; k < H; ++k) s += x[k] * vals[out + ".weight"][j * H + k];
                EXPECT_NEAR((*logits)(b, j), s, 1e-5);
            }
        }
    }
}

TEST(ClassificationHead, WidthChecksPoolingAndMissingHead) {
    // Zero weights are enough because these checks look only at shapes and errors. The output
    // count comes first, as in the stored weights.
    auto lin = [](size_t out, size_t in) {
        return LinearLayer::new_f32(ArrayF32::zeros({out, in}), std::nullopt);
    };
    // The widths are compared when the head is created, so a misfit is reported before the first
    // forward pass: a pooler giving 384 values cannot feed a classifier that takes 768.
    auto p = ClassificationHead::create(lin(384, 8), std::nullopt, lin(2, 768),
                                        HeadActivation::Tanh, PoolingStrategy::Cls, std::nullopt);
    EXPECT_EQ(p.error().to_string(), "Pooler output (384) != Classifier input (768)");
    auto d = ClassificationHead::create(std::nullopt, lin(16, 8), lin(2, 12), HeadActivation::Tanh,
                                        PoolingStrategy::Cls, std::nullopt);
    EXPECT_EQ(d.error().to_string(), "Pre-classifier output (16) != Classifier input (12)");

    auto last =
        ClassificationHead::create(std::nullopt, std::nullopt, lin(2, 4), HeadActivation::Identity,
                                   PoolingStrategy::LastToken, std::nullopt)
            .value();
    // Without a mask the head cannot know which of the three positions is the last real one. With
    // a single position there is no choice to make, so the next call succeeds without a mask.
    EXPECT_EQ(last.forward(ArrayF32::zeros({2, 3, 4}), nullptr).error().to_string(),
              "LastToken pooling requires an attention mask for seq_len > 1");
    EXPECT_TRUE(last.forward(ArrayF32::zeros({2, 1, 4}), nullptr).ok());
    // An empty batch gives an empty result with the label count kept, even though the missing mask
    // would be an error for a filled batch of this length.
    EXPECT_EQ(last.forward(ArrayF32::zeros({0, 3, 4}), nullptr).value().shape(), (Shape{0, 2}));
    auto mean =
        ClassificationHead::create(std::nullopt, std::nullopt, lin(2, 4), HeadActivation::Identity,
                                   PoolingStrategy::Mean, std::nullopt)
            .value();
    // Creating the head with Mean succeeds; the strategy is refused only when forward runs.
    EXPECT_EQ(mean.forward(ArrayF32::zeros({1, 3, 4}), nullptr).error().to_string(),
              "Unsupported pooling strategy for classification head: Mean");
    // Hidden states of the wrong width are an error, not a crash.
    EXPECT_FALSE(mean.forward(ArrayF32::zeros({1, 3, 5}), nullptr).ok());

    ScratchDir dir("nohead");
    const std::vector<float> v(4, 1.0f);
    SafetensorsWriter().add_f32("other.weight", {2, 2}, v).write(dir / "model.safetensors");
    testing::write_text(dir / "config.json", R"({"model_type": "bart"})");
    auto mw = ModelWeights::open(dir.path()).value();
    // Neither the tensor name nor the model type in the configuration leads to a head, so
    // detection has to report failure.
    auto none = ClassificationHead::from_weights(mw, std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().to_string().find("Could not auto-detect a valid classification head"),
              std::string::npos);
}

// The row the head reads is the caller's (parsed configuration's) choice; the
// configuration text, however it is spelled, does not decide it.
TEST(ClassificationHead, PoolingComesFromTheCallerNotTheConfigText) {
    for (const char* config : {R"({"model_type": "bart"})", R"({"model_type":"bart"})"}) {
        ScratchDir dir("bart");
        const std::vector<float> w(8, 0.5f), b(2, 0.0f);
        SafetensorsWriter()
            .add_f32("classifier.weight", {2, 4}, w)
            .add_f32("classifier.bias", {2}, b)
            .write(dir / "model.safetensors");
        testing::write_text(dir / "config.json", config);
        auto mw = ModelWeights::open(dir.path()).value();
        // When the caller names no pooling, Cls is used even though the model type is "bart".
        EXPECT_EQ(ClassificationHead::from_weights(mw, std::nullopt, std::nullopt).value().pooling,
                  PoolingStrategy::Cls);
        EXPECT_EQ(ClassificationHead::from_weights(mw, std::nullopt, std::nullopt,
                                                   PoolingStrategy::LastToken)
                      .value()
                      .pooling,
                  PoolingStrategy::LastToken);
    }
}

// ---- activation names --------------------------------------------------------------

TEST(ActivationNames, ParseTable) {
    // Names are matched without regard to case, and several spellings lead to one activation:
    // "gelu", "gelu_new" and "gelu_fast" all give GeluNew, and "swish" is the same as "silu".
    const std::pair<const char*, Activation> ok[] = {
        {"gelu", Activation::GeluNew},     {"GELU", Activation::GeluNew},
        {"Gelu_New", Activation::GeluNew}, {"gelu_fast", Activation::GeluNew},
        {"relu", Activation::Relu},        {"SWISH", Activation::Silu},
        {"silu", Activation::Silu},        {"tanh", Activation::Tanh}};
    for (auto [n, a] : ok) EXPECT_EQ(activation_from_str(n).value(), a) << n;
    // Names must match in full: blanks are not trimmed and longer relatives of a known name are
    // refused. The error repeats the text as given, with its capitals and blanks.
    for (const char* bad : {" gelu", "gelu ", "gelu_pytorch_tanh", "quick_gelu", "", "ReLU6"})
        EXPECT_EQ(activation_from_str(bad).error().to_string(),
                  std::string("unknown activation function: ") + bad);
    EXPECT_EQ(device_name(Device::Cpu), "Cpu");
    EXPECT_EQ(device_name(Device::Wgpu), "Wgpu");
}

// ---- attention construction ------------------------------------------------------

TEST(EncoderSelfAttention, FusionThresholdBiasRulesAndZeroHeads) {
    // Builds a square layer of zeros. The calls below pass 1 or 0 for the bias flag.
    auto lin = [](size_t n, bool bias) {
        return LinearLayer::new_f32(ArrayF32::zeros({n, n}),
                                    bias ? std::optional(ArrayF32::zeros({n})) : std::nullopt);
    };
    // The query, key and value projections are merged up to a width of 512. At 513 they stay
    // apart; 9 heads divide it evenly into 57, so the width alone makes the difference.
    EXPECT_TRUE(
        EncoderSelfAttention::create(512, 8, lin(512, 1), lin(512, 1), lin(512, 1), lin(512, 1))
            .qkv.is_fused());
    EXPECT_FALSE(
        EncoderSelfAttention::create(513, 9, lin(513, 1), lin(513, 1), lin(513, 1), lin(513, 1))
            .qkv.is_fused());
    auto a = EncoderSelfAttention::create(384, 12, lin(4, 0), lin(4, 0), lin(4, 0), lin(4, 0));
    // The head size comes from the arguments, not from the small 4 x 4 layers: 384 / 12 = 32. The
    // scale is 1 / sqrt(32), about 0.1768.
    EXPECT_EQ(a.head_dim, 32u);
    EXPECT_FLOAT_EQ(a.scale, 0.17677669f);
    // Zero heads must stop with InvariantError before the width is divided by them.
    EXPECT_THROW(EncoderSelfAttention::create(8, 0, lin(8, 1), lin(8, 1), lin(8, 1), lin(8, 1)),
                 InvariantError);
    log::ScopedCapture cap;
    // The third projection has no bias while the first two have one. The merged layer then drops
    // the bias altogether, as a single bias vector would need values for all three parts.
    auto mixed = EncoderSelfAttention::create(8, 2, lin(8, 1), lin(8, 1), lin(8, 0), lin(8, 1));
    EXPECT_FALSE(mixed.qkv.fused()->qkv.bias.has_value());
    auto bf = LinearLayer::new_bf16(Array<bf16>::zeros({8, 8}), std::nullopt);
    // At this width the projections are to be merged, and a BF16 query cannot be joined with F32
    // key and value layers.
    EXPECT_THROW(EncoderSelfAttention::create(8, 2, bf, lin(8, 0), lin(8, 0), lin(8, 0)),
                 InvariantError);
    // Fused buffers are required by a fused projection.
    auto f = EncoderSelfAttention::create(8, 2, lin(8, 0), lin(8, 0), lin(8, 0), lin(8, 0));
    // Width 8 is under the fusion limit, so the attention is merged, while these buffers are
    // created with the last flag off. The forward pass has to notice the mismatch and throw.
    EncoderBuffers nb = EncoderBuffers::create(1, 2, 8, 2, 8, false);
    EXPECT_THROW((void)f.forward_noalloc(ArrayF32::zeros({1, 2, 8}), ArrayF32::full({1, 2}, 1.0f),
                                         nullptr, nullptr, nb),
                 InvariantError);
}

// ---- embedding kernels ----------------------------------------------------------

TEST(EmbedLookup, WordTablesTokenTypesAndOutOfRangeIds) {
    const ArrayF32 t = parts_table(4, 32);
    // The table has rows 0 to 3, so id 4 is the first one out of range and 99 lies far beyond it.
    const auto ids = Array<uint32_t>::from_vector({2, 3}, {0, 3, 4, 1, 99, 2});
    ArrayF32 out = ArrayF32::zeros({2, 3, 32});
    embed_lookup_f32(out, ids, t);
    // Position 1 of the first text has id 3 and gets row 3. The unknown ids yield rows of zeros,
    // with no error and no read past the table.
    EXPECT_EQ(out.index_axis(0, 0).row(1).to_vector(), t.row(3).to_vector());
    for (float v : out.index_axis(0, 0).row(2).to_vector()) EXPECT_EQ(v, 0.0f);
    for (float v : out.index_axis(0, 1).row(1).to_vector()) EXPECT_EQ(v, 0.0f);

    Array<bf16> bt = Array<bf16>::zeros({2, 32});
    // A BF16 value is the upper half of an F32, so widening shifts its bits left by 16. The three
    // patterns are 1.0, negative zero and a NaN without the quiet bit.
    bt(0, 0) = bf16::from_bits(0x3F80);
    bt(0, 1) = bf16::from_bits(0x8000);
    bt(0, 2) = bf16::from_bits(0x7F81);
    ArrayF32 ob = ArrayF32::zeros({1, 2, 32});
    embed_lookup_half(ob, Array<uint32_t>::from_vector({1, 2}, {0, 2}), bt);
    EXPECT_EQ(ob(0, 0, 0), 1.0f);
    EXPECT_TRUE(std::signbit(ob(0, 0, 1)) && ob(0, 0, 1) == 0.0f);
    uint32_t bits;
    // A NaN never equals itself, so the bits are compared. 0x7F81 shifted gives 0x7F810000, and
    // setting the quiet bit 0x00400000 makes it 0x7FC10000.
    std::memcpy(&bits, &ob(0, 0, 2), 4);
    EXPECT_EQ(bits, 0x7FC10000u);

    QuantizedMatrix<BlockQ8_0> q;
    q.rows = 1;
    q.cols = 32;
    BlockQ8_0 blk{};
    // The half-precision scale is 0.5, and each entry is the stored integer times that scale: -128
    // gives -64 and 127 gives 63.5, so both ends of the signed range are covered.
    blk.d = f16{0x3800};
    blk.qs[0] = -128;
    blk.qs[1] = -1;
    blk.qs[2] = 0;
    blk.qs[3] = 127;
    q.blocks.push_back(blk);
    ArrayF32 oq = ArrayF32::zeros({1, 2, 32});
    embed_lookup_q8(oq, Array<uint32_t>::from_vector({1, 2}, {0, 1}), q);
    EXPECT_EQ(oq(0, 0, 0), -64.0f);
    EXPECT_EQ(oq(0, 0, 1), -0.5f);
    EXPECT_EQ(oq(0, 0, 2), 0.0f);
    EXPECT_EQ(oq(0, 0, 3), 63.5f);
    // The matrix has a single row, so id 1 is out of range and leaves zeros, as in the float
    // table.
    EXPECT_EQ(oq(0, 1, 3), 0.0f);

    const ArrayF32 types = parts_table(2, 32);
    ArrayF32 ot = ArrayF32::zeros({1, 2, 32});
    embed_add_token_types(ot, Array<uint32_t>::from_vector({1, 2}, {1, 0}), types);
    // Type 1 adds row 1 of the table to an output of zeros, so column 5 holds 100 + 5.
    EXPECT_EQ(ot(0, 0, 5), 105.0f);
    // Token types are stricter than word ids: a type beyond the table throws where an unknown word
    // gives zeros. The catch is written out because the message is checked too.
    try {
        embed_add_token_types(ot, Array<uint32_t>::from_vector({1, 2}, {2, 0}), types);
        FAIL() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "Token type ID 2 is out of range [0, 2)");
    }
}

TEST(EmbedLookup, ThreadCountDoesNotChangeTheResult) {
    const ArrayF32 t = ArrayF32::from_vector({50, 32}, testing::random_floats(50 * 32, 4));
    std::vector<uint32_t> idv(16 * 9);
    // Stepping by 7 modulo 53 reaches every number from 0 to 52 within these 144 ids. Ids 50, 51
    // and 52 lie beyond the 50-row table, so the threaded run covers unknown ids as well.
    for (size_t i = 0; i < idv.size(); ++i) idv[i] = uint32_t((i * 7) % 53);
    const auto ids = Array<uint32_t>::from_vector({16, 9}, idv);
    auto run = [&](size_t n) {
        return pool::with_threads(n, [&] {
            ArrayF32 o = ArrayF32::zeros({16, 9, 32});
            embed_lookup_f32(o, ids, t);
            return o.to_vector();
        });
    };
    // The comparison is exact: sharing out the rows must not change a single value.
    EXPECT_EQ(run(1), run(4));
}

}  // namespace
}  // namespace vemrix

namespace vemrix {
namespace {

TEST(ResidualAdd, CommonPrefixSameOnBothSidesOfTheParallelThreshold) {
    // The sizes lie one below 16384, at it and well above it, so both the serial and the parallel
    // way of adding are covered.
    for (size_t n : {size_t{16383}, size_t{16384}, size_t{40000}}) {
        ArrayF32 a = ArrayF32::from_vector({1, 1, n}, testing::random_floats(n, 1));
        const ArrayF32 b = ArrayF32::from_vector({1, 1, n - 5}, testing::random_floats(n - 5, 2));
        // residual_add changes its first argument in place, so the inputs are copied before the
        // call.
        const auto av = a.to_vector(), bv = b.to_vector();
        residual_add(a, b);
        const auto r = a.to_vector();
        // The second array is five values shorter, and only the common prefix is added. For n =
        // 16384, indices 0 to 16378 hold sums and the last five keep their old values. Each result
        // is one float addition, so equality is exact.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r[i], i < n - 5 ? av[i] + bv[i] : av[i]) << i;
    }
    ArrayF32 big = ArrayF32::zeros({2, 3, 4});
    // The permuted target is 3 x 2 x 4 against 2 x 3 x 4. It holds the same number of values, so a
    // check of the length alone would not catch it.
    EXPECT_THROW(residual_add(big.permute({1, 0, 2}), big), InvariantError);
}

}  // namespace
}  // namespace vemrix
