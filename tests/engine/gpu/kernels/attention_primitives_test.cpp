// Softmax, batched matmul and the layout kernels (concatenate, last-token
// slice, head split and merge, permute) against plain CPU references.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/bmm.h"
#include "engine/gpu/kernels/layout/concatenate.h"
#include "engine/gpu/kernels/layout/permute.h"
#include "engine/gpu/kernels/layout/reshape.h"
#include "engine/gpu/kernels/layout/slice_last_token.h"
#include "engine/gpu/kernels/softmax.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::random_floats;
using gpu_test::run_frame_f32;
using gpu_test::sentinel_f32;
using gpu_test::upload_f32;
using gpu_test::value_or_fail;
using gpu_test::WorkgroupLimitScope;

// Runs small tensors through the GPU kernels and compares what is read back with values worked out
// on the host. The tests share one path: upload host values, record a kernel into a frame, finish
// the frame, read the result back, and expect -1 from first_difference. Separate output tensors
// start as a sentinel, so elements a kernel leaves unwritten do not match. Kernels that only move
// data are compared with zero tolerance or plain equality, while softmax and most products get a
// small one. Misuse goes through this helper, which expects an InvariantError containing the given
// text.
void attn_expect_stop(const std::shared_ptr<WgpuContext>& ctx,
                      const std::function<void(wgpu::CommandEncoder)>& record,
                      const std::string& message) {
    // The frame begins outside the try block so that it can still be finished after the kernel has
    // thrown.
    auto frame = GpuFrameContext::begin(ctx);
    try {
        record(frame.resources().encoder);
        // Reached only when the recording threw nothing. An exception of another type is not
        // caught here and leaves the helper.
        ADD_FAILURE() << "expected a stop with: " << message;
    } catch (const InvariantError& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // A refused call must leave the frame usable, so finishing it has to succeed even though
    // recording was cut short.
    EXPECT_TRUE(frame.finish().ok());
}

// Subtracting the row maximum makes the largest exponent 0, so exp cannot overflow. For {1, 2, 3}
// the terms are 0.1353, 0.3679 and 1, their sum is 1.5032, and the results are 0.0900, 0.2447 and
// 0.6652. Columns from valid onwards enter neither the maximum nor the sum and come out as 0. cols
// must not be 0, because the row count is a division by it.
std::vector<float> attn_softmax_reference(const std::vector<float>& x, size_t cols, size_t valid,
                                          float scale) {
    std::vector<float> out(x.size());
    for (size_t r = 0; r < x.size() / cols; ++r) {
        double m = -3.402823e+38;
        for (size_t i = 0; i < valid; ++i) m = std::max(m, double(x[r * cols + i] * scale));
        double sum = 0;
        for (size_t i = 0; i < valid; ++i) sum += std::exp(double(x[r * cols + i] * scale) - m);
        for (size_t i = 0; i < cols; ++i)
            out[r * cols + i] =
                i < valid ? float(std::exp(double(x[r * cols + i] * scale) - m) / sum) : 0.0f;
    }
    return out;
}

TEST(GpuSoftmax, RowsMatchTheReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuSoftmax::create(ctx));
    auto three = upload_f32(ctx, {1, 2, 3}, {1, 3});
    // Softmax works in place: the tensor given to encode is also the one read back, so the
    // reference must come from the host copy of the input.
    auto got3 = run_frame_f32(
        ctx, [&](auto e) { k.encode(e, three, 1.0f); }, three);
    EXPECT_EQ(first_difference(got3, {0.09003057f, 0.24472847f, 0.66524096f}, 1e-6), -1);
    struct Case {
        std::vector<size_t> shape;
        float scale;
        uint32_t limit;
    };
    // A limit of 0 is the value WorkgroupLimitScope also restores, so those cases run unlowered.
    // The third shape has 2*2*5 = 20 rows against a limit of 5. The shape ending in 1 has one
    // column per row, so each result must be 1.
    for (const Case& c : {Case{{4, 300}, 0.5f, 0}, Case{{2, 3, 7, 1}, 1.0f, 0},
                          Case{{2, 2, 5, 40}, 0.125f, 5}, Case{{1, 1000}, 3.0f, 0}}) {
        SCOPED_TRACE(format_shape(c.shape));
        WorkgroupLimitScope scope(c.limit);
        size_t n = 1;
        for (size_t d : c.shape) n *= d;
        auto v = random_floats(n, 20, -8, 8);
        auto t = upload_f32(ctx, v, c.shape);
        auto got = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, t, c.scale); }, t);
        EXPECT_EQ(first_difference(
                      got, attn_softmax_reference(v, c.shape.back(), c.shape.back(), c.scale), 1e-6,
                      1e-5),
                  -1);
    }
    // Fewer valid columns than the row pitch: the tail becomes 0.
    auto v = random_floats(3 * 10, 21);
    auto t = upload_f32(ctx, v, {3, 10});
    // The arguments are 3 rows, a pitch of 10 and 6 valid columns, so columns 6 to 9 of each row
    // must turn from random values into 0.
    auto got = run_frame_f32(
        ctx, [&](auto e) { k.encode_rows(e, t.buffer(), 3, 10, 6, 1.0f); }, t);
    EXPECT_EQ(first_difference(got, attn_softmax_reference(v, 10, 6, 1.0f), 1e-6, 1e-5), -1);
    // A last dimension of 0 leaves no row length to divide the element count by, and the kernel
    // must stop instead of recording anything.
    auto empty_last = value_or_fail(GpuTensor::zeros(ctx, {3, 0}, DType::F32, "e"));
    attn_expect_stop(
        ctx, [&](auto e) { k.encode(e, empty_last, 1.0f); }, "attempt to divide by zero");
}

// An operand with batch count 1 is reused for each product, which is why its batch index is pinned
// to 0. Otherwise ba and bb must be equal, or the indexing would run past the smaller operand.
// Sums are kept in double and narrowed once at the end; with k = 0 the inner loop does not run and
// each element is 0.
std::vector<float> attn_bmm_reference(const std::vector<float>& a, const std::vector<float>& b,
                                      size_t ba, size_t bb, size_t m, size_t k, size_t n) {
    const size_t batch = std::max(ba, bb);
    std::vector<float> c(batch * m * n);
    for (size_t i = 0; i < batch; ++i)
        for (size_t r = 0; r < m; ++r)
            for (size_t col = 0; col < n; ++col) {
                double s = 0;
                for (size_t x = 0; x < k; ++x)
                    s += double(a[(ba > 1 ? i : 0) * m * k + r * k + x]) *
                         b[(bb > 1 ? i : 0) * k * n + x * n + col];
                c[(i * m + r) * n + col] = float(s);
            }
    return c;
}

TEST(GpuBmm, BatchedProductsAndSharedOperands) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto bmm = value_or_fail(GpuBmm::create(ctx));
    struct Case {
        size_t ba, bb, m, k, n;
        bool a2, b2;  // rank-2 operands
    };
    // The last case has an empty inner dimension: both uploads hold no elements, yet the 2*4*5 =
    // 40 outputs must change from the sentinel to 0.
    for (const Case& c : {Case{1, 1, 5, 7, 3, true, true}, Case{3, 3, 33, 33, 1, false, false},
                          Case{4, 1, 2, 40, 33, false, true}, Case{1, 3, 1, 16, 33, true, false},
                          Case{2, 2, 4, 0, 5, false, false}}) {
        SCOPED_TRACE(fmt::format("ba={} bb={} m={} k={} n={}", c.ba, c.bb, c.m, c.k, c.n));
        auto av = random_floats(c.ba * c.m * c.k, 30), bv = random_floats(c.bb * c.k * c.n, 31);
        auto a = upload_f32(
            ctx, av, c.a2 ? std::vector<size_t>{c.m, c.k} : std::vector<size_t>{c.ba, c.m, c.k});
        auto b = upload_f32(
            ctx, bv, c.b2 ? std::vector<size_t>{c.k, c.n} : std::vector<size_t>{c.bb, c.k, c.n});
        const size_t batch = std::max(c.ba, c.bb);
        // The output has rank 2 only when both operands do; one rank-3 operand is enough to
        // require the leading batch dimension.
        auto out = sentinel_f32(ctx, c.a2 && c.b2 ? std::vector<size_t>{c.m, c.n}
                                                  : std::vector<size_t>{batch, c.m, c.n});
        // A failing ASSERT_TRUE returns from the lambda alone, so the frame is still finished and
        // the comparison below still runs.
        auto got = run_frame_f32(
            ctx, [&](auto e) { ASSERT_TRUE(bmm.encode(e, a, b, out).ok()); }, out);
        EXPECT_EQ(first_difference(got, attn_bmm_reference(av, bv, c.ba, c.bb, c.m, c.k, c.n), 1e-5,
                                   1e-5),
                  -1);
    }
    // Strides b_stride_row = 1, b_stride_col = k read B stored [n, k] transposed.
    {
        const size_t m = 3, k = 5, n = 4;
        auto av = random_floats(m * k, 32), btv = random_floats(n * k, 33);
        // bv is the ordinary [k, n] form of the same matrix, needed only by the reference. Row 2,
        // column 3 sits at 3*5 + 2 = 17 in btv and goes to 2*4 + 3 = 11 in bv.
        std::vector<float> bv(k * n);
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < n; ++j) bv[i * n + j] = btv[j * k + i];
        auto a = upload_f32(ctx, av, {m, k});
        auto bt = upload_f32(ctx, btv, {n, k});
        auto out = sentinel_f32(ctx, {m, n});
        // With these strides B's element (i, j) is read at i*1 + j*k, which is exactly where btv
        // holds it, so no transposed copy has to be uploaded.
        GpuBmm::Info info{1, m, k, n, 0, 0, 1, k};
        auto got = run_frame_f32(
            ctx,
            [&](auto e) {
                // This entry point takes bare buffers, so the sizes and strides come from info
                // alone and must agree with what was uploaded.
                ASSERT_TRUE(bmm.encode_pass(e, a.buffer(), bt.buffer(), out.buffer(), info).ok());
            },
            out);
        EXPECT_EQ(first_difference(got, attn_bmm_reference(av, bv, 1, 1, m, k, n), 1e-5, 1e-5), -1);
    }
    // One row of A (the decode step) takes the untiled kernel: the same sums
    // in the same order as the tiled one, bit for bit, also split above the limit.
    {
        const size_t P = 3, K = 70, N = 130;
        auto av = random_floats(P * 2 * K, 34), bv = random_floats(P * K * N, 35);
        std::vector<float> first_rows;
        // Takes row 0 of each two-row matrix in av; for p = 1 that is elements 140 to 209. Both
        // runs then multiply identical rows by the same b.
        for (size_t p = 0; p < P; ++p)
            first_rows.insert(first_rows.end(), av.begin() + p * 2 * K, av.begin() + p * 2 * K + K);
        auto a1 = upload_f32(ctx, first_rows, {P, 1, K});
        auto a2 = upload_f32(ctx, av, {P, 2, K});
        auto b = upload_f32(ctx, bv, {P, K, N});
        auto o1 = sentinel_f32(ctx, {P, 1, N});
        auto o2 = sentinel_f32(ctx, {P, 2, N});
        auto tiled = run_frame_f32(
            ctx, [&](auto e) { ASSERT_TRUE(bmm.encode(e, a2, b, o2).ok()); }, o2);
        // Set only after the two-row run, so the lowered limit applies to the one-row run alone.
        WorkgroupLimitScope scope(2);
        auto row = run_frame_f32(
            ctx, [&](auto e) { ASSERT_TRUE(bmm.encode(e, a1, b, o1).ok()); }, o1);
        // Row 0 of product p starts at p*N in the one-row output but at p*2*N in the two-row one.
        // Equality is exact because both kernels must add in the same order.
        for (size_t p = 0; p < P; ++p)
            for (size_t n = 0; n < N; ++n)
                ASSERT_EQ(row[p * N + n], tiled[p * 2 * N + n]) << p << " " << n;
    }
    // A batch above the workgroup limit is an error value, nothing recorded.
    {
        // Three batches against a limit of 2 give a returned error rather than an exception, so
        // callers have to check the status as well.
        WorkgroupLimitScope scope(2);
        auto a = upload_f32(ctx, std::vector<float>(3 * 4, 1), {3, 2, 2});
        auto out = sentinel_f32(ctx, {3, 2, 2});
        auto frame = GpuFrameContext::begin(ctx);
        EXPECT_FALSE(bmm.encode(frame.resources().encoder, a, a, out).ok());
        EXPECT_TRUE(frame.finish().ok());
    }
    auto a = upload_f32(ctx, std::vector<float>(6, 1), {2, 3});
    auto b = upload_f32(ctx, std::vector<float>(12, 1), {3, 4});
    auto b2 = upload_f32(ctx, std::vector<float>(24, 1), {2, 3, 4});
    auto b3 = upload_f32(ctx, std::vector<float>(36, 1), {3, 3, 4});
    auto out = sentinel_f32(ctx, {1, 2, 4});
    auto out2 = sentinel_f32(ctx, {2, 2, 4});
    auto bad = upload_f32(ctx, std::vector<float>(8, 1), {2, 4});
    attn_expect_stop(
        ctx, [&](auto e) { (void)bmm.encode(e, a, b, out); },
        "Output shape [1, 2, 4] doesn't match expected [2, 4]");
    // The output shape is wrong here too, so the expected text also pins the order of the checks:
    // inner dimensions come before the output shape.
    attn_expect_stop(
        ctx, [&](auto e) { (void)bmm.encode(e, a, bad, out); },
        "Inner dimensions of A and B do not match");
    // Both the inner sizes (4 and 3) and the batches (2 and 3) disagree; the inner dimensions must
    // be reported first.
    attn_expect_stop(
        ctx, [&](auto e) { (void)bmm.encode(e, b2, b3, out2); }, "Inner dimensions");
    // The inner sizes now agree at 3, which leaves batches 2 and 3 as the mismatch; neither is 1,
    // so neither operand can be shared.
    auto a2 = upload_f32(ctx, std::vector<float>(12, 1), {2, 2, 3});
    attn_expect_stop(
        ctx, [&](auto e) { (void)bmm.encode(e, a2, b3, out2); },
        "Batch sizes of A and B do not match");
}

TEST(GpuLayoutKernels, ConcatenateOnEveryAxis) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto k = value_or_fail(GpuConcatenate::create(ctx));
    const std::vector<size_t> a_shape{2, 3, 4, 5};
    for (size_t axis = 0; axis < 4; ++axis) {
        SCOPED_TRACE(axis);
        // Only the axis 2 pass runs with the lowered limit; the other axes use the normal one.
        WorkgroupLimitScope scope(axis == 2 ? 1 : 0);
        std::vector<size_t> b_shape = a_shape;
        // b gets a different length on each axis, 1 to 4, so the output shapes are [3,3,4,5],
        // [2,5,4,5], [2,3,7,5] and [2,3,4,9].
        b_shape[axis] = axis + 1;
        std::vector<size_t> o_shape = a_shape;
        o_shape[axis] += b_shape[axis];
        auto n = [](const std::vector<size_t>& s) { return s[0] * s[1] * s[2] * s[3]; };
        auto av = random_floats(n(a_shape), 40), bv = random_floats(n(b_shape), 41);
        auto a = upload_f32(ctx, av, a_shape);
        auto b = upload_f32(ctx, bv, b_shape);
        auto out = sentinel_f32(ctx, o_shape);
        auto got = run_frame_f32(
            ctx, [&](auto e) { k.encode(e, a, b, out, axis); }, out);
        std::vector<float> ref;
        size_t idx[4];
        // Walking the output in row-major order lets push_back build the flat reference. A
        // coordinate past a's length on the joined axis is shifted into b: on axis 1, where a has
        // length 3, output index 4 reads b at index 1.
        for (idx[0] = 0; idx[0] < o_shape[0]; ++idx[0])
            for (idx[1] = 0; idx[1] < o_shape[1]; ++idx[1])
                for (idx[2] = 0; idx[2] < o_shape[2]; ++idx[2])
                    for (idx[3] = 0; idx[3] < o_shape[3]; ++idx[3]) {
                        size_t j[4] = {idx[0], idx[1], idx[2], idx[3]};
                        const bool from_a = j[axis] < a_shape[axis];
                        if (!from_a) j[axis] -= a_shape[axis];
                        const auto& s = from_a ? a_shape : b_shape;
                        const size_t flat = ((j[0] * s[1] + j[1]) * s[2] + j[2]) * s[3] + j[3];
                        ref.push_back(from_a ? av[flat] : bv[flat]);
                    }
        EXPECT_EQ(first_difference(got, ref, 0, 0), -1);
    }
    auto a = upload_f32(ctx, std::vector<float>(6, 1), {1, 1, 2, 3});
    auto a3 = upload_f32(ctx, std::vector<float>(6, 1), {1, 2, 3});
    auto out = sentinel_f32(ctx, {1, 1, 4, 3});
    attn_expect_stop(
        ctx, [&](auto e) { k.encode(e, a, a, out, 4); }, "Concat axis out of bounds for 4D tensor");
    attn_expect_stop(
        ctx, [&](auto e) { k.encode(e, a3, a, out, 0); }, "Concat kernel requires 4D tensors");
    // Joining on axis 3 would need [1, 1, 2, 6]; this output has the shape for axis 2.
    attn_expect_stop(
        ctx, [&](auto e) { k.encode(e, a, a, out, 3); }, "Concat output shape");
}

TEST(GpuLayoutKernels, LastTokenSliceHeadSplitMergeAndPermute) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto last = value_or_fail(GpuLastTokenSlice::create(ctx));
    auto lv = random_floats(2 * 5 * 10, 50);
    auto logits = upload_f32(ctx, lv, {2, 5, 10});
    auto lout = sentinel_f32(ctx, {2, 1, 10});
    auto lgot = run_frame_f32(
        ctx, [&](auto e) { last.encode(e, logits, lout); }, lout);
    std::vector<float> lref;
    // Position 4 is the last of 5, so the expected rows start at elements 40 and 90.
    for (size_t b = 0; b < 2; ++b)
        for (size_t v = 0; v < 10; ++v) lref.push_back(lv[(b * 5 + 4) * 10 + v]);
    EXPECT_EQ(first_difference(lgot, lref, 0, 0), -1);
    auto no_pos = value_or_fail(GpuTensor::zeros(ctx, {2, 0, 10}, DType::F32, "z"));
    attn_expect_stop(
        ctx, [&](auto e) { last.encode(e, no_pos, lout); }, "at least one position");
    attn_expect_stop(
        ctx, [&](auto e) { last.encode(e, lout.view({20}), lout); }, "Source must be 3D");

    auto reshape = value_or_fail(GpuReshape::create(ctx));
    auto unreshape = value_or_fail(GpuUnreshape::create(ctx));
    const size_t B = 2, S = 5, H = 3, D = 4;
    auto hv = random_floats(B * S * H * D, 51);
    auto hidden = upload_f32(ctx, hv, {B, S, H * D});
    auto heads = sentinel_f32(ctx, {B, H, S, D});
    auto heads_t = sentinel_f32(ctx, {B, H, D, S});
    auto merged = sentinel_f32(ctx, {B, S, H * D});
    // Stays in force to the end of the test, so the permute run below is also limited to one
    // workgroup per dimension.
    WorkgroupLimitScope scope(1);
    auto got = run_frame_f32(ctx,
                             [&](auto e) {
                                 reshape.encode(e, hidden, heads, false);
                                 reshape.encode(e, hidden, heads_t, true);
                                 // Reads heads, which the first encode of this same frame writes,
                                 // so it has to be recorded after it.
                                 unreshape.encode(e, heads, merged);
                             },
                             {&heads, &heads_t, &merged});
    for (size_t b = 0; b < B; ++b)
        for (size_t s = 0; s < S; ++s)
            for (size_t h = 0; h < H; ++h)
                for (size_t d = 0; d < D; ++d) {
                    // Example with b = 0, s = 1, h = 2, d = 3: element 23 of the input must appear
                    // at 47 in heads and at 56 in heads_t, whose last two axes are swapped.
                    const float x = hv[((b * S + s) * H + h) * D + d];
                    ASSERT_EQ(got[0][((b * H + h) * S + s) * D + d], x);
                    ASSERT_EQ(got[1][((b * H + h) * D + d) * S + s], x);
                }
    EXPECT_EQ(got[2], hv);
    // Three heads of width 3 make 9, not the hidden size of 12, so both the split and the merge
    // must refuse this shape.
    auto wrong = sentinel_f32(ctx, {B, H, S, D - 1});
    attn_expect_stop(
        ctx, [&](auto e) { reshape.encode(e, hidden, wrong, false); },
        "Hidden size must equal heads * head_dim");
    attn_expect_stop(
        ctx, [&](auto e) { unreshape.encode(e, wrong, hidden); },
        "Hidden size must equal heads * head_dim");

    // A permutation that is not its own inverse: output axis i is input axis axes[i].
    auto permute = value_or_fail(GpuPermute::create(ctx));
    const std::vector<size_t> in_shape{2, 3, 4, 5}, axes{1, 2, 3, 0};
    auto pv = random_floats(120, 52);
    auto pin = upload_f32(ctx, pv, in_shape);
    auto pout = sentinel_f32(ctx, {3, 4, 5, 2});
    auto pgot = run_frame_f32(
        ctx, [&](auto e) { permute.encode(e, pin, pout, axes); }, pout);
    // Input element (l, i, j, k) must land at (i, j, k, l). For l = 1, i = 0, j = 0, k = 2 that is
    // input element 62 and output element 5.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 4; ++j)
            for (size_t k = 0; k < 5; ++k)
                for (size_t l = 0; l < 2; ++l)
                    ASSERT_EQ(pgot[((i * 4 + j) * 5 + k) * 2 + l],
                              pv[((l * 3 + i) * 4 + j) * 5 + k]);
}

}  // namespace
}  // namespace vemrix
