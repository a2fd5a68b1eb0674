// The per-element kernels (add-bias, adds, scale, KV-head repetition,
// attention mask, embedding lookup) against plain CPU references over tables
// of shapes, including empty tensors and grids split above the workgroup
// limit, and the checks that stop before anything is recorded.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/half.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/kernels/add_bias.h"
#include "engine/gpu/kernels/apply_mask.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/gpu/kernels/lookup.h"
#include "engine/gpu/kernels/quant_fixtures.h"
#include "engine/gpu/kernels/repeat_kv.h"
#include "engine/gpu/kernels/scale/scale.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::random_floats;
using gpu_test::run_frame_f32;
using gpu_test::sentinel_f32;
using gpu_test::upload_f32;
using gpu_test::upload_u32;
using gpu_test::value_or_fail;
using gpu_test::WorkgroupLimitScope;

// The product starts at 1, so a shape with no dimensions counts one element, and a zero in any
// position makes the count zero.
size_t elementwise_numel(const std::vector<size_t>& s) {
    size_t n = 1;
    for (size_t d : s) n *= d;
    return n;
}

// Expects `record` to stop with `message` and the frame to hold nothing.
void elementwise_expect_stop(const std::shared_ptr<WgpuContext>& ctx,
                             const std::function<void(wgpu::CommandEncoder)>& record,
                             const std::string& message) {
    // The frame is begun outside the try block so that it outlives the exception and can still be
    // finished below.
    auto frame = GpuFrameContext::begin(ctx);
    try {
        record(frame.resources().encoder);
        // Reached only when record returned normally. The failure is non-fatal, so the frame is
        // still finished afterwards.
        ADD_FAILURE() << "expected a stop with: " << message;
    } catch (const InvariantError& e) {
        // The match is on a substring, so callers may pass just a fragment of the text, such as
        // "tensor is not rank 4". Only InvariantError is caught; an exception of another type
        // leaves this helper and fails the test.
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // Finishing after the stop checks that the refused call left the encoder in a usable state.
    EXPECT_TRUE(frame.finish().ok());
}

// Starts with one case worked by hand, then compares larger shapes with a CPU loop, and ends with
// an empty input.
TEST(GpuAddBias, AddsTheBiasToEveryRow) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuAddBias::create(ctx));
    auto x = upload_f32(ctx, {1, 2, 3, 4, 5, 6}, {2, 3});
    auto bias = upload_f32(ctx, {10, 20, 30}, {3});
    auto out = sentinel_f32(ctx, {2, 3});
    // The first run goes through the overload that takes a list of input pointers; the table of
    // cases below uses the one with separate tensors, so both entry points are exercised.
    const GpuTensor* in[] = {&x, &bias};
    auto got = run_frame_f32(
        ctx, [&](auto e) { k.encode(e, in, out); }, out);
    // The second row starts the bias again: 4 + 10 = 14, 5 + 20 = 25, 6 + 30 = 36. Small integers
    // are exact in f32, so plain equality is enough.
    EXPECT_EQ(got, (std::vector<float>{11, 22, 33, 14, 25, 36}));

    struct Case {
        std::vector<size_t> shape;
        uint32_t limit;
    };
    for (const Case& c : {Case{{2, 3, 4}, 0}, Case{{7, 300}, 3}, Case{{1, 1, 513}, 2}}) {
        SCOPED_TRACE(format_shape(c.shape));
        // The scope object lives to the end of the iteration and so spans the run below; each case
        // gets its own limit.
        WorkgroupLimitScope limit(c.limit);
        const size_t n = elementwise_numel(c.shape), len = c.shape.back();
        auto xv = random_floats(n, 3), bv = random_floats(len, 4);
        auto xt = upload_f32(ctx, xv, c.shape);
        auto bt = upload_f32(ctx, bv, {len});
        // A sentinel output rather than a zeroed one makes elements the kernel never wrote stand
        // out in the comparison.
        auto ot = sentinel_f32(ctx, c.shape);
        auto g = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, xt, bt, ot); }, ot);
        std::vector<float> ref(n);
        // Only the last dimension selects the bias. With shape {2, 3, 4}, element 7 is the last of
        // the second row and takes bv[7 % 4], which is bv[3].
        for (size_t i = 0; i < n; ++i) ref[i] = xv[i] + bv[i % len];
        // A result of -1 means no difference was found. The zero tolerances are possible because
        // each output is a single f32 addition on both sides, with no sum whose order could
        // matter.
        EXPECT_EQ(first_difference(g, ref, 0, 0), -1);
    }
    // An empty input records nothing and finishes cleanly.
    auto empty = value_or_fail(GpuTensor::zeros(ctx, {0, 3}, DType::F32, "empty"));
    // The last dimension stays 3 to match the bias from the first case, so the shape checks pass
    // and only the emptiness is being tried.
    auto empty_out = value_or_fail(GpuTensor::zeros(ctx, {0, 3}, DType::F32, "empty out"));
    auto frame = GpuFrameContext::begin(ctx);
    k.encode(frame.resources().encoder, empty, bias, empty_out);
    EXPECT_TRUE(frame.finish().ok());
}

TEST(GpuAddBias, ChecksStopBeforeRecording) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuAddBias::create(ctx));
    auto x = upload_f32(ctx, std::vector<float>(6, 1), {2, 3});
    auto b3 = upload_f32(ctx, {1, 2, 3}, {3});
    auto b4 = upload_f32(ctx, {1, 2, 3, 4}, {4});
    // This bias breaks two rules at once, rank 2 and width 4 against the input's 3. Expecting the
    // 1D message pins the rank check ahead of the length check.
    auto b14 = upload_f32(ctx, {1, 2, 3, 4}, {1, 4});
    auto out = sentinel_f32(ctx, {2, 3});
    // Holds the same six elements as the input, so only a comparison of the shapes, not of the
    // element counts, can refuse it.
    auto out_t = sentinel_f32(ctx, {3, 2});
    // Every tensor here is acceptable by itself; the call is refused for the number of inputs
    // alone.
    const GpuTensor* three[] = {&x, &b3, &b3};
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, three, out); },
        "GpuAddBias kernel expects 2 inputs: [input, bias]");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, x, b3, out_t); },
        "Input and output shapes must match for AddBias");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, x, b14, out); }, "Bias tensor must be 1D");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, x, b4, out); },
        "Last dimension of input tensor must match the size of the 1D bias");
}

// Covers the three ways of adding: equal shapes, table rows starting at an offset, and one row
// added everywhere. All three run under each limit, and the refusals follow once the loop has
// ended.
TEST(GpuAdd, ElementwiseBroadcastOffsetAndRow) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuAdd::create(ctx));
    // The scope is rebuilt on each pass, so the same shapes and the same seeded values run with
    // both limits and must give the same results.
    for (uint32_t limit : {0u, 2u}) {
        WorkgroupLimitScope scope(limit);
        auto av = random_floats(2 * 3 * 100, 5), bv = random_floats(2 * 3 * 100, 6);
        auto a = upload_f32(ctx, av, {2, 3, 100});
        auto b = upload_f32(ctx, bv, {2, 3, 100});
        auto out = sentinel_f32(ctx, {2, 3, 100});
        auto got = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, a, b, out); }, out);
        std::vector<float> ref(av.size());
        for (size_t i = 0; i < av.size(); ++i) ref[i] = av[i] + bv[i];
        EXPECT_EQ(first_difference(got, ref, 0, 0), -1);

        // Rows 5, 6 and 7 of a [16, 8] table go to positions 0..2 of both items.
        auto pv = random_floats(16 * 8, 7), xv = random_floats(2 * 3 * 8, 8);
        auto table = upload_f32(ctx, pv, {16, 8});
        auto x = upload_f32(ctx, xv, {2, 3, 8});
        auto o = sentinel_f32(ctx, {2, 3, 8});
        auto g2 = run_frame_f32(
            ctx, [&](auto e) { k.encode_broadcast_offset(e, x, table, 5, o); }, o);
        std::vector<float> r2(xv.size());
        // Position s reads table row 5 + s whatever the batch item. For i = 1, s = 2, j = 3 the
        // element is (1 * 3 + 2) * 8 + 3 = 43 and the table value is pv[7 * 8 + 3] = pv[59].
        for (size_t i = 0; i < 2; ++i)
            for (size_t s = 0; s < 3; ++s)
                for (size_t j = 0; j < 8; ++j)
                    r2[(i * 3 + s) * 8 + j] = xv[(i * 3 + s) * 8 + j] + pv[(5 + s) * 8 + j];
        EXPECT_EQ(first_difference(g2, r2, 0, 0), -1);

        // The row is a copy of the table's first eight values, which is why the reference below
        // can index pv with i % 8.
        auto row = upload_f32(ctx, std::vector<float>(pv.begin(), pv.begin() + 8), {8});
        auto o3 = sentinel_f32(ctx, {2, 3, 8});
        auto g3 = run_frame_f32(
            ctx, [&](auto e) { k.encode_broadcast_row(e, x, row, o3); }, o3);
        std::vector<float> r3(xv.size());
        for (size_t i = 0; i < xv.size(); ++i) r3[i] = xv[i] + pv[i % 8];
        EXPECT_EQ(first_difference(g3, r3, 0, 0), -1);
    }
    auto a = upload_f32(ctx, std::vector<float>(24, 1), {2, 3, 4});
    // Has the same 24 elements as a with the last two dimensions swapped, so only comparing
    // dimension by dimension catches it.
    auto b = upload_f32(ctx, std::vector<float>(24, 1), {2, 4, 3});
    auto out = sentinel_f32(ctx, {2, 3, 4});
    // The right number of elements in a flat shape: a matching size alone must not be accepted for
    // the output.
    auto out2 = sentinel_f32(ctx, {24});
    auto table = upload_f32(ctx, std::vector<float>(32, 1), {8, 4});
    // The width of 4 fits the table, but batch and sequence are folded into one dimension. The
    // output shape differs as well, so the expected message also shows that the rank is checked
    // first.
    auto flat = upload_f32(ctx, std::vector<float>(24, 1), {6, 4});
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, a, b, out); },
        "Input tensors must have the same shape for element-wise addition.");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, a, a, out2); },
        "Output tensor must have the same shape as inputs");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode_broadcast_offset(e, flat, table, 0, out); },
        "Input 'a' must be a 3D tensor.");
    // Rows 6..8 of an 8-row table: refused instead of reading past it.
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode_broadcast_offset(e, a, table, 6, out); },
        "Row offset 6 plus sequence length 3 exceeds the 8 rows of 'b'.");
}

// Runs both forms on the same values: one writes to a separate output, the other overwrites its
// input.
TEST(GpuScale, InPlaceAndOutOfPlace) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuScale::create(ctx));
    WorkgroupLimitScope scope(3);
    auto v = random_floats(1920, 9);
    auto in = upload_f32(ctx, v, {1, 5, 384});
    auto out = sentinel_f32(ctx, {1, 5, 384});
    // About 19.6 and not a power of two, so most products need rounding. The exact comparison
    // below therefore asks the GPU for the same f32 rounding as the CPU.
    const float f = std::sqrt(384.0f);
    auto got = run_frame_f32(
        ctx, [&](auto e) { k.encode_out_of_place(e, in, out, f); }, out);
    // A second upload is needed because the in-place form destroys its input. It is flat, 1 * 5 *
    // 384 = 1920, so the kernel is also tried on a rank 1 tensor.
    auto in2 = upload_f32(ctx, v, {1920});
    // The tensor read back is the input itself, since the in-place form has no other output.
    auto got2 = run_frame_f32(
        ctx, [&](auto e) { k.encode_in_place(e, in2, 0.5f); }, in2);
    // One loop checks both results. ASSERT stops at the first wrong element instead of reporting
    // up to 1920 of them.
    for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(got[i], v[i] * f) << i;
        ASSERT_EQ(got2[i], v[i] * 0.5f) << i;
    }
}

// Compares the expanded heads with a plain copy loop, then checks the refusals for head counts
// that do not divide and for a wrong rank.
TEST(GpuRepeatKV, QueryHeadsShareTheirKvHead) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuRepeatKV::create(ctx));
    struct Case {
        size_t b, kv, q, s, d;
        uint32_t limit;
    };
    // The ratios of query to KV heads are 4, 4, 1 and 3. The ratio of 1 reduces to a plain copy,
    // and the last case is the largest, with 2 * 6 * 33 * 16 = 6336 outputs, under a limit of 5.
    for (const Case& c : {Case{1, 2, 8, 3, 4, 0}, Case{2, 1, 4, 5, 8, 0}, Case{1, 3, 3, 2, 2, 0},
                          Case{2, 2, 6, 33, 16, 5}}) {
        SCOPED_TRACE(fmt::format("kv={} q={}", c.kv, c.q));
        WorkgroupLimitScope scope(c.limit);
        auto v = random_floats(c.b * c.kv * c.s * c.d, 10);
        auto in = upload_f32(ctx, v, {c.b, c.kv, c.s, c.d});
        auto out = sentinel_f32(ctx, {c.b, c.q, c.s, c.d});
        auto got = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, in, out); }, out);
        std::vector<float> ref(c.b * c.q * c.s * c.d);
        // The division is exact for every case in the table; the uneven count is tried separately
        // below.
        const size_t r = c.q / c.kv;
        // Copies of a KV head sit next to each other rather than interleaved. With kv = 2 and q =
        // 6, r is 3, so query heads 0 to 2 read KV head 0 and heads 3 to 5 read KV head 1. The
        // inner loop copies a head's whole s * d block.
        for (size_t b = 0; b < c.b; ++b)
            for (size_t h = 0; h < c.q; ++h)
                for (size_t x = 0; x < c.s * c.d; ++x)
                    ref[(b * c.q + h) * c.s * c.d + x] = v[(b * c.kv + h / r) * c.s * c.d + x];
        EXPECT_EQ(first_difference(got, ref, 0, 0), -1);
    }
    // Four KV heads cannot be shared evenly by six query heads, as 6 / 4 leaves a remainder of 2.
    auto in = upload_f32(ctx, std::vector<float>(4 * 2 * 2, 1), {1, 4, 2, 2});
    auto out6 = sentinel_f32(ctx, {1, 6, 2, 2});
    auto in3 = upload_f32(ctx, std::vector<float>(8, 1), {4, 2, 1});
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, in, out6); },
        "Number of query heads must be a multiple of the number of KV heads");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, in3, out6); }, "tensor is not rank 4");
}

// The masking rules written out plainly.
std::vector<float> elementwise_mask_reference(std::vector<float> scores,
                                              const std::vector<float>& mask, size_t b, size_t h,
                                              size_t q, size_t kstride, size_t mask_batch,
                                              bool causal, size_t offset, size_t logical) {
    // The scores were taken by value, so the changes go to a private copy and the caller's vector
    // keeps the values it uploaded.
    for (size_t bi = 0; bi < b; ++bi)
        for (size_t hi = 0; hi < h; ++hi)
            for (size_t qi = 0; qi < q; ++qi)
                for (size_t k = 0; k < kstride; ++k) {
                    // A mask with a single row serves every batch item; otherwise each item reads
                    // its own row.
                    const size_t mb = mask_batch == 1 ? 0 : bi;
                    // A slot is hidden when it lies at or past the logical length, when it comes
                    // after the query's own position offset + qi, or when its mask value equals
                    // zero. With offset 6, query 0 sees slots 0 to 6 at most. The float comparison
                    // treats -0.0 as zero and NaN as not zero.
                    bool m = k >= logical || (causal && k > offset + qi) ||
                             (k < logical && mask[mb * kstride + k] == 0.0f);
                    // Masked scores are replaced by the constant, not lowered by it, so the
                    // outcome does not depend on the old score and can be compared exactly.
                    if (m) scores[((bi * h + hi) * q + qi) * kstride + k] = -1e9f;
                }
    return scores;
}

TEST(GpuApplyMask, CausalPaddingAndUnusedSlots) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuApplyMask::create(ctx));
    struct Case {
        const char* what;
        size_t b, h, q, kstride, mask_batch;
        bool causal;
        uint32_t offset, logical, limit;
    };
    // In the stride case, logical 9 exceeds the 4 slots, so only zeros in the mask hide anything.
    // In the split case, the last query sits at position 2 + 16 = 18, the final slot, so slots 15
    // to 18 are hidden from it by the logical length alone.
    for (const Case& c : {Case{"prefill", 1, 2, 5, 5, 1, true, 0, 5, 0},
                          Case{"decode", 1, 3, 1, 12, 1, true, 6, 7, 0},
                          Case{"encoder padding", 2, 2, 4, 4, 2, false, 0, 4, 0},
                          Case{"logical beyond stride", 2, 1, 3, 4, 1, false, 0, 9, 0},
                          Case{"split grid", 2, 3, 17, 19, 2, true, 2, 15, 3}}) {
        SCOPED_TRACE(c.what);
        WorkgroupLimitScope scope(c.limit);
        auto sv = random_floats(c.b * c.h * c.q * c.kstride, 11);
        std::vector<float> mv(c.mask_batch * c.kstride, 1.0f);
        // Every third entry becomes zero with alternating sign: 0.0 at index 0, -0.0 at 3, 0.0 at
        // 6. With two rows of 4, the first hides slots 0 and 3 and the second hides slot 2, so a
        // kernel that read row 0 for both items would be noticed.
        for (size_t i = 0; i < mv.size(); i += 3) mv[i] = (i % 2 == 0) ? 0.0f : -0.0f;
        // NaN is not equal to zero, so this slot must stay visible unless another rule hides it.
        // Index 1 is not a multiple of 3, so no zero is overwritten.
        if (c.kstride > 1) mv[1] = std::nanf("");
        auto scores = upload_f32(ctx, sv, {c.b, c.h, c.q, c.kstride});
        auto mask = upload_f32(ctx, mv, {c.mask_batch, c.kstride});
        // The kernel masks in place: scores is both the input and the tensor read back, while sv
        // keeps the original values for the reference.
        auto got = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, scores, mask, c.causal, c.offset, c.logical); }, scores);
        auto ref = elementwise_mask_reference(sv, mv, c.b, c.h, c.q, c.kstride, c.mask_batch,
                                              c.causal, c.offset, c.logical);
        EXPECT_EQ(first_difference(got, ref, 0, 0), -1);
    }
    auto scores = upload_f32(ctx, std::vector<float>(2 * 4, 0), {1, 1, 2, 4});
    // Five slots against the four of the scores, with an acceptable batch of 1.
    auto mask5 = upload_f32(ctx, std::vector<float>(5, 1), {1, 5});
    // The width of 4 is right, so only the batch of 3 against the scores' 1 can cause the stop.
    auto mask3b = upload_f32(ctx, std::vector<float>(12, 1), {3, 4});
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, scores, mask5, true, 0, 4); },
        "Mask and Score physical widths must match");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, scores, mask3b, true, 0, 4); },
        "Mask batch must be 1 or match the scores' batch");
}

TEST(GpuLookup, F32AndBf16TablesWithOutOfRangeIds) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuLookup::create(ctx));
    // With width 5, every odd row of the BF16 bytes starts in the middle of a 32-bit word: row 1
    // begins at byte 10. The whole table is 35 values or 70 bytes, not a multiple of 4. Width 4
    // has neither property.
    for (size_t hidden : {4u, 5u}) {
        SCOPED_TRACE(hidden);
        WorkgroupLimitScope scope(hidden == 5 ? 1 : 0);
        const size_t vocab = 7;
        auto tv = random_floats(vocab * hidden, 12);
        std::vector<uint16_t> bits(tv.size());
        std::vector<float> widened(tv.size());
        // The BF16 table holds rounded values, so its lookups are compared with the rounded values
        // widened again, not with the original floats.
        for (size_t i = 0; i < tv.size(); ++i) {
            bits[i] = f32_to_bf16_bits(tv[i]);
            widened[i] = bf16_bits_to_f32(bits[i]);
        }
        const std::vector<uint32_t> ids_v{0, 6, 7, 3, 100, 1};  // 7 and 100: past the table
        auto ids = upload_u32(ctx, ids_v, {2, 3});
        auto f32_table = upload_f32(ctx, tv, {vocab, hidden});
        // The raw tensor borrows the bytes of bits instead of owning them, so bits must stay alive
        // and unchanged until the upload below has used it.
        RawTensor raw =
            RawTensor::borrowed("t", {vocab, hidden}, DType::BF16,
                                std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(bits.data()), bits.size() * 2),
                                nullptr);
        auto bf16_table = value_or_fail(GpuTensor::from_raw_bytes(ctx, raw, "bf16 table"));
        for (bool bf16 : {false, true}) {
            auto out = sentinel_f32(ctx, {2, 3, hidden});
            auto got = run_frame_f32(
                ctx, [&](auto e) { k.encode(e, bf16 ? bf16_table : f32_table, ids, out); }, out);
            const auto& src = bf16 ? widened : tv;
            std::vector<float> ref;
            // An id at or past vocab gives a row of zeros. It still takes its place in the output,
            // so the rows after it do not shift.
            for (uint32_t id : ids_v)
                for (size_t j = 0; j < hidden; ++j)
                    ref.push_back(id < vocab ? src[id * hidden + j] : 0.0f);
            EXPECT_EQ(first_difference(got, ref, 0, 0), -1) << "bf16=" << bf16;
        }
    }
    // The width of 32 agrees with the output and both ids are in range, leaving the dtype as the
    // only reason to refuse.
    std::vector<uint32_t> u32(2 * 32, 0);
    auto u32_table = upload_u32(ctx, u32, {2, 32});
    auto ids = upload_u32(ctx, {0, 1, 0, 1, 0, 1}, {2, 3});
    auto out = sentinel_f32(ctx, {2, 3, 32});
    // Four positions against the three ids per item; the width of 8 matches the table used with
    // it.
    auto out4 = sentinel_f32(ctx, {2, 4, 8});
    auto table = upload_f32(ctx, std::vector<float>(16, 1), {2, 8});
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, u32_table, ids, out); },
        "Unsupported embedding dtype: U32. Expected F32, BF16, Q8_0, Q4_K or Q6_K.");
    elementwise_expect_stop(
        ctx, [&](auto e) { k.encode(e, table, ids, out4); }, "Sequence length must match");
}

// Q8_0, Q4_K and Q6_K tables in the projections' layout are looked up to
// their dequantized values exactly (the CPU dequantizer's), rows of odd
// Q8_0 block counts included, and held as row ranges when they exceed a
// binding.
TEST(GpuLookup, QuantizedTablesGiveTheirDequantizedRows) {
    VEMRIX_GPU_CONTEXT(shared);
    auto capped = gpu_test::capped_context(2048);
    ASSERT_TRUE(capped);
    struct Case {
        DType dtype;
        size_t hidden, vocab;
        std::shared_ptr<WgpuContext> ctx;
        std::vector<uint32_t> ids;  // [1, n]
    };
    // Id 8 is one past the last row of the 8-row tables and must give zeros.
    const std::vector<uint32_t> many{4, 0, 2, 7, 1, 3, 8, 6};
    // Widths 96 and 32 are three blocks and one block of Q8_0. At 34 bytes a block, a row is 102
    // or 34 bytes, so odd rows do not start on a 4-byte boundary. The capped tables have 40 rows,
    // at least 4080 bytes, which cannot fit in 2048; id 40 is just past their end.
    const Case cases[] = {
        {DType::Q8_0, 96, 8, shared, many},
        {DType::Q8_0, 32, 8, shared, many},
        {DType::Q4_K, 256, 8, shared, many},
        {DType::Q6_K, 512, 8, shared, many},
        // Tables of several row ranges: 102, 144 and 212 bytes a row at 2 KiB.
        {DType::Q8_0, 96, 40, capped, {39, 3}},
        {DType::Q4_K, 256, 40, capped, {21, 40}},
        {DType::Q6_K, 256, 40, capped, {0, 33}},
    };
    uint32_t seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} hidden {} vocab {}", c.dtype, c.hidden, c.vocab));
        // Kernel, table, ids and output are all created from the case's own context, because GPU
        // objects of one device cannot be used with another.
        auto k = value_or_fail(GpuLookup::create(c.ctx));
        GpuTensor table;
        std::vector<float> values;
        if (c.dtype == DType::Q8_0) {
            // The division gives the number of 32-value blocks: 8 rows of 96 values make 24. The
            // expected values come from these same blocks, before the upload arranges them.
            auto blocks = gpu_test::random_q8_0(c.vocab * c.hidden / 32, seed++);
            values = gpu_test::dequantize_rows(blocks);
            table = value_or_fail(upload_linear_weight_q8_0(c.ctx, blocks, c.vocab, c.hidden, "t"));
        } else if (c.dtype == DType::Q4_K) {
            // These blocks cover 256 values, so hidden must be a multiple of 256 for a row to
            // consist of whole blocks.
            auto blocks = gpu_test::random_q4k(c.vocab * c.hidden / 256, seed++);
            values = gpu_test::dequantize_rows(blocks);
            table = value_or_fail(upload_linear_weight_q4k(c.ctx, blocks, c.vocab, c.hidden, "t"));
        } else {
            auto blocks = gpu_test::random_q6k(c.vocab * c.hidden / 256, seed++);
            values = gpu_test::dequantize_rows(blocks);
            table = value_or_fail(upload_linear_weight_q6k(c.ctx, blocks, c.vocab, c.hidden, "t"));
        }
        // Guards the table of cases itself: if a capped table were held in one piece, the
        // row-range path would go untested without any wrong value to show it.
        EXPECT_EQ(table.is_row_split(), c.ctx == capped);
        auto ids = upload_u32(c.ctx, c.ids, {1, c.ids.size()});
        auto out = sentinel_f32(c.ctx, {1, c.ids.size(), c.hidden});
        auto got = run_frame_f32(
            c.ctx, [&](auto e) { k.encode(e, table, ids, out); }, out);
        std::vector<float> ref;
        for (uint32_t id : c.ids)
            for (size_t j = 0; j < c.hidden; ++j)
                ref.push_back(id < c.vocab ? values[id * c.hidden + j] : 0.0f);
        EXPECT_EQ(first_difference(got, ref, 0, 0), -1);
    }
}

// Gives each kernel a tensor with a zero dimension and records all the calls into one encoder.
// There are no values to compare, so success means that no call stops and the frame finishes.
TEST(GpuElementwiseKernels, EmptyTensorsRecordNoWork) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto add = value_or_fail(GpuAdd::create(ctx));
    auto scale = value_or_fail(GpuScale::create(ctx));
    auto repeat = value_or_fail(GpuRepeatKV::create(ctx));
    auto mask = value_or_fail(GpuApplyMask::create(ctx));
    auto lookup = value_or_fail(GpuLookup::create(ctx));
    auto z = [&](std::vector<size_t> s) {
        return value_or_fail(GpuTensor::zeros(ctx, s, DType::F32, "z"));
    };
    // Three separate tensors, so that no call is given the same tensor as input and output.
    auto e3 = z({2, 0, 4}), e3b = z({2, 0, 4}), e3c = z({2, 0, 4});
    auto table = upload_f32(ctx, std::vector<float>(8, 1), {2, 4});
    auto kv = z({1, 2, 0, 4}), kv_out = z({1, 4, 0, 4});
    auto scores = z({1, 2, 0, 5});
    auto m = upload_f32(ctx, std::vector<float>(5, 1), {1, 5});
    auto ids = value_or_fail(GpuTensor::zeros(ctx, {2, 0}, DType::U32, "ids"));
    auto frame = GpuFrameContext::begin(ctx);
    auto e = frame.resources().encoder;
    add.encode(e, e3, e3b, e3c);
    // Offset 2 is already past the last row of the 2-row table, but with sequence length 0 the sum
    // 2 + 0 does not exceed 2, so the range check must let it through.
    add.encode_broadcast_offset(e, e3, table, 2, e3c);
    scale.encode_out_of_place(e, e3, e3c, 2.0f);
    repeat.encode(e, kv, kv_out);
    // The mask is not empty and its width of 5 matches the scores; it is the query dimension that
    // is zero.
    mask.encode(e, scores, m, true, 0, 5);
    lookup.encode(e, table, ids, e3c);
    EXPECT_TRUE(frame.finish().ok());
}

}  // namespace
}  // namespace vemrix
