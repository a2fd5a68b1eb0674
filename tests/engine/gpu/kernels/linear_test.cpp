// The GPU linear projection against a plain double-precision reference over
// a table of shapes and every weight type, including sizes that are not a
// multiple of any tile or workgroup, and the split dispatch.
#include "engine/gpu/kernels/linear.h"

#include <gtest/gtest.h>

#include "engine/base/half.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/gpu/kernels/quant_fixtures.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// One row of a test table: M input rows of width K against an [N, K] weight, with the kernel entry
// the plan must pick. For the block types K has to be a multiple of the block width, or the block
// count in make_weight rounds down and the weight comes out short.
struct LinearCase {
    DType dtype;
    size_t m, k, n;
    GpuLinear::Entry entry;
};

// A weight of the given type with its exact values as the kernel sees them.
struct TestWeight {
    // The uploaded form, which may be held as several row ranges when the context caps the binding
    // size.
    GpuTensor tensor;
    std::vector<float> values;  // [n, k]
};

// Builds the weight from a fixed seed and keeps the values after rounding or dequantization, not
// the floats it started from. The reference then sees the same numbers as the kernel, so a
// mismatch points at the kernel's arithmetic and not at the loss of precision in the stored type.
TestWeight make_weight(const std::shared_ptr<WgpuContext>& ctx, DType dtype, size_t n, size_t k,
                       uint32_t seed) {
    TestWeight w;
    switch (dtype) {
        case DType::F32:
            w.values = gpu_test::random_floats(n * k, seed);
            w.tensor = value_or_fail(upload_linear_weight_f32(ctx, w.values, n, k, "w"));
            break;
        case DType::BF16: {
            auto v = gpu_test::random_floats(n * k, seed);
            std::vector<uint16_t> bits(v.size());
            w.values.resize(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                // Rounds to BF16 and widens back, so values holds what the 16 bits say and not the
                // original float.
                bits[i] = f32_to_bf16_bits(v[i]);
                w.values[i] = bf16_bits_to_f32(bits[i]);
            }
            w.tensor = value_or_fail(upload_linear_weight_bf16(ctx, bits, n, k, "w"));
            break;
        }
        case DType::Q4_K: {
            auto blocks = gpu_test::random_q4k(n * k / QK_K, seed);
            w.values = gpu_test::dequantize_rows(blocks);
            w.tensor = value_or_fail(upload_linear_weight_q4k(ctx, blocks, n, k, "w"));
            break;
        }
        case DType::Q6_K: {
            auto blocks = gpu_test::random_q6k(n * k / QK_K, seed);
            w.values = gpu_test::dequantize_rows(blocks);
            w.tensor = value_or_fail(upload_linear_weight_q6k(ctx, blocks, n, k, "w"));
            break;
        }
        case DType::Q8_0: {
            // Blocks run row after row: N=9, K=96 gives 9 * 96 / 32 = 27 blocks, three to a row.
            auto blocks = gpu_test::random_q8_0(n * k / QK8_0, seed);
            w.values = gpu_test::dequantize_rows(blocks);
            w.tensor = value_or_fail(upload_linear_weight_q8_0(ctx, blocks, n, k, "w"));
            break;
        }
        default:
            // ADD_FAILURE does not leave the function, so the caller gets a weight with empty
            // values along with the recorded failure.
            ADD_FAILURE() << "unsupported";
    }
    return w;
}

// Records the projection into one frame and returns the output as floats. The order matters: the
// readback is staged after the pass is encoded and before finish, and the values are fetched only
// after finish. Errors use EXPECT because the ASSERT macros need a function returning void.
std::vector<float> run_linear(const std::shared_ptr<WgpuContext>& ctx, const GpuLinear& lin,
                              const GpuTensor& x, const GpuTensor& w, size_t m, size_t n) {
    auto frame = GpuFrameContext::begin(ctx);
    auto res = frame.resources();
    // The output comes from the frame's pool, so a y tensor that a test builds for plan is not the
    // one written here.
    GpuTensor y = res.pool.get({m, n});
    Status st = lin.encode(res.encoder, x, w, y);
    // The error text is read only when the status failed; an ok status has no error to print.
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
    auto staged = frame.stage_readback(y);
    Status fin = frame.finish();
    EXPECT_TRUE(fin.ok()) << (fin.ok() ? "" : fin.error().to_string());
    return value_or_fail(staged.to_vector_f32());
}

TEST(GpuLinear, MatchesReferenceForEveryWeightTypeAndShape) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    // Cases with M = 1 must pick a Gemv entry and those with M > 1 a Bmm entry. The BF16 rows at N
    // = 127 and N = 128 sit on either side of the switch to the wide kernel.
    const LinearCase cases[] = {
        {DType::F32, 1, 7, 5, GpuLinear::GemvF32},
        {DType::F32, 1, 64, 300, GpuLinear::GemvF32},
        {DType::F32, 3, 33, 17, GpuLinear::BmmF32},
        {DType::F32, 17, 70, 40, GpuLinear::BmmF32},
        {DType::BF16, 1, 6, 127, GpuLinear::GemvBf16},
        {DType::BF16, 1, 6, 128, GpuLinear::GemvBf16Wide},
        {DType::BF16, 1, 602, 200, GpuLinear::GemvBf16Wide},
        {DType::BF16, 5, 34, 21, GpuLinear::BmmBf16},
        {DType::Q4_K, 1, 256, 5, GpuLinear::GemvQ4k},
        {DType::Q4_K, 1, 512, 9, GpuLinear::GemvQ4k},
        {DType::Q4_K, 3, 256, 7, GpuLinear::BmmQ4k},
        {DType::Q4_K, 2, 512, 33, GpuLinear::BmmQ4k},
        {DType::Q6_K, 1, 256, 6, GpuLinear::GemvQ6k},
        {DType::Q6_K, 1, 768, 11, GpuLinear::GemvQ6k},
        {DType::Q6_K, 4, 256, 3, GpuLinear::BmmQ6k},
        {DType::Q6_K, 2, 512, 17, GpuLinear::BmmQ6k},
        // Q8_0 blocks of 34 bytes: an odd block count per row puts every
        // other row's blocks (and scales) on half-word boundaries.
        {DType::Q8_0, 1, 32, 5, GpuLinear::GemvQ80},
        {DType::Q8_0, 1, 96, 9, GpuLinear::GemvQ80},
        {DType::Q8_0, 1, 256, 7, GpuLinear::GemvQ80},
        {DType::Q8_0, 3, 96, 7, GpuLinear::BmmQ80},
        {DType::Q8_0, 2, 64, 33, GpuLinear::BmmQ80},
    };
    // Advances twice per case, so weight and input draw from different streams: seeds 1 and 2 for
    // the first case, 3 and 4 for the second.
    uint32_t seed = 1;
    for (const LinearCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        TestWeight w = make_weight(ctx, c.dtype, c.n, c.k, seed++);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {c.m, c.k}, "x"));
        // Needed only to plan against; run_linear takes its own output.
        auto y = value_or_fail(GpuTensor::zeros(ctx, {c.m, c.n}, DType::F32, "y"));
        auto plan = value_or_fail(lin.plan(x, w.tensor, y));
        // Compared by name so that a failure prints the two kernels and not two enum numbers.
        EXPECT_STREQ(GpuLinear::entry_name(plan.entry), GpuLinear::entry_name(c.entry));
        auto got = run_linear(ctx, lin, x, w.tensor, c.m, c.n);
        auto ref = gpu_test::reference_linear(xv, w.values, c.m, c.k, c.n);
        // f32 sums in another order: a few ulps of the summed magnitudes.
        long bad = gpu_test::first_mismatch(
            got, ref, 2e-6 * std::sqrt(static_cast<double>(c.k)) + 1e-6, 1e-6);
        // The index is flat over [M, N]: with N = 17, index 20 is row 1, output 3.
        EXPECT_EQ(bad, -1) << "at " << bad << ": got " << (bad >= 0 ? got[bad] : 0) << " want "
                           << (bad >= 0 ? ref.y[bad] : 0);
    }
}

// A weight above the storage-binding limit is held as row ranges; the
// projection records one pass per range, each filling its output columns,
// and gives what one pass over the whole weight gives.
TEST(GpuLinear, RowRangesOfAWeightAboveTheBindingLimitGiveTheWholeProduct) {
    // Caps a binding at 4096 bytes so that small weights have to be split. An F32 row of 40
    // columns is 160 bytes, so 61 rows take 9760 bytes and need at least three ranges.
    auto ctx = gpu_test::capped_context(4096);
    if (!ctx) GTEST_SKIP() << "GPU unavailable";
    auto lin = value_or_fail(GpuLinear::create(ctx));
    struct SplitWeightCase {
        DType dtype;
        size_t m, k, n;
    };
    const SplitWeightCase cases[] = {
        {DType::F32, 1, 40, 61},   {DType::F32, 5, 40, 61},   {DType::BF16, 1, 64, 75},
        {DType::BF16, 3, 64, 75},  {DType::Q4_K, 1, 256, 70}, {DType::Q4_K, 2, 256, 70},
        {DType::Q6_K, 1, 256, 50}, {DType::Q6_K, 2, 256, 50}, {DType::Q8_0, 1, 96, 200},
        {DType::Q8_0, 3, 96, 200},
    };
    uint32_t seed = 300;
    // The pass counter is a running total, so the test compares the increase. The uploads and the
    // frames must add no passes of their own for the count at the end to match.
    const uint64_t before = recorded_pass_count();
    size_t expected_passes = 0;
    for (const SplitWeightCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        TestWeight w = make_weight(ctx, c.dtype, c.n, c.k, seed++);
        // Guards the table itself: a weight that fits in one binding would pass the product check
        // without touching the split path.
        ASSERT_TRUE(w.tensor.is_row_split());
        const auto parts = w.tensor.row_chunks();
        ASSERT_GE(parts.size(), 2u);
        // Running row total. Each range must start where the previous one ended, which rules out
        // gaps, overlaps and a wrong order, and the sum must reach N.
        size_t rows = 0;
        for (const GpuRowChunk& p : parts) {
            EXPECT_EQ(p.row_start, rows);
            EXPECT_LE(p.tensor.buffer_size(), 4096u);
            rows += p.tensor.shape()[0];
        }
        EXPECT_EQ(rows, c.n);
        // One pass per range whatever M is, so batched cases add no more than single-row ones.
        expected_passes += parts.size();
        // A split weight has no single buffer to hand out; asking for one must stop and not return
        // just the first range.
        EXPECT_THROW((void)w.tensor.buffer(), InvariantError);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {c.m, c.k}, "x"));
        auto got = run_linear(ctx, lin, x, w.tensor, c.m, c.n);
        auto ref = gpu_test::reference_linear(xv, w.values, c.m, c.k, c.n);
        long bad = gpu_test::first_mismatch(
            got, ref, 2e-6 * std::sqrt(static_cast<double>(c.k)) + 1e-6, 1e-6);
        EXPECT_EQ(bad, -1) << "at " << bad;
    }
    EXPECT_EQ(recorded_pass_count() - before, expected_passes);
}

TEST(GpuLinear, ThreeDimensionalInputFlattensRows) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    // N = 9 outputs from K = 12 inputs.
    TestWeight w = make_weight(ctx, DType::F32, 9, 12, 77);
    auto xv = gpu_test::random_floats(2 * 5 * 12, 78);
    auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {2, 5, 12}, "x"));
    auto y = value_or_fail(GpuTensor::zeros(ctx, {10, 9}, DType::F32, "y"));
    auto plan = value_or_fail(lin.plan(x, w.tensor, y));
    // The leading dimensions multiply into rows: 2 * 5 = 10.
    EXPECT_EQ(plan.m, 10u);
    EXPECT_EQ(plan.entry, GpuLinear::BmmF32);
    auto one =
        value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>(12, 1.0f), {1, 1, 12}, "x1"));
    // The choice follows the flattened row count and not the rank: [1, 1, 12] is one row and takes
    // the vector kernel. This input is only planned, so y keeps its [10, 9] shape.
    EXPECT_EQ(value_or_fail(lin.plan(one, w.tensor, y)).entry, GpuLinear::GemvF32);
    auto got = run_linear(ctx, lin, x, w.tensor, 10, 9);
    auto ref = gpu_test::reference_linear(xv, w.values, 10, 12, 9);
    EXPECT_EQ(gpu_test::first_mismatch(got, ref, 1e-5, 1e-6), -1);
}

// Counts above the per-dimension limit run as a 2-D dispatch whose surplus
// workgroups return at once; lowering the limit runs that path on small data.
TEST(GpuLinear, SplitDispatchGivesTheSameResult) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    // A case with its lowered limit. The limit has to be below the case's workgroup count, or
    // nothing splits and the checks on groups.x and groups.y fail.
    struct SplitCase {
        LinearCase c;
        uint32_t limit;
    };
    // The 2-D grid is rounded up to whole rows: 10 groups at limit 4 become 4 x 3 = 12, leaving
    // two surplus, while 8 groups fill 4 x 2 exactly.
    const SplitCase cases[] = {
        {{DType::Q4_K, 1, 256, 37, GpuLinear::GemvQ4k}, 4},       // 10 groups -> 4 x 3
        {{DType::Q6_K, 1, 256, 29, GpuLinear::GemvQ6k}, 4},       // 8 groups -> 4 x 2
        {{DType::Q4_K, 2, 256, 10, GpuLinear::BmmQ4k}, 4},        // 10 rows -> 4 x 3, z = 2
        {{DType::Q6_K, 3, 256, 7, GpuLinear::BmmQ6k}, 3},         // 7 rows -> 3 x 3, z = 3
        {{DType::BF16, 1, 8, 130, GpuLinear::GemvBf16Wide}, 12},  // 130 groups -> 12 x 11
        {{DType::F32, 1, 5, 1000, GpuLinear::GemvF32}, 3},        // 4 groups -> 3 x 2
    };
    uint32_t seed = 100;
    for (const SplitCase& sc : cases) {
        const LinearCase& c = sc.c;
        // The limit stays set on lin, so it must be changed before plan, and the encode inside
        // run_linear then works under the same value.
        lin.set_workgroup_limit_for_testing(sc.limit);
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        TestWeight w = make_weight(ctx, c.dtype, c.n, c.k, seed++);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {c.m, c.k}, "x"));
        auto y = value_or_fail(GpuTensor::zeros(ctx, {c.m, c.n}, DType::F32, "y"));
        auto plan = value_or_fail(lin.plan(x, w.tensor, y));
        EXPECT_EQ(plan.entry, c.entry);
        // Shows that the dispatch really was split; the results alone would also match from an
        // ordinary one.
        EXPECT_EQ(plan.groups.x, sc.limit);
        EXPECT_GT(plan.groups.y, 1u);
        auto got = run_linear(ctx, lin, x, w.tensor, c.m, c.n);
        auto ref = gpu_test::reference_linear(xv, w.values, c.m, c.k, c.n);
        EXPECT_EQ(gpu_test::first_mismatch(got, ref, 1e-5, 1e-6), -1);
    }
}

TEST(GpuLinear, DispatchPlansFollowTheTableAndRefuseWhatCannotFit) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    const uint32_t limit = ctx->limits().maxComputeWorkgroupsPerDimension;
    // The expected group counts below are worked out for this limit, so another value ends the
    // test here.
    ASSERT_EQ(limit, 65535u);
    auto x1 = value_or_fail(GpuTensor::zeros(ctx, {1, 256}, DType::F32, "x"));
    // Q4_K, M = 1, N = 262144 + 4: 65537 groups -> (65535, 2, 1). Only planned.
    const size_t n = 262148;
    // One 144-byte Q4_K block per row of 256 weights. The bytes are never filled in, since this
    // weight is planned and not run.
    auto wbuf = create_raw_buffer(ctx->device(), "big q4k", n * 144, kTensorUsage);
    auto w = GpuTensor::from_buffer(wbuf, {n, 256}, DType::Q4_K, ctx);
    auto y = GpuTensor::uninitialized(ctx, {1, n}, DType::F32, "y");
    auto p = value_or_fail(lin.plan(x1, w, y));
    EXPECT_EQ(p.entry, GpuLinear::GemvQ4k);
    // 262148 outputs at four per group need 65537 groups, two more than one dimension holds, hence
    // a second row.
    EXPECT_EQ(p.groups, (Workgroups{65535, 2, 1}));
    // BF16 N = 127 -> one thread per output, one group; N = 128 -> one group per output.
    auto xb = value_or_fail(GpuTensor::zeros(ctx, {1, 6}, DType::F32, "x"));
    // 127 and 128 rows straddle the point where the BF16 plan changes; input and output tensors
    // are shared by both plans.
    auto w127 = value_or_fail(GpuTensor::zeros(ctx, {127, 6}, DType::BF16, "w"));
    auto w128 = value_or_fail(GpuTensor::zeros(ctx, {128, 6}, DType::BF16, "w"));
    auto y128 = value_or_fail(GpuTensor::zeros(ctx, {1, 128}, DType::F32, "y"));
    EXPECT_EQ(value_or_fail(lin.plan(xb, w127, y128)).groups, (Workgroups{1, 1, 1}));
    EXPECT_EQ(value_or_fail(lin.plan(xb, w128, y128)).groups, (Workgroups{128, 1, 1}));
    // A batched Q4_K product with more rows than the z limit is refused, not truncated.
    auto xbig = GpuTensor::uninitialized(ctx, {70000, 256}, DType::F32, "x");
    // Rows of the weight spread over x and y, while the input rows take z, which has no further
    // dimension to spill into: 70000 is above 65535.
    auto w4 = value_or_fail(GpuTensor::zeros(ctx, {4, 256}, DType::Q4_K, "w"));
    auto ybig = GpuTensor::uninitialized(ctx, {70000, 4}, DType::F32, "y");
    auto refused = lin.plan(xbig, w4, ybig);
    // A size the device cannot take comes back as an error value, unlike the operand mismatches in
    // the next test, which throw. The ASSERT keeps error() from being read on a plan that
    // succeeded.
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("exceeds the device limit"), std::string::npos);
}

TEST(GpuLinear, MismatchedOperandsStop) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    auto x = value_or_fail(GpuTensor::zeros(ctx, {2, 8}, DType::F32, "x"));
    // Only the width is wrong: 9 columns against an input of width 8, while its 3 rows agree with
    // y.
    auto w = value_or_fail(GpuTensor::zeros(ctx, {3, 9}, DType::F32, "w"));
    auto y = value_or_fail(GpuTensor::zeros(ctx, {2, 3}, DType::F32, "y"));
    EXPECT_THROW((void)lin.plan(x, w, y), InvariantError);
    // A zero-width input must also stop, and with its own message, so the test catches the
    // exception to read the text.
    auto x0 = value_or_fail(GpuTensor::zeros(ctx, {2, 0}, DType::F32, "x"));
    try {
        (void)lin.plan(x0, w, y);
        ADD_FAILURE() << "no stop";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "attempt to divide by zero");
    }
    // Unpadded Q6_K bytes (210 per block) do not pass for the padded form.
    auto q6 = gpu_test::random_q6k(2, 5);
    // The span points into q6, so that vector has to stay alive until the upload is done. Its 420
    // bytes are 2 * 210, where the padded form would take 2 * 212 = 424.
    RawTensor raw = RawTensor::borrowed(
        "q6", {2, 256}, DType::Q6_K,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(q6.data()), 420), nullptr);
    // The raw upload itself is expected to succeed; it is the plan that has to notice the layout.
    auto wq = value_or_fail(GpuTensor::from_raw_bytes(ctx, raw, "q6"));
    auto xq = value_or_fail(GpuTensor::zeros(ctx, {1, 256}, DType::F32, "x"));
    EXPECT_THROW((void)lin.plan(xq, wq, y), InvariantError);
}

}  // namespace
}  // namespace vemrix
