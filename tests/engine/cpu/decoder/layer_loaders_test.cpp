/*
 * Loads small linear, normalization and SwiGLU layers from two tiny checkpoints and checks their
 * storage kinds, shapes, products and exact error texts. The tests of name templates and row-range
 * suffixes work on plain strings; the others share a fixture that writes a safetensors directory
 * and a GGUF file once and opens both. Tensors are filled from fixed seeds, so a loaded layer can
 * be compared with the floats that went in, or with a product summed in double precision. No test
 * replaces the shared state, so the tests do not depend on their order.
 */
#include "engine/cpu/decoder/layer_loaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/weights/layer_names.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace tw = ::vemrix::testing;

// A template may hold several placeholders, and the same index goes into each of them: "a.{}.b.{}"
// with 11 gives "a.11.b.11". A name without a placeholder comes back unchanged whatever the index,
// which lets a layout name a tensor that is not numbered by layer.
TEST(LayerName, ReplacesEveryPlaceholder) {
    EXPECT_EQ(layer_name("model.layers.{}.mlp.up_proj.weight", 7),
              "model.layers.7.mlp.up_proj.weight");
    EXPECT_EQ(layer_name("model.layers.{}.self_attn.q_proj.weight", 12),
              "model.layers.12.self_attn.q_proj.weight");
    EXPECT_EQ(layer_name("a.{}.b.{}", 11), "a.11.b.11");
    EXPECT_EQ(layer_name("lm_head.weight", 3), "lm_head.weight");
    EXPECT_EQ(layer_name("{}", 0), "0");
}

// The range is half-open, so "w[0:896]" stands for rows 0 to 895. Blanks around the numbers and a
// leading plus sign are accepted, and the name is returned without its suffix.
TEST(RowRangeSuffix, ParsesAndRejects) {
    EXPECT_EQ(parse_row_range_suffix("w[0:896]"), (RowRange{"w", 0, 896}));
    EXPECT_EQ(parse_row_range_suffix("w[ 0 : 896 ]"), (RowRange{"w", 0, 896}));
    EXPECT_EQ(parse_row_range_suffix("h.0.attn.c_attn.weight[+768:1536]"),
              (RowRange{"h.0.attn.c_attn.weight", 768, 1536}));
    // The largest unsigned 64-bit value is still a valid end. The refused list below holds the
    // same number plus one, which must not wrap round to 0.
    EXPECT_EQ(parse_row_range_suffix("w[0:18446744073709551615]"),
              (RowRange{"w", 0, 18446744073709551615ull}));
    // A refusal is an empty optional and no error, so a caller can go on to treat the whole text
    // as a tensor name. The list covers empty and reversed ranges, signs without digits, missing
    // bounds, text after the bracket and a second range.
    for (const char* plain :
         {"w", "", "w[896:0]", "w[3:3]", "w[a:b]", "w[-1:3]", "w[0:896]x", "w[0:2][4:6]",
          "w[0:18446744073709551616]", "w[0 1:4]", "w[0896]", "w[:4]", "w[0:]", "w[0:+]", "]"})
        EXPECT_FALSE(parse_row_range_suffix(plain).has_value()) << plain;
}

// Tiny checkpoint files written once for the whole suite.
class WeightFiles : public ::testing::Test {
  protected:
    // GoogleTest runs this once before the first test of the suite. The files have to be written
    // before they are opened at the end.
    static void SetUpTestSuite() {
        dir_ = new tw::ScratchDir("layer_loaders");
        tw::SafetensorsWriter st;
        // These two arrays are kept because the tests need the source floats again. dense_ is
        // stored as F32, BF16 and F16 under different names, so those tensors differ only in
        // storage.
        dense_ = tw::random_floats(64 * 32, 1);
        fused_ = tw::random_floats(96 * 32, 2);
        // Several shapes are wrong on purpose. "short.bias" has 60 values for 64 rows, "ln.1.bias"
        // has 31 for 32, and "mlp.1.up" has 40 rows beside a gate of 48. "odd" has 100 columns,
        // which is no multiple of 32, and "hbias.bias" is F16. "gu.0.weight" has 128 rows so that
        // it can be cut into two halves of 64.
        st.add_f32("dense.weight", {64, 32}, dense_)
            .add_f32("dense.bias", {64}, tw::random_floats(64, 3))
            .add_bf16("bfw.weight", {64, 32}, dense_)
            .add_bf16("bfw.bias", {64}, tw::random_floats(64, 4))
            .add_f16("hw.weight", {64, 32}, dense_)
            .add_f32("hbias.weight", {64, 32}, dense_)
            .add_f16("hbias.bias", {64}, tw::random_floats(64, 5))
            .add_f32("odd.weight", {8, 100}, tw::random_floats(800, 6))
            .add_f32("vec.weight", {32}, tw::random_floats(32, 7))
            .add_f32("a.weight.x.weight", {4, 32}, tw::random_floats(128, 8))
            .add_f32("a.bias.x.bias", {4}, tw::random_floats(4, 9))
            .add_f32("explicit.b", {64}, tw::random_floats(64, 10))
            .add_f32("short.weight", {64, 32}, dense_)
            .add_f32("short.bias", {60}, tw::random_floats(60, 11))
            .add_f32("fused.weight", {96, 32}, fused_)
            .add_f32("fused.bias", {96}, tw::random_floats(96, 12))
            .add_f32("fused.q.bias", {32}, tw::random_floats(32, 13))
            .add_bf16("fusedbf.weight", {96, 32}, fused_)
            .add_f32("ln.0.weight", {32}, tw::random_floats(32, 14))
            .add_f32("ln.0.bias", {32}, tw::random_floats(32, 15))
            .add_f32("ln.1.weight", {32}, tw::random_floats(32, 16))
            .add_f32("ln.1.bias", {31}, tw::random_floats(31, 17))
            .add_f32("mlp.0.gate.weight", {64, 32}, tw::random_floats(64 * 32, 18))
            .add_f32("mlp.0.up.weight", {64, 32}, tw::random_floats(64 * 32, 19))
            .add_f32("mlp.0.down.weight", {32, 64}, tw::random_floats(64 * 32, 20))
            .add_f32("mlp.1.gate.weight", {48, 32}, tw::random_floats(48 * 32, 21))
            .add_f32("mlp.1.up.weight", {40, 32}, tw::random_floats(40 * 32, 22))
            .add_f32("mlp.1.down.weight", {32, 48}, tw::random_floats(48 * 32, 23))
            .add_f32("gu.0.weight", {128, 32}, tw::random_floats(128 * 32, 24));
        // The safetensors file gets a directory of its own because it is opened through the
        // directory, while the GGUF file is opened by its own path.
        std::filesystem::create_directories(dir_->path() / "st");
        st.write(dir_->path() / "st" / "model.safetensors");

        tw::GgufWriter g;
        // Column counts are whole blocks: Q8_0 packs 32 values to a block, so 64 columns make two,
        // and the K formats pack 256, so each of those rows is a single block.
        g.add_q8_0("q8.weight", 8, 64, tw::random_floats(8 * 64, 30))
            .add_q4_k("q4.weight", 8, 256, tw::random_floats(8 * 256, 31))
            .add_q6_k("q6.weight", 4, 256, tw::random_floats(4 * 256, 32))
            .add_f32("q4.bias", {8}, tw::random_floats(8, 33));
        g.write(dir_->path() / "tiny.gguf");
        st_ = new ModelWeights(ModelWeights::open(dir_->path() / "st").value());
        gguf_ = new ModelWeights(ModelWeights::open(dir_->path() / "tiny.gguf").value());
    }
    static void TearDownTestSuite() {
        // The opened weights go before the scratch directory, so that nothing reading the files
        // outlives the object that holds their path.
        delete st_;
        delete gguf_;
        delete dir_;
    }

    // With no bias argument the bias name is left to be derived from the weight name; a given name
    // takes the place of the derived one.
    static Result<LinearLayer> load(const ModelWeights& w, std::string name,
                                    std::optional<DType> dtype,
                                    std::optional<std::string> bias = std::nullopt) {
        LinearLoadRequest req(std::move(name), w, dtype);
        // The view points into the by-value parameter bias, which lives until this function
        // returns, so it is still valid while linear_from_weights uses the request.
        req.with_bias_name(bias ? std::optional<std::string_view>(*bias) : std::nullopt);
        return linear_from_weights(std::move(req));
    }

    // GoogleTest builds a new fixture object for each test, so whatever is to survive from one
    // test to the next has to be static.
    static inline tw::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* st_ = nullptr;
    static inline ModelWeights* gguf_ = nullptr;
    static inline std::vector<float> dense_, fused_;
};

// x·Wᵀ (+ b) in double precision from a [rows, cols] weight given as floats.
std::vector<double> ref_product(const std::vector<float>& x, size_t m, const ArrayF32& w,
                                const std::optional<ArrayF32>& b) {
    // The weight has a row for each output and a column for each input, so x must hold m rows of k
    // values and the result has m rows of n values.
    const size_t n = w.dim(0), k = w.dim(1);
    std::vector<double> y(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = b ? (*b)(j) : 0.0;
            for (size_t t = 0; t < k; ++t) s += static_cast<double>(x[i * k + t]) * w(j, t);
            y[i * n + j] = s;
        }
    return y;
}

TEST_F(WeightFiles, StoredByWantedTable) {
    struct Case {
        const ModelWeights* w;
        const char* name;
        std::optional<DType> want;
        std::optional<LinearWeights::Kind> kind;  // nullopt: the error below
        const char* error;
    };
    using K = LinearWeights::Kind;
    // An empty want keeps the stored type. Not every request is met literally: F32 asked for as
    // F16 stays F32, while BF16 and Q8_0 are converted to. From the quantized types the table
    // shows only F32 as a conversion that works. "dense" and "dense.weight" reach the same tensor.
    const Case cases[] = {
        {st_, "dense", std::nullopt, K::F32, ""},
        {st_, "dense.weight", DType::F32, K::F32, ""},
        {st_, "dense", DType::F16, K::F32, ""},
        {st_, "dense", DType::BF16, K::BF16, ""},
        {st_, "dense", DType::Q8_0, K::Q8_0, ""},
        {st_, "dense", DType::Q4_K, std::nullopt, "Unsupported... F32 to Q4_K"},
        {st_, "dense", DType::Q6_K, std::nullopt, "Unsupported... F32 to Q6_K"},
        {st_, "dense", DType::U32, std::nullopt, "Unsupported... F32 to U32"},
        {st_, "bfw", std::nullopt, K::BF16, ""},
        {st_, "bfw", DType::F32, K::F32, ""},
        {st_, "bfw", DType::Q8_0, K::Q8_0, ""},
        {st_, "bfw", DType::F16, std::nullopt, "Unsupported... BF16 to F16"},
        {st_, "hw", std::nullopt, K::F16, ""},
        {st_, "hw", DType::F16, K::F16, ""},
        {st_, "hw", DType::F32, K::F32, ""},
        {st_, "hw", DType::BF16, std::nullopt, "Unsupported... F16 to BF16"},
        {st_, "hw", DType::Q8_0, std::nullopt, "Unsupported... F16 to Q8_0"},
        {gguf_, "q8", std::nullopt, K::Q8_0, ""},
        {gguf_, "q8", DType::F32, K::F32, ""},
        {gguf_, "q8", DType::BF16, std::nullopt, "Unsupported... Q8_0 to BF16"},
        {gguf_, "q4", std::nullopt, K::Q4_K, ""},
        {gguf_, "q4", DType::F32, K::F32, ""},
        {gguf_, "q4", DType::Q8_0, std::nullopt, "Unsupported... Q4_K to Q8_0"},
        {gguf_, "q6", std::nullopt, K::Q6_K, ""},
        {gguf_, "q6", DType::F32, K::F32, ""},
        {gguf_, "q6", DType::Q5_K, std::nullopt, "Unsupported... Q6_K to Q5_K"},
        {st_, "vec", std::nullopt, std::nullopt,
         "ShapeError/IncompatibleShape: incompatible shapes"},
        {st_, "hbias", std::nullopt, std::nullopt,
         "Bias tensor 'hbias.bias' has an unsupported dtype"},
        {st_, "short", std::nullopt, std::nullopt,
         "bias 'short.bias' has 60 values, the layer has 64 outputs"},
    };
    for (const auto& c : cases) {
        auto r = load(*c.w, c.name, c.want);
        const std::string label =
            std::string(c.name) + " -> " + (c.want ? std::string(dtype_name(*c.want)) : "none");
        if (!c.kind) {
            // This has to be an assertion that ends the test, since the next line reads the error
            // of the result.
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error().to_string(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(r.ok()) << label << ": " << r.error().to_string();
        EXPECT_EQ(r->kind(), *c.kind) << label;
        EXPECT_EQ(r->f32_strategy, F32MatmulStrategy::Native);
        // Every conversion computes the stored weight's product within the
        // precision of its storage.
        auto stored = c.w->get_array2(
            std::string(c.name).ends_with(".weight") ? c.name : std::string(c.name) + ".weight");
        // get_array2 gives the tensor as floats whatever its storage, so one reference routine
        // serves the F32, half-width and quantized cases alike.
        ASSERT_TRUE(stored.ok());
        const size_t k = stored->dim(1);
        const std::vector<float> x = tw::random_floats(3 * k, 99);
        const ArrayF32 y = r->matmul(ArrayF32::from_vector({3, k}, x));
        // The reference uses the bias the layer itself loaded. This check therefore covers the
        // weights and their product; which bias is picked is tested in BiasNameRule.
        const auto want = ref_product(x, 3, *stored, r->bias);
        // F32 storage holds the stored values exactly (up to summation
        // order); narrowed and block storage, and the Q8_K activations of
        // the K-quant products, round.
        const double tol = r->kind() == K::F32 ? 1e-4 : 0.05;
        // The assertion stops at the first wrong value, so a bad conversion gives one message and
        // not, for "dense", up to 3 x 64 = 192 of them.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(y.data()[i], want[i], tol) << label << " " << i;
    }
}

TEST_F(WeightFiles, QuantizingNeedsWholeBlocks) {
    // A row of 100 values is three blocks of 32 with 4 left over, and the loader must refuse it
    // instead of padding. The check only asks that the message mentions the block length.
    auto r = load(*st_, "odd", DType::Q8_0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("32"), std::string::npos) << r.error().to_string();
}

TEST_F(WeightFiles, BiasNameRule) {
    // Derived names replace every ".weight".
    auto a = load(*st_, "a.weight.x", std::nullopt);
    // The name first gains its suffix and becomes "a.weight.x.weight". Replacing both occurrences
    // then gives "a.bias.x.bias", the only bias in the file that fits this pattern.
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_TRUE(a->bias.has_value());
    EXPECT_EQ(a->bias->to_vector(), st_->get_array1("a.bias.x.bias")->to_vector());
    // A bias is loaded only when present; an explicit missing name is no error.
    auto none = load(*st_, "hw", std::nullopt, "missing.bias");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->bias.has_value());
    auto expl = load(*st_, "dense", std::nullopt, "explicit.b");
    ASSERT_TRUE(expl.ok());
    // "dense.bias" is in the file as well, with the same 64 values' length, so comparing the
    // contents shows that the explicit name wins over the derived one.
    EXPECT_EQ(expl->bias->to_vector(), st_->get_array1("explicit.b")->to_vector());
    auto bf = load(*st_, "bfw", std::nullopt);
    ASSERT_TRUE(bf.ok());
    // A BF16 bias is accepted beside a BF16 weight, whereas the F16 bias of "hbias" is refused in
    // the table test above.
    EXPECT_TRUE(bf->bias.has_value());
    // A missing weight is the weights' own error.
    EXPECT_FALSE(load(*st_, "nope", std::nullopt).ok());
}

TEST_F(WeightFiles, RowRangesOfFusedWeights) {
    const LayerLoadContext ctx{*st_, DType::Q8_0, std::nullopt};
    // Rows 32..63 of the fused F32 weight, kept F32 whatever the context asks.
    auto r = linear_from_rows(ctx, "fused.weight[32:64]", std::string_view("fused.q.bias"), 0);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->kind(), LinearWeights::Kind::F32);
    const ArrayF32 w = r->f32_weights();
    ASSERT_EQ(w.shape(), Shape({32, 32}));
    // Exact equality is right here because the F32 rows are taken over without conversion. Row 0
    // of the slice is row 32 of the source, so w(0, 0) must equal fused_[1024].
    for (size_t i = 0; i < 32; ++i)
        for (size_t j = 0; j < 32; ++j) ASSERT_EQ(w(i, j), fused_[(32 + i) * 32 + j]);
    EXPECT_TRUE(r->bias.has_value());
    // BF16 keeps BF16.
    auto b = linear_from_rows(ctx, "fusedbf.weight[0:32]", std::nullopt, 0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->kind(), LinearWeights::Kind::BF16);
    EXPECT_EQ(b->out_features(), 32u);
    // A row range without a bias template never loads the derived bias.
    auto nb = linear_from_rows(ctx, "fused.weight[0:96]", std::nullopt, 0);
    ASSERT_TRUE(nb.ok());
    // "fused.bias" exists and its 96 values would fit all 96 rows, so an absent bias shows that
    // the name is not derived, not that a lookup failed.
    EXPECT_FALSE(nb->bias.has_value());
    // A plain template does, and honours the context's storage.
    auto plain = linear_from_rows(ctx, "dense.weight", std::nullopt, 0);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->bias.has_value());
    EXPECT_EQ(plain->kind(), LinearWeights::Kind::Q8_0);
    // Templates take the layer index.
    auto t = linear_from_rows(ctx, "gu.{}.weight[64:128]", std::nullopt, 0);
    ASSERT_TRUE(t.ok());
    // The index and the range can be used in one template: layer 0 turns it into "gu.0.weight",
    // and rows 64 to 127 leave 64 outputs.
    EXPECT_EQ(t->out_features(), 64u);
}

TEST_F(WeightFiles, RowRangeFaultsAreLoadErrors) {
    const LayerLoadContext ctx{*st_, std::nullopt, std::nullopt};
    auto big = linear_from_rows(ctx, "fused.weight[0:4000]", std::nullopt, 0);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(),
              "row range 0..4000 does not fit 'fused.weight' with 96 rows");
    // The end is exclusive, so 96 would be the last one allowed and 97 is one too many, although
    // the start lies inside the tensor. The message gives the tensor name without its suffix.
    auto past = linear_from_rows(ctx, "fused.weight[90:97]", std::nullopt, 0);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().to_string(),
              "row range 90..97 does not fit 'fused.weight' with 96 rows");
    // A 1-D tensor has no rows to take beyond its length, and is no matrix.
    auto vec = linear_from_rows(ctx, "vec.weight[0:4]", std::nullopt, 0);
    ASSERT_FALSE(vec.ok());
    EXPECT_EQ(vec.error().to_string(), "ShapeError/IncompatibleShape: incompatible shapes");
    // The whole fused bias does not fit a slice of the rows.
    auto fb = linear_from_rows(ctx, "fused.weight[0:32]", std::string_view("fused.bias"), 0);
    ASSERT_FALSE(fb.ok());
    EXPECT_EQ(fb.error().to_string(), "bias 'fused.bias' has 96 values, the layer has 32 outputs");
    // A quantized fused weight splits by whole rows; the whole fused bias
    // still has to fit the slice (it loads before the rows are taken).
    const LayerLoadContext gctx{*gguf_, std::nullopt, std::nullopt};
    auto q = linear_from_rows(gctx, "q4.weight[0:4]", std::string_view("q4.bias"), 0);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().to_string(), "bias 'q4.bias' has 8 values, the layer has 4 outputs");
    // A bias named for a row range must exist, and the error names it. This differs from
    // BiasNameRule, where a layer loaded through LinearLoadRequest with "missing.bias" simply has
    // no bias.
    auto qb = linear_from_rows(gctx, "q4.weight[0:4]", std::string_view("missing.bias"), 0);
    ASSERT_FALSE(qb.ok());
    EXPECT_NE(qb.error().to_string().find("missing.bias"), std::string::npos);
    // A malformed suffix is a plain (missing) name.
    auto m = linear_from_rows(ctx, "fused.weight[4:2]", std::nullopt, 0);
    ASSERT_FALSE(m.ok());
    // Because 4 is greater than 2 the suffix does not parse, so the lookup uses the whole text,
    // brackets included, and the error repeats it.
    EXPECT_NE(m.error().to_string().find("fused.weight[4:2]"), std::string::npos);
}

TEST_F(WeightFiles, QuantizedRowRangesKeepTheirBlocks) {
    const LayerLoadContext gctx{*gguf_, std::nullopt, std::nullopt};
    // Each split equals the same rows of the whole quantized product (the
    // whole taken as a full row range, so that no derived bias is added).
    struct Case {
        const char* whole;
        const char* part;
        size_t start, rows, cols;
        LinearWeights::Kind kind;
    };
    // start and rows follow from the part's range: "[2:7]" starts at 2 and has 7 - 2 = 5 rows. The
    // column counts are those the tensors were written with.
    const Case cases[] = {
        {"q8.weight[0:8]", "q8.weight[2:7]", 2, 5, 64, LinearWeights::Kind::Q8_0},
        {"q4.weight[0:8]", "q4.weight[4:8]", 4, 4, 256, LinearWeights::Kind::Q4_K},
        {"q6.weight[0:4]", "q6.weight[1:3]", 1, 2, 256, LinearWeights::Kind::Q6_K},
    };
    for (const Case& c : cases) {
        auto whole = linear_from_rows(gctx, c.whole, std::nullopt, 0);
        auto part = linear_from_rows(gctx, c.part, std::nullopt, 0);
        ASSERT_TRUE(whole.ok() && part.ok()) << c.part;
        EXPECT_EQ(part->kind(), c.kind);
        ASSERT_EQ(part->shape(), std::make_pair(c.rows, c.cols));
        const ArrayF32 x = ArrayF32::from_vector(Shape{2, c.cols}, tw::random_floats(2 * c.cols, 40));
        const ArrayF32 yw = whole->matmul(x), yp = part->matmul(x);
        // Both products use the same blocks and the same input, so the results must be equal bit
        // for bit, with no tolerance. For the Q8_0 case, output 0 of the part is output 2 of the
        // whole.
        for (size_t i = 0; i < 2; ++i)
            for (size_t j = 0; j < c.rows; ++j) ASSERT_EQ(yp(i, j), yw(i, c.start + j)) << c.part;
    }
    auto past = linear_from_rows(gctx, "q6.weight[2:5]", std::nullopt, 0);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().to_string(), "row range 2..5 does not fit 'q6.weight' with 4 rows");
}

TEST_F(WeightFiles, LayerNormLoader) {
    const LayerLoadContext ctx{*st_, std::nullopt, std::nullopt};
    // The bias template decides the type of the result: with one, a layer norm is built; without
    // one, an RMS norm. The epsilon is passed through as given.
    auto ln = load_layer_norm(ctx, "ln.{}.weight", std::string_view("ln.{}.bias"), 0, 1e-5f);
    ASSERT_TRUE(ln.ok());
    EXPECT_TRUE(ln->is_layer_norm());
    EXPECT_EQ(ln->layer_norm()->eps, 1e-5f);
    // "ln.0.bias" is in the file, yet it is not looked up without a template. Unlike a plain
    // linear weight, a norm does not derive its bias name.
    auto rms = load_layer_norm(ctx, "ln.{}.weight", std::nullopt, 0, 1e-6f);
    ASSERT_TRUE(rms.ok());
    EXPECT_TRUE(rms->is_rms_norm());
    auto bad = load_layer_norm(ctx, "ln.{}.weight", std::string_view("ln.{}.bias"), 1, 1e-5f);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "LayerNorm weight 'ln.1.weight' has 32 values but its bias 'ln.1.bias' has 31");
    // No tensor exists for layer 5, so the load has to fail and must not fall back on another
    // layer.
    EXPECT_FALSE(load_layer_norm(ctx, "ln.{}.weight", std::nullopt, 5, 1e-5f).ok());
}

TEST_F(WeightFiles, SwiGluLoader) {
    const LayerLoadContext ctx{*st_, std::nullopt, std::nullopt};
    FeedForwardLayout ffn;
    ffn.gate_weight = "mlp.{}.gate.weight";
    ffn.up_weight = "mlp.{}.up.weight";
    ffn.down_weight = "mlp.{}.down.weight";
    auto s = load_swiglu(ctx, ffn, Activation::Silu, 0);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // Gate and up take 32 inputs to 64, and down takes the 64 back to 32, so out_features differs
    // between them.
    EXPECT_EQ(s->gate.out_features(), 64u);
    EXPECT_EQ(s->down.out_features(), 32u);
    EXPECT_EQ(s->activation, Activation::Silu);
    // Up projection of another width: refused at load time.
    auto bad = load_swiglu(ctx, ffn, Activation::Silu, 1);
    // In layer 1 the gate gives 48 values and up gives 40, which cannot be multiplied element by
    // element. Down takes 48, so only the up projection is at odds with the rest.
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().to_string().find("do not fit together"), std::string::npos);
    // Gate and up from one fused weight by row ranges.
    FeedForwardLayout fused;
    // Rows 0 to 63 become the gate and rows 64 to 127 the up projection. The down name has no
    // placeholder and is used as it stands.
    fused.gate_weight = "gu.{}.weight[0:64]";
    fused.up_weight = "gu.{}.weight[64:128]";
    fused.down_weight = "mlp.0.down.weight";
    auto f = load_swiglu(ctx, fused, Activation::Silu, 0);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    FeedForwardLayout nogate = ffn;
    // Up and down stay valid, so the error can only come from the absent gate.
    nogate.gate_weight.reset();
    auto ng = load_swiglu(ctx, nogate, Activation::Silu, 0);
    ASSERT_FALSE(ng.ok());
    EXPECT_EQ(ng.error().to_string(), "SwiGLU requires gate_weight");
    // The context's storage applies to plain names.
    const LayerLoadContext q8{*st_, DType::Q8_0, std::nullopt};
    auto q = load_swiglu(q8, ffn, Activation::Silu, 0);
    ASSERT_TRUE(q.ok());
    // The widths of 32 and 64 are whole Q8_0 blocks, so the conversion of these F32 weights can
    // succeed.
    EXPECT_EQ(q->up.kind(), LinearWeights::Kind::Q8_0);
}

}  // namespace
}  // namespace vemrix
