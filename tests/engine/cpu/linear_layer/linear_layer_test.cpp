// LinearLayer: dispatch by kind, strategy and row count; bias handling;
// quantization to Q8_0; the width check of the quantized kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/base/pool.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/linear_layer/linear_layer.h"

#include "support/random_arrays.h"

namespace vemrix {
namespace {

// Each test builds small layers from seeded random weights and runs them through matmul,
// matmul_into or quantize. The results are compared with a double-precision sum, with a kernel
// called directly, or with a sibling layer. Tolerances are used where the arithmetic or weight
// rounding differs, and bit comparison where two routes should do the same arithmetic. Refusals
// are observed as InvariantError from products and accessors, but as error results from quantize.
// Each random helper advances the generator it is given, so adding or reordering draws changes the
// data of later steps in that test.
ArrayF32 linear_random(std::mt19937& rng, size_t r, size_t c) {
    return testing::normal_random_matrix(rng, r, c, 1.0f);
}
// Draws a 1 x n matrix and copies its row out, so the result doesn't depend on the temporary
// matrix.
ArrayF32 random_vec(std::mt19937& rng, size_t n) { return linear_random(rng, 1, n).row(0).to_owned(); }

// Compares representations rather than values: NaNs with equal bits match, while +0 and -0 differ.
// Shapes are checked first, so both vectors have the same length when memcmp runs. Empty arrays
// return early because an empty vector's data() may be null.
bool linear_same_bits(const ArrayF32& a, const ArrayF32& b) {
    if (!(a.shape() == b.shape())) return false;
    const auto va = a.to_vector(), vb = b.to_vector();
    return va.empty() || std::memcmp(va.data(), vb.data(), va.size() * 4) == 0;
}

// Catches only InvariantError; another exception type escapes and fails the test. The fallback
// text makes a call that returns normally fail the message comparisons.
std::string linear_stop_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvariantError& e) {
        return e.what();
    }
    return "<no stop>";
}

TEST(LinearLayer, ShapeByKindAndStrategy) {
    LinearLayer l = LinearLayer::new_f32(ArrayF32::zeros({3, 5}), std::nullopt);
    EXPECT_EQ(l.f32_strategy, F32MatmulStrategy::Native);
    EXPECT_EQ(l.shape(), std::make_pair(size_t{3}, size_t{5}));
    // The strategy says how the stored array is to be read. The 3 x 5 array stays as it is, but
    // PreTransposed reads it as [in, out], so shape() now gives 5 outputs and 3 inputs.
    l.f32_strategy = F32MatmulStrategy::PreTransposed;
    EXPECT_EQ(l.shape(), std::make_pair(size_t{5}, size_t{3}));
    EXPECT_EQ(LinearLayer::new_bf16(Array<bf16>::zeros({4, 6}), std::nullopt).shape(),
              std::make_pair(size_t{4}, size_t{6}));
    QuantizedMatrix<BlockQ4_K> q;
    q.rows = 7;
    q.cols = 512;
    // The block count must match the dimensions: 7 rows of 512 values at 256 values a block is 7 *
    // 2 = 14.
    q.blocks.resize(14);
    const LinearLayer ql = LinearLayer::new_q4_k(std::move(q), std::nullopt);
    EXPECT_EQ(ql.shape(), std::make_pair(size_t{7}, size_t{512}));
    EXPECT_EQ(ql.kind(), LinearWeights::Kind::Q4_K);
    EXPECT_EQ(ql.weights.dtype(), DType::Q4_K);
    // A null storage handle is refused at construction.
    EXPECT_THROW(LinearWeights{LinearWeights::F32Ptr{}}, InvariantError);
    // Copies share the weight storage.
    const LinearLayer copy = ql;
    // Compares the addresses behind the two handles, so equal contents in separate storage would
    // not pass.
    EXPECT_EQ(copy.weights.q4_k()->get(), ql.weights.q4_k()->get());
}

TEST(LinearLayer, EveryStrategyAndKindComputesXWtPlusB) {
    std::mt19937 rng(1);
    const size_t in = 64, out = 9;
    const ArrayF32 w = linear_random(rng, out, in);
    const ArrayF32 bias = random_vec(rng, out);
    // Zero rows covers the empty product, one row the single-row route, and the larger counts the
    // multi-row routes.
    for (size_t rows : {0u, 1u, 2u, 7u, 33u}) {
        const ArrayF32 x = linear_random(rng, rows, in);
        // Double reference.
        std::vector<double> ref(rows * out);
        for (size_t r = 0; r < rows; ++r)
            for (size_t j = 0; j < out; ++j) {
                // The sum starts from the bias and walks row j of w, since weights are stored as
                // [out, in]. Accumulating in double keeps the reference's own rounding far below
                // the tightest tolerance, 1e-4.
                double s = bias(j);
                for (size_t i = 0; i < in; ++i) s += double(x(r, i)) * w(j, i);
                ref[r * out + j] = s;
            }
        // A failed ASSERT leaves only this lambda, which is enough to keep the loop from indexing
        // a y of the wrong shape.
        auto check = [&](const ArrayF32& y, double tol, const char* what) {
            ASSERT_EQ(y.dim(0), rows) << what;
            ASSERT_EQ(y.dim(1), out) << what;
            for (size_t r = 0; r < rows; ++r)
                for (size_t j = 0; j < out; ++j)
                    EXPECT_NEAR(y(r, j), ref[r * out + j], tol) << what << " rows=" << rows;
        };
        LinearLayer native = LinearLayer::new_f32(w, bias);
        check(native.matmul(x), 1e-4, "native");
        // The copy shares the weights but has its own strategy field, so changing it leaves native
        // on its original route.
        LinearLayer lib = native;
        lib.f32_strategy = F32MatmulStrategy::Library;
        check(lib.matmul(x), 1e-4, "library");
        // Stores the weights as [64, 9]. The strategy has to be set before the product, otherwise
        // the layer would be read as 64 outputs of 9 inputs.
        LinearLayer pre = LinearLayer::new_f32(w.t().to_owned(), bias);
        pre.f32_strategy = F32MatmulStrategy::PreTransposed;
        check(pre.matmul(x), 1e-4, "pretransposed");
        // bf16 and Q8_0 differ from f32 by their weight rounding.
        std::vector<bf16> wb;
        for (float v : w.to_vector()) wb.push_back(bf16_from_f32(v));
        const LinearLayer bl = LinearLayer::new_bf16(Array<bf16>::from_vector({out, in}, wb), bias);
        check(bl.matmul(x), 0.1, "bf16");
        auto q = native.quantize(DType::Q8_0);
        ASSERT_TRUE(q.ok());
        const ArrayF32 yq = q->matmul(x);
        // Quantizing drops the bias while the reference includes it, so it is added back here
        // before the comparison.
        ArrayF32 plus = ArrayF32::zeros({rows, out});
        for (size_t r = 0; r < rows; ++r)
            for (size_t j = 0; j < out; ++j) plus(r, j) = yq(r, j) + bias(j);
        check(plus, 0.3, "q8_0 (bias dropped)");
        // matmul_into equals matmul followed by a copy for every kind but
        // F32 Native, whose into path has kernels of its own.
        ArrayF32 on = ArrayF32::full({rows, out}, 5.0f);
        // The output starts at 5, so a kernel that added to it or skipped an element would miss
        // the reference by far more than the tolerance.
        native.matmul_into(x, on);
        check(on, 1e-4, "native into");
        // The list type is spelled out because the addresses mix const and non-const layers, from
        // which a braced list could not deduce one element type.
        for (const LinearLayer* l : std::initializer_list<const LinearLayer*>{&lib, &pre, &bl, &*q}) {
            ArrayF32 o = ArrayF32::full({rows, out}, 5.0f);
            l->matmul_into(x, o);
            EXPECT_TRUE(linear_same_bits(o, l->matmul(x))) << "rows=" << rows;
        }
    }
}

TEST(LinearLayer, NativeDispatchByRowCount) {
    std::mt19937 rng(2);
    const ArrayF32 w = linear_random(rng, 5, 40);
    const ArrayF32 bias = random_vec(rng, 5);
    // A view into bias, not a copy, so bias must outlive the kernel calls below.
    const std::span<const float> bs(bias.data(), 5);
    const LinearLayer l = LinearLayer::new_f32(w, bias);
    // matmul: one row = native product then bias; more rows = native_bias.
    const ArrayF32 x1 = linear_random(rng, 1, 40);
    ArrayF32 want1 = matmul_f32_native(x1, w);
    // The bias is added after the whole product is finished. Starting the sums from the bias could
    // round differently and break the bit comparison.
    for (size_t j = 0; j < 5; ++j) want1(0, j) = want1(0, j) + bias(j);
    EXPECT_TRUE(linear_same_bits(l.matmul(x1), want1));
    const ArrayF32 x2 = linear_random(rng, 2, 40);
    EXPECT_TRUE(linear_same_bits(l.matmul(x2), matmul_f32_native_bias(x2, w, bs)));
    // matmul_into: 1 row tiled_into, 0 and 511 rows native_into, 512 rows library_into.
    for (size_t rows : {1u, 0u, 511u, 512u}) {
        const ArrayF32 x = linear_random(rng, rows, 40);
        ArrayF32 got = ArrayF32::zeros({rows, 5}), want = ArrayF32::zeros({rows, 5});
        // 511 and 512 sit on either side of the switch to the library kernel, so moving that
        // threshold in the layer means changing the branches below too.
        l.matmul_into(x, got);
        if (rows == 1) matmul_f32_tiled_into(x, w, bs, want);
        else if (rows < 512) matmul_f32_native_into(x, w, bs, want);
        else matmul_f32_library_into(x, w, bs, want);
        EXPECT_TRUE(linear_same_bits(got, want)) << rows;
    }
}

TEST(LinearLayer, QuantizeToQ8_0) {
    std::mt19937 rng(3);
    const ArrayF32 w = linear_random(rng, 4, 64);
    const LinearLayer l = LinearLayer::new_f32(w, random_vec(rng, 4));
    // Must exist before quantize runs, since the warning is logged during that call.
    log::ScopedCapture cap;
    auto q = l.quantize(DType::Q8_0);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->kind(), LinearWeights::Kind::Q8_0);
    EXPECT_FALSE(q->bias.has_value());
    // Quantizing returns a new layer; the source keeps its bias and its F32 weights.
    EXPECT_TRUE(l.bias.has_value());
    EXPECT_EQ(l.kind(), LinearWeights::Kind::F32);
    EXPECT_EQ(q->shape(), std::make_pair(size_t{4}, size_t{64}));
    const auto recs = cap.sink().records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "Quantizing a layer that has a bias. Bias will be discarded.");
    EXPECT_EQ(recs[0].target, "vemrix_transformers::linear_layer::linear_layer");
    // The blocks are quantize_matrix_q8_0 of the stored array.
    const auto direct = quantize_matrix_q8_0(w);
    // The first dereference reaches the storage handle, the second the matrix behind it.
    const auto& qm = **q->weights.q8_0();
    // The sizes must agree before memcmp, which reads that many blocks from both sides. Here 4 *
    // 64 values at 32 a block give 8 blocks.
    ASSERT_EQ(qm.blocks.size(), direct->size());
    EXPECT_EQ(std::memcmp(qm.blocks.data(), direct->data(), qm.blocks.size() * sizeof(BlockQ8_0)), 0);

    // BF16 widens first (NaN made quiet) and gives the same blocks as its f32 widening.
    std::vector<bf16> wb;
    for (float v : w.to_vector()) wb.push_back(bf16_from_f32(v));
    const auto bq = LinearLayer::new_bf16(Array<bf16>::from_vector({4, 64}, wb), std::nullopt).quantize(DType::Q8_0);
    ASSERT_TRUE(bq.ok());
    std::vector<float> widened;
    // The expected blocks come from the already rounded bf16 values. Blocks made from w itself
    // could differ, because w still has the bits that rounding removed.
    for (bf16 v : wb) widened.push_back(bf16_bits_to_f32(v.bits));
    const auto wq = quantize_matrix_q8_0(ArrayF32::from_vector({4, 64}, widened));
    EXPECT_EQ(std::memcmp((**bq->weights.q8_0()).blocks.data(), wq->data(), wq->size() * sizeof(BlockQ8_0)), 0);

    // F16 widens exactly first, like BF16.
    std::vector<f16> wh;
    for (float v : w.to_vector()) wh.push_back(f16_from_f32(v));
    const auto hq = LinearLayer::new_f16(Array<f16>::from_vector({4, 64}, wh), std::nullopt)
                        .quantize(DType::Q8_0);
    ASSERT_TRUE(hq.ok()) << hq.error().to_string();
    std::vector<float> hwide;
    for (f16 v : wh) hwide.push_back(to_f32(v));
    const auto hwq = quantize_matrix_q8_0(ArrayF32::from_vector({4, 64}, hwide));
    EXPECT_EQ(std::memcmp((**hq->weights.q8_0()).blocks.data(), hwq->data(),
                          hwq->size() * sizeof(BlockQ8_0)),
              0);

    // A pre-transposed layer is quantized as [out, in] and computes the same product.
    LinearLayer pre = LinearLayer::new_f32(w.t().to_owned(), std::nullopt);
    pre.f32_strategy = F32MatmulStrategy::PreTransposed;
    const auto pq = pre.quantize(DType::Q8_0);
    ASSERT_TRUE(pq.ok());
    EXPECT_EQ(pq->shape(), std::make_pair(size_t{4}, size_t{64}));
    const ArrayF32 x = linear_random(rng, 3, 64);
    // q lost its bias when quantized and pre never had one, so the two products can be compared
    // without a correction.
    EXPECT_TRUE(linear_same_bits(pq->matmul(x), q->matmul(x)));

    struct Case {
        LinearLayer layer;
        DType target;
        std::string message;
    };
    // A layer that is already Q8_0 is refused even for its own type. In the last case the kinds
    // are fine but the width isn't: 48 = 32 + 16 leaves half a block.
    const std::vector<Case> cases = {
        {*q, DType::Q8_0, "Unsupported quantization from Q8_0 to Q8_0"},
        {l, DType::Q4_K, "Unsupported quantization from F32 to Q4_K"},
        {LinearLayer::new_f16(Array<f16>::zeros({2, 32}), std::nullopt), DType::BF16,
         "Unsupported quantization from F16 to BF16"},
        {LinearLayer::new_f32(ArrayF32::zeros({2, 48}), std::nullopt), DType::Q8_0,
         "Matrix columns (48) must be a multiple of 32 for Q8_0 quantization"},
    };
    for (const auto& c : cases) {
        // Refusals come back as a result holding an error, not as an exception, so no catch is
        // needed.
        auto r = c.layer.quantize(c.target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

// An F16 layer (read in place from a file) computes, bit for bit, what an F32
// layer of its exactly widened weights computes: one row and many, with and
// without a bias, through matmul and matmul_into, at any thread count.
TEST(LinearLayer, F16WeightsGiveTheBitsOfTheirF32Widening) {
    std::mt19937 rng(11);
    for (const auto& [out, in] : {std::pair<size_t, size_t>{37, 70}, {130, 256}, {8, 16}}) {
        const ArrayF32 w = linear_random(rng, out, in);
        std::vector<f16> h;
        std::vector<float> wide;
        for (float v : w.to_vector()) {
            h.push_back(f16_from_f32(v));
            wide.push_back(to_f32(h.back()));
        }
        // Subnormal, infinite and NaN weights widen exactly too.
        h[0] = f16{0x0001};
        // wide has to follow each change to h, because the test rests on wide[i] being
        // to_f32(h[i]). Both edits lie in row 0, so only output feature 0 is affected.
        wide[0] = to_f32(h[0]);
        h[1] = f16{0xFC00};
        wide[1] = to_f32(h[1]);
        for (bool with_bias : {false, true}) {
            // Drawn once and given to both layers, so a difference in the outputs can only come
            // from the weights' path.
            const std::optional<ArrayF32> bias =
                with_bias ? std::optional<ArrayF32>(random_vec(rng, out)) : std::nullopt;
            const LinearLayer lh =
                LinearLayer::new_f16(Array<f16>::from_vector({out, in}, h), bias);
            const LinearLayer lf =
                LinearLayer::new_f32(ArrayF32::from_vector({out, in}, wide), bias);
            EXPECT_EQ(lh.shape(), lf.shape());
            for (size_t rows : {size_t{1}, size_t{3}, size_t{70}}) {
                const ArrayF32 x = linear_random(rng, rows, in);
                const ArrayF32 want = lf.matmul(x);
                EXPECT_TRUE(linear_same_bits(lh.matmul(x), want))
                    << out << "x" << in << " rows " << rows;
                const ArrayF32 two = pool::with_threads(2, [&] { return lh.matmul(x); });
                EXPECT_TRUE(linear_same_bits(two, want));
                ArrayF32 into = ArrayF32::zeros({rows, out}),
                         want_into = ArrayF32::zeros({rows, out});
                lh.matmul_into(x, into);
                // The expected value comes from the F32 layer's own matmul_into, not from want,
                // because the native into route uses other kernels and may round differently.
                lf.matmul_into(x, want_into);
                EXPECT_TRUE(linear_same_bits(into, want_into)) << rows;
            }
        }
    }
}

TEST(LinearLayer, StopsAndWidthChecks) {
    std::mt19937 rng(4);
    const LinearLayer bl = LinearLayer::new_bf16(Array<bf16>::zeros({2, 32}), std::nullopt);
    EXPECT_EQ(linear_stop_message([&] { bl.f32_weights(); }), "Only f32 LinearLayer supported in optimized path");
    const ArrayF32 w = linear_random(rng, 3, 512);
    const LinearLayer l = LinearLayer::new_f32(w, std::nullopt);
    // Neither construction nor the accessor copies the array: the layer reads the caller's
    // storage.
    EXPECT_TRUE(l.f32_weights().shares_storage_with(w));

    // Quantized kinds refuse an activation width other than their column count,
    // even when the width would divide the blocks evenly.
    auto q8 = l.quantize(DType::Q8_0);
    ASSERT_TRUE(q8.ok());
    QuantizedMatrix<BlockQ4_K> m4;
    m4.rows = 3;
    m4.cols = 512;
    // 3 rows of 512 values at 256 a block need 6 blocks. Their contents don't matter, as only
    // messages and output widths are checked for these layers.
    m4.blocks.resize(6);
    QuantizedMatrix<BlockQ6_K> m6;
    m6.rows = 3;
    m6.cols = 512;
    m6.blocks.resize(6);
    const LinearLayer l4 = LinearLayer::new_q4_k(m4, std::nullopt);
    const LinearLayer l6 = LinearLayer::new_q6_k(m6, std::nullopt);
    for (const LinearLayer* ql : std::initializer_list<const LinearLayer*>{&*q8, &l4, &l6}) {
        // 256 is exactly one block of the K-quant kinds and half of the 512 columns, so a test for
        // whole blocks would let it through. The message must name both widths.
        const std::string msg = linear_stop_message([&] { ql->matmul(ArrayF32::zeros({2, 256})); });
        EXPECT_NE(msg.find("Matmul dimension mismatch: A[k] != B[k]"), std::string::npos) << msg;
        EXPECT_NE(msg.find("256"), std::string::npos);
        EXPECT_NE(msg.find("512"), std::string::npos);
        EXPECT_EQ(ql->matmul(ArrayF32::zeros({2, 512})).dim(1), 3u);
    }
    // A bias of the wrong length stops in the product.
    const LinearLayer badbias = LinearLayer::new_f32(w, random_vec(rng, 2));
    EXPECT_NE(linear_stop_message([&] { badbias.matmul(linear_random(rng, 2, 512)); }).find("Bias length 2 != out_features 3"),
              std::string::npos);
    // A single row adds its bias on a separate route from several rows, so that route's refusal is
    // checked separately.
    EXPECT_THROW(badbias.matmul(linear_random(rng, 1, 512)), InvariantError);
}

TEST(LinearLayer, QuantizedResultsIndependentOfThreads) {
    std::mt19937 rng(5);
    // 17 output features don't divide evenly among 8 threads, so the shares are uneven.
    const LinearLayer l = LinearLayer::new_f32(linear_random(rng, 17, 256), std::nullopt);
    const auto q = l.quantize(DType::Q8_0);
    for (size_t rows : {1u, 5u}) {
        const ArrayF32 x = linear_random(rng, rows, 256);
        // The one-thread result is the baseline. Bit equality requires that the way the work is
        // divided doesn't change the order in which an output's terms are summed.
        const ArrayF32 a = pool::with_threads(1, [&] { return q->matmul(x); });
        const ArrayF32 b = pool::with_threads(8, [&] { return q->matmul(x); });
        EXPECT_TRUE(linear_same_bits(a, b));
    }
}

}  // namespace
}  // namespace vemrix
