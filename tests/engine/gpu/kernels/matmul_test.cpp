// The tiled f32 and BF16 products and the BF16 matrix-vector kernel against a
// plain reference, with sizes that are not a multiple of the 32-wide tile.
#include "engine/gpu/kernels/matmul/matmul.h"

#include <gtest/gtest.h>

#include "engine/base/half.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/gpu/kernels/quant_fixtures.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Shared path for the three kernels: rec records one product into the frame's encoder, then the
// output is staged, the frame finished and the values read. Because rec is called before this
// returns, the callers' lambdas can capture their tensors by reference.
std::vector<float> run(const std::shared_ptr<WgpuContext>& ctx,
                       const std::function<Status(wgpu::CommandEncoder)>& rec,
                       const GpuTensor& out) {
    auto frame = GpuFrameContext::begin(ctx);
    Status st = rec(frame.resources().encoder);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().to_string());
    auto staged = frame.stage_readback(out);
    EXPECT_TRUE(frame.finish().ok());
    return value_or_fail(staged.to_vector_f32());
}

TEST(GpuMatMul, TiledF32MatchesReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto mm = value_or_fail(GpuMatMul::create(ctx));
    struct Case {
        size_t m, k, n;
    };
    // Covers sizes below, at and just past 32. The last case has K = 0: the sum over nothing is 0,
    // so the whole 3 x 4 output must be written as zeros.
    for (Case c :
         {Case{1, 33, 33}, Case{32, 32, 32}, Case{33, 70, 5}, Case{45, 31, 64}, Case{3, 0, 4}}) {
        SCOPED_TRACE(fmt::format("m={} k={} n={}", c.m, c.k, c.n));
        // Seeds come from the shape, so a failing case repeats with the same data. A case with m =
        // n + 1 would give both matrices the same seed; the table has none.
        auto av = gpu_test::random_floats(c.m * c.k, 1 + c.m);
        auto bv = gpu_test::random_floats(c.k * c.n, 2 + c.n);
        auto a = value_or_fail(GpuTensor::from_slice(ctx, av, {c.m, c.k}, "a"));
        auto b = value_or_fail(GpuTensor::from_slice(ctx, bv, {c.k, c.n}, "b"));
        // Filled with 7 so that an element the kernel skips, or adds to instead of overwriting,
        // shows up as a mismatch. With K = 0 this is what tells written zeros from untouched
        // memory.
        auto out = value_or_fail(
            GpuTensor::from_slice(ctx, std::vector<float>(c.m * c.n, 7.0f), {c.m, c.n}, "c"));
        auto got = run(
            ctx, [&](wgpu::CommandEncoder e) { return mm.encode_f32(e, a, b, out); }, out);
        // Reference as x·Wᵀ with W = Bᵀ.
        std::vector<float> wt(c.n * c.k);
        // Element (i, j) of B moves from i * n + j to j * k + i. With k = 70 and n = 5, B(2, 3)
        // goes from index 13 to 212.
        for (size_t i = 0; i < c.k; ++i)
            for (size_t j = 0; j < c.n; ++j) wt[j * c.k + i] = bv[i * c.n + j];
        auto ref = gpu_test::reference_linear(av, wt, c.m, c.k, c.n);
        EXPECT_EQ(gpu_test::first_mismatch(got, ref, 1e-5, 1e-6), -1);
    }
}

TEST(GpuMatMul, TiledBf16AndGemvMatchReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto mm = value_or_fail(GpuMatMul::create(ctx));
    struct Case {
        size_t m, k, n;
    };
    // K = 33 is the odd width, where every other row starts in the middle of a 32-bit word.
    for (Case c : {Case{1, 34, 40}, Case{5, 33, 37}, Case{40, 64, 31}}) {
        SCOPED_TRACE(fmt::format("m={} k={} n={}", c.m, c.k, c.n));
        auto av = gpu_test::random_floats(c.m * c.k, 10 + c.k);
        auto wv = gpu_test::random_floats(c.n * c.k, 20 + c.n);
        std::vector<uint16_t> bits(wv.size());
        for (size_t i = 0; i < wv.size(); ++i) {
            // wv is overwritten with the rounded values, so the reference multiplies what the
            // buffer really holds.
            bits[i] = f32_to_bf16_bits(wv[i]);
            wv[i] = bf16_bits_to_f32(bits[i]);
        }
        // An odd k packs rows across word boundaries; upload the raw pairs.
        std::vector<uint8_t> bytes(round_up4(bits.size() * 2), 0);
        // Copies only the real values; the rounded-up tail stays zero. For 37 x 33 that is 1221
        // values in 2442 bytes, inside a 2444-byte buffer.
        std::memcpy(bytes.data(), bits.data(), bits.size() * 2);
        auto buf = value_or_fail(
            ctx->create_buffer("w", bytes.size(), kTensorUsage, bytes.data(), bytes.size()));
        auto w = GpuTensor::from_buffer(buf, {c.n, c.k}, DType::BF16, ctx);
        auto a = value_or_fail(GpuTensor::from_slice(ctx, av, {c.m, c.k}, "a"));
        auto out = value_or_fail(GpuTensor::zeros(ctx, {c.m, c.n}, DType::F32, "c"));
        auto got = run(
            ctx, [&](wgpu::CommandEncoder e) { return mm.encode_bf16(e, a, w, out); }, out);
        auto ref = gpu_test::reference_linear(av, wv, c.m, c.k, c.n);
        EXPECT_EQ(gpu_test::first_mismatch(got, ref, 1e-5, 1e-6), -1);
        // The vector kernel is run only for even K, where each row starts on a word boundary: 34
        // values take 68 bytes, but 33 take 66.
        if (c.k % 2 == 0) {
            // The first row of A serves as a 1-D input, and the same weight buffer is used again.
            auto a1 = value_or_fail(
                GpuTensor::from_slice(ctx, std::span<const float>(av.data(), c.k), {c.k}, "a1"));
            auto out1 = value_or_fail(GpuTensor::zeros(ctx, {c.n}, DType::F32, "c1"));
            auto got1 = run(
                ctx, [&](wgpu::CommandEncoder e) { return mm.encode_gemv_bf16(e, a1, w, out1); },
                out1);
            auto ref1 = gpu_test::reference_linear(std::vector<float>(av.begin(), av.begin() + c.k),
                                                   wv, 1, c.k, c.n);
            EXPECT_EQ(gpu_test::first_mismatch(got1, ref1, 1e-5, 1e-6), -1);
        }
    }
}

TEST(GpuMatMul, ShapeMismatchStops) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto mm = value_or_fail(GpuMatMul::create(ctx));
    // The inner sizes disagree, 3 columns against 4 rows, while the 2 x 5 output is right for the
    // outer ones, so only that check can stop it.
    auto a = value_or_fail(GpuTensor::zeros(ctx, {2, 3}, DType::F32, "a"));
    auto b = value_or_fail(GpuTensor::zeros(ctx, {4, 5}, DType::F32, "b"));
    auto c = value_or_fail(GpuTensor::zeros(ctx, {2, 5}, DType::F32, "c"));
    auto frame = GpuFrameContext::begin(ctx);
    EXPECT_THROW((void)mm.encode_f32(frame.resources().encoder, a, b, c), InvariantError);
    // The frame must still finish cleanly after the refused call.
    EXPECT_TRUE(frame.finish().ok());
}

}  // namespace
}  // namespace vemrix
