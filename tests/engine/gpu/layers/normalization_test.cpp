// GPU LayerNorm and RMSNorm against plain references (rows not a multiple
// of the workgroup, single-value rows, row grids split above the limit),
// BF16 and F32 gamma, the pairing and rank checks, and building the weights
// from weight names.
#include "engine/gpu/layers/normalization.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/half.h"
#include "engine/gpu/gpu_test_util.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::random_floats;
using gpu_test::run_frame_f32;
using gpu_test::sentinel_f32;
using gpu_test::upload_f32;
using gpu_test::value_or_fail;
using gpu_test::WorkgroupLimitScope;

// Normalises each run of n values, treating the leading axes as one list of rows. With beta it is
// LayerNorm; without, the mean stays 0 and the same formula gives RMSNorm. For the row 1, 3 with
// gamma 1, beta 0 and a negligible eps, LayerNorm has mean 2 and variance 1 and gives -1, 1.
// RMSNorm divides by the root of (1 + 9) / 2 and gives about 0.447, 1.342.
std::vector<float> norm_test_reference(const std::vector<float>& x, size_t n,
                                       const std::vector<float>& g, const std::vector<float>* b,
                                       float eps) {
    std::vector<float> out(x.size());
    for (size_t r = 0; r < x.size() / n; ++r) {
        const float* row = x.data() + r * n;
        // Sums are kept in double so that the reference adds little rounding of its own on long
        // rows.
        double mean = 0, sq = 0;
        if (b) {
            for (size_t i = 0; i < n; ++i) mean += row[i];
            mean /= n;
        }
        for (size_t i = 0; i < n; ++i) sq += (row[i] - mean) * (row[i] - mean);
        // eps is added inside the root, which keeps the factor finite when a row has no spread.
        const double inv = 1.0 / std::sqrt(sq / n + eps);
        for (size_t i = 0; i < n; ++i)
            out[r * n + i] = float((row[i] - mean) * inv * g[i] + (b ? (*b)[i] : 0.0));
    }
    return out;
}

// Packs the values as 16-bit BF16. The raw tensor only borrows the bytes, so bits must stay alive
// until from_raw_bytes has returned.
GpuTensor norm_test_bf16(const std::shared_ptr<WgpuContext>& ctx, const std::vector<float>& v) {
    std::vector<uint16_t> bits(v.size());
    for (size_t i = 0; i < v.size(); ++i) bits[i] = f32_to_bf16_bits(v[i]);
    RawTensor raw = RawTensor::borrowed(
        "g", {v.size()}, DType::BF16,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bits.data()), bits.size() * 2),
        nullptr);
    return value_or_fail(GpuTensor::from_raw_bytes(ctx, raw, "bf16 gamma"));
}

TEST(GpuNormalization, LayerNormAndRmsNormMatchTheReference) {
    VEMRIX_GPU_CONTEXT(ctx);
    // eps is fixed when a pipeline is created, not passed to forward, so the reference has to use
    // this same value.
    const float eps = 1e-5f;
    auto ln = value_or_fail(GpuLayerNorm::create_pipeline(ctx, eps));
    auto rms = value_or_fail(GpuRMSNorm::create_pipeline(ctx, eps));
    struct Case {
        std::vector<size_t> shape;
        uint32_t limit;
    };
    // The shapes cover short rows, 300 rows, rows of one value and rows of 1000 values. The last
    // has 2 · 3 = 6 rows against a limit of 3, so its row grid has to be split.
    for (const Case& c : {Case{{2, 5}, 0}, Case{{300, 8}, 0}, Case{{3, 1}, 0}, Case{{2, 1000}, 0},
                          Case{{2, 3, 7}, 3}}) {
        SCOPED_TRACE(format_shape(c.shape));
        // Bound to the loop body, so the limit holds for this case and ends before the next one.
        WorkgroupLimitScope scope(c.limit);
        // Normalisation runs over the last axis; gamma and beta have one value for each of its
        // positions.
        const size_t n = c.shape.back();
        size_t total = 1;
        for (size_t d : c.shape) total *= d;
        auto xv = random_floats(total, 80, -3, 3);
        auto gv = random_floats(n, 81, 0.5f, 1.5f);
        std::vector<float> gb(n);  // BF16-exact gamma, so both forms agree
        for (size_t i = 0; i < n; ++i) gb[i] = bf16_bits_to_f32(f32_to_bf16_bits(gv[i]));
        auto bv = random_floats(n, 82);
        auto x = upload_f32(ctx, xv, c.shape);
        GpuNormalization layer(GpuLayerNorm(upload_f32(ctx, gv, {n}), upload_f32(ctx, bv, {n})));
        GpuNormalization rms_f32(GpuRMSNorm(upload_f32(ctx, gb, {n})));
        // Holds the same gamma values as rms_f32, differing only in how they are stored.
        GpuNormalization rms_bf16(GpuRMSNorm(norm_test_bf16(ctx, gb)));
        auto o1 = sentinel_f32(ctx, c.shape), o2 = sentinel_f32(ctx, c.shape),
             o3 = sentinel_f32(ctx, c.shape);
        // The three layers are recorded in one frame with an output each, and the results come
        // back in the order of the output list.
        auto got = run_frame_f32(ctx,
                                 [&](auto e) {
                                     GpuNormalization::forward(ln, e, layer, x, o1);
                                     GpuNormalization::forward(rms, e, rms_f32, x, o2);
                                     GpuNormalization::forward(rms, e, rms_bf16, x, o3);
                                 },
                                 {&o1, &o2, &o3});
        EXPECT_EQ(first_difference(got[0], norm_test_reference(xv, n, gv, &bv, eps), 2e-5, 2e-5),
                  -1);
        EXPECT_EQ(
            first_difference(got[1], norm_test_reference(xv, n, gb, nullptr, eps), 2e-5, 2e-5), -1);
        // The gamma values are exact in BF16, so both storage forms must give identical results,
        // not merely close ones.
        EXPECT_EQ(got[1], got[2]);
        // With n = 1 the mean is the value itself, so the deviation is 0 and gamma and the scale
        // factor drop out. eps keeps that factor finite; without it this would be 0 times
        // infinity.
        if (n == 1) {  // a single value normalises to beta
            for (size_t r = 0; r < total; ++r) EXPECT_NEAR(got[0][r], bv[0], 1e-6);
        }
    }
}

TEST(GpuNormalization, ChecksStopBeforeRecording) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto ln = value_or_fail(GpuLayerNorm::create_pipeline(ctx, 1e-5f));
    auto rms = value_or_fail(GpuRMSNorm::create_pipeline(ctx, 1e-5f));
    auto g = upload_f32(ctx, {1, 2, 3}, {3});
    GpuNormalization layer{GpuLayerNorm(g, g)};
    GpuNormalization r{GpuRMSNorm(g)};
    auto x = upload_f32(ctx, std::vector<float>(6, 1), {2, 3});
    auto out = sentinel_f32(ctx, {2, 3});
    // Its width matches gamma, so the missing row axis is the one thing wrong with it.
    auto flat = upload_f32(ctx, std::vector<float>(3, 1), {3});
    // Six bytes make three F16 values. The raw tensor borrows them.
    std::vector<uint8_t> f16(6, 0);
    auto g16 = value_or_fail(GpuTensor::from_raw_bytes(
        ctx, RawTensor::borrowed("g", {3}, DType::F16, f16, nullptr), "g16"));
    // Building a layer with an F16 gamma succeeds; the type is refused when forward is called.
    GpuNormalization r16{GpuRMSNorm(g16)};
    auto frame = GpuFrameContext::begin(ctx);
    auto e = frame.resources().encoder;
    // Expects an InvariantError with exactly this text. If f returns normally the failure is
    // recorded, and an exception of another type is not caught here.
    auto stops_with = [&](const std::function<void()>& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << text;
        } catch (const InvariantError& err) {
            EXPECT_EQ(std::string(err.what()), text);
        }
    };
    // A pipeline fits only its own kind of layer, so the pairing is tried both ways round.
    stops_with([&] { GpuNormalization::forward(ln, e, r, x, out); }, "Normalization type mismatch");
    stops_with([&] { GpuNormalization::forward(rms, e, layer, x, out); },
               "Normalization type mismatch");
    stops_with([&] { GpuNormalization::forward(ln, e, layer, flat, flat); },
               "Input tensor must have at least rank 2 for LayerNorm.");
    stops_with([&] { GpuNormalization::forward(rms, e, r, flat, flat); },
               "Input tensor must have at least rank 2 for RMSNorm.");
    stops_with([&] { GpuNormalization::forward(rms, e, r16, x, out); },
               "Unsupported gamma dtype: F16");
    // x has shape [2, 3], and gamma must have a single axis.
    stops_with([&] { GpuLayerNorm(x, g); }, "LayerNorm gamma must be 1D");
    stops_with(
        [&] {
            // Gamma has 3 values and beta 2. The layer is refused on construction, before a
            // pipeline is involved.
            GpuLayerNorm(g, upload_f32(ctx, {1, 2}, {2}));
        },
        "LayerNorm gamma and beta must have the same shape");
    // Finishing without error shows that the refused calls left the frame usable.
    EXPECT_TRUE(frame.finish().ok());
}

TEST(GpuNormalization, FromWeightsUploadsKernelReadableTypes) {
    VEMRIX_GPU_CONTEXT(ctx);
    testing::ScratchDir dir("gpu-norm");
    testing::SafetensorsWriter st;
    const std::vector<float> g{1, 2, 3, 4}, b{0.5f, 0.25f, 0, -1};
    // The n weights are stored as BF16 and the h weight as F16, to compare what each becomes on
    // upload.
    st.add_bf16("n.weight", {4}, g).add_bf16("n.bias", {4}, b).add_f16("h.weight", {4}, g);
    st.write(dir / "model.safetensors");
    auto w = value_or_fail(ModelWeights::open(dir.path()));
    auto layer = value_or_fail(GpuNormalization::from_weights(
        false, ctx, w, DType::Q4_K, "n.weight", std::string_view("n.bias")));
    ASSERT_FALSE(layer.is_rms_norm());
    // The Q4_K request is not followed for a LayerNorm gamma: the stored BF16 values are uploaded
    // as F32.
    EXPECT_EQ(std::get<GpuLayerNorm>(layer.variant()).gamma().dtype(), DType::F32);
    // An RMSNorm has no beta, so the bias name is not looked up, and the load succeeds although
    // the file has no such tensor. With no type requested, gamma stays BF16.
    auto rms = value_or_fail(GpuNormalization::from_weights(true, ctx, w, std::nullopt, "n.weight",
                                                            std::string_view("ignored")));
    EXPECT_EQ(std::get<GpuRMSNorm>(rms.variant()).gamma().dtype(), DType::BF16);
    auto rms16 = value_or_fail(
        GpuNormalization::from_weights(true, ctx, w, DType::F16, "h.weight", std::nullopt));
    // F16 is both stored and requested, yet gamma becomes F32, because forward refuses an F16
    // gamma.
    EXPECT_EQ(std::get<GpuRMSNorm>(rms16.variant()).gamma().dtype(), DType::F32);
    // LayerNorm needs a bias name, and leaving it out is a broken precondition that throws. A name
    // missing from the weights, as in the next check, is returned as an error.
    EXPECT_THROW(
        (void)GpuNormalization::from_weights(false, ctx, w, std::nullopt, "n.weight", std::nullopt),
        InvariantError);
    EXPECT_FALSE(
        GpuNormalization::from_weights(true, ctx, w, std::nullopt, "absent", std::nullopt).ok());
}

}  // namespace
}  // namespace vemrix
