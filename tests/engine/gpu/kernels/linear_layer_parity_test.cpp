// The GPU linear projection equals the CPU LinearLayer (no bias) for F32,
// BF16, Q4_K and Q6_K weights over a table of decode and prefill shapes,
// including sizes that are not a multiple of any tile.
//
// Stated tolerances, as a fraction of sum_k |x_k · w_k| per output:
// F32 and BF16 2e-6·sqrt(K) (both sides sum f32 products in different
// orders); Q4_K and Q6_K 1e-2, because the CPU layer quantizes the
// activations to 8 bits per block before its block dot products while the
// GPU multiplies them in f32 (the GPU side itself is checked against an
// exact reference in linear_test.cpp).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/linear.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/gpu/kernels/matmul/matmul.h"
#include "engine/gpu/kernels/quant_fixtures.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Builds an n by k weight without bias, fully determined by the seed. The quantized kinds need k
// to be a multiple of QK_K, so that each row is made of whole blocks. Any dtype without a case of
// its own ends up as Q6_K.
LinearLayer make_layer(DType dtype, size_t n, size_t k, uint32_t seed) {
    switch (dtype) {
        case DType::F32:
            return LinearLayer::new_f32(
                ArrayF32::from_vector({n, k}, gpu_test::random_floats(n * k, seed)), std::nullopt);
        case DType::BF16: {
            // The values are drawn as f32 and then rounded, so the layer's real weights differ
            // slightly from v. Use layer_values to get what the layer holds.
            auto v = gpu_test::random_floats(n * k, seed);
            std::vector<bf16> b(v.size());
            for (size_t i = 0; i < v.size(); ++i) b[i] = bf16_from_f32(v[i]);
            return LinearLayer::new_bf16(Array<bf16>::from_vector({n, k}, b), std::nullopt);
        }
        case DType::Q4_K: {
            // The block count follows from the whole matrix: n = 70 and k = 512 give two blocks a
            // row, 140 in all.
            auto blocks = gpu_test::random_q4k(n * k / QK_K, seed);
            QuantizedMatrix<BlockQ4_K> m;
            m.blocks.assign(blocks.begin(), blocks.end());
            m.rows = n;
            m.cols = k;
            return LinearLayer::new_q4_k(std::move(m), std::nullopt);
        }
        default: {
            auto blocks = gpu_test::random_q6k(n * k / QK_K, seed);
            QuantizedMatrix<BlockQ6_K> m;
            m.blocks.assign(blocks.begin(), blocks.end());
            m.rows = n;
            m.cols = k;
            return LinearLayer::new_q6_k(std::move(m), std::nullopt);
        }
    }
}

// Dequantized / widened weight values of the layer, [n, k].
std::vector<float> layer_values(const LinearLayer& layer) {
    // Handles the four kinds that make_layer builds. The default branch reads Q6_K weights, so a
    // layer of another kind must not be passed in.
    switch (layer.kind()) {
        case LinearWeights::Kind::F32:
            return layer.f32_weights().to_vector();
        case LinearWeights::Kind::BF16: {
            // Widening bf16 to f32 is exact, so these are precisely the weights the layer stores.
            auto v = (*layer.weights.bf16_weights())->to_owned().to_vector();
            std::vector<float> out(v.size());
            for (size_t i = 0; i < v.size(); ++i) out[i] = to_f32(v[i]);
            return out;
        }
        case LinearWeights::Kind::Q4_K: {
            const auto& m = **layer.weights.q4_k();
            return gpu_test::dequantize_rows(
                std::vector<BlockQ4_K>(m.blocks.begin(), m.blocks.end()));
        }
        default: {
            const auto& m = **layer.weights.q6_k();
            return gpu_test::dequantize_rows(
                std::vector<BlockQ6_K>(m.blocks.begin(), m.blocks.end()));
        }
    }
}

// One layer feeds both sides: the CPU multiplies with it directly, and its weights are uploaded
// for the GPU projection. The two outputs are then compared element by element.
TEST(GpuLinearLayerParity, GpuProjectionEqualsCpuLinearLayer) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto lin = value_or_fail(GpuLinear::create(ctx));
    struct Case {
        DType dtype;
        size_t m, k, n;
    };
    // M = 1 stands for decoding one position and larger M for prefill. The quantized cases keep K
    // at 256 or 512 because their rows need whole blocks, so there only M and N take uneven sizes.
    const Case cases[] = {
        {DType::F32, 1, 96, 70},   {DType::F32, 7, 45, 33},   {DType::F32, 33, 64, 65},
        {DType::BF16, 1, 96, 70},  {DType::BF16, 1, 64, 200}, {DType::BF16, 9, 46, 35},
        {DType::Q4_K, 1, 512, 70}, {DType::Q4_K, 6, 256, 33}, {DType::Q6_K, 1, 512, 70},
        {DType::Q6_K, 6, 256, 33},
    };
    uint32_t seed = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        // The seed advances for the weights and again for the input, so no two draws share a seed
        // while each run repeats the same data.
        LinearLayer layer = make_layer(c.dtype, c.n, c.k, seed++);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        ArrayF32 x = ArrayF32::from_vector({c.m, c.k}, xv);
        ArrayF32 cpu = layer.matmul(x);

        auto w = value_or_fail(upload_linear_layer_weight(
            ctx, layer.weights, layer.f32_strategy, "layer"));
        auto xg = value_or_fail(GpuTensor::from_array_2d_f32(ctx, x));
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({c.m, c.n});
        ASSERT_TRUE(lin.encode(res.encoder, xg, w, y).ok());
        // The readback has to be staged before the frame is finished, as it is part of the
        // recorded work; its values can be read only after finish has submitted that work.
        auto staged = frame.stage_readback(y);
        ASSERT_TRUE(frame.finish().ok());
        auto gpu = value_or_fail(staged.to_vector_f32());

        // Only the magnitudes of this reference are used, to scale the allowed error. With terms
        // that cancel, an output can be close to zero while its rounding error still follows the
        // size of the terms.
        auto ref = gpu_test::reference_linear(xv, layer_values(layer), c.m, c.k, c.n);
        const bool quant = c.dtype == DType::Q4_K || c.dtype == DType::Q6_K;
        // For K = 96 the unquantized factor is 2e-6 * 9.8 + 1e-6, about 2.06e-5. The trailing 1e-6
        // belongs to that branch only; the quantized factor is exactly 1e-2.
        const double rel = quant ? 1e-2 : 2e-6 * std::sqrt(static_cast<double>(c.k)) + 1e-6;
        auto cpu_v = cpu.to_vector();
        // Checked first because the loop below indexes the CPU values by the GPU's length.
        ASSERT_EQ(cpu_v.size(), gpu.size());
        for (size_t i = 0; i < gpu.size(); ++i) {
            // The absolute 1e-6 keeps the bound above zero when the magnitude of an output is zero
            // or tiny.
            const double bound = rel * ref.magnitude[i] + 1e-6;
            ASSERT_LE(std::abs(static_cast<double>(gpu[i]) - cpu_v[i]), bound)
                << "output " << i << ": gpu " << gpu[i] << " cpu " << cpu_v[i];
        }
    }
}

// The tiled products equal the CPU LinearLayer too: F32 as A·B with B the
// transposed weight, BF16 as A·Bᵀ against the packed weight.
TEST(GpuLinearLayerParity, TiledMatmulEqualsCpuLinearLayer) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto mm = value_or_fail(GpuMatMul::create(ctx));
    struct Case {
        DType dtype;
        size_t m, k, n;
    };
    // Only F32 and BF16 appear, since the loop below has an encode call for just these two, and
    // one tight tolerance serves both.
    const Case cases[] = {{DType::F32, 1, 40, 33},
                          {DType::F32, 35, 64, 31},
                          {DType::BF16, 3, 70, 33},
                          {DType::BF16, 33, 32, 65}};
    uint32_t seed = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} M={} K={} N={}", c.dtype, c.m, c.k, c.n));
        LinearLayer layer = make_layer(c.dtype, c.n, c.k, seed++);
        auto xv = gpu_test::random_floats(c.m * c.k, seed++);
        ArrayF32 x = ArrayF32::from_vector({c.m, c.k}, xv);
        auto cpu = layer.matmul(x).to_vector();
        auto values = layer_values(layer);
        auto xg = value_or_fail(GpuTensor::from_array_2d_f32(ctx, x));
        GpuTensor w;
        if (c.dtype == DType::F32) {
            // The layer keeps its weight as [n, k], but A·B needs the inner dimension k first, so
            // the values are transposed to [k, n] and copied into an array of their own for the
            // upload.
            ArrayF32 wt = ArrayF32::from_vector({c.n, c.k}, values).t().to_owned();
            w = value_or_fail(GpuTensor::from_array_2d_f32(ctx, wt));
        } else {
            // The BF16 product takes the weight untransposed, so the layer's own weight is
            // uploaded as it is.
            w = value_or_fail(upload_linear_layer_weight(
            ctx, layer.weights, layer.f32_strategy, "w"));
        }
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({c.m, c.n});
        Status st = c.dtype == DType::F32 ? mm.encode_f32(res.encoder, xg, w, y)
                                          : mm.encode_bf16(res.encoder, xg, w, y);
        ASSERT_TRUE(st.ok());
        auto staged = frame.stage_readback(y);
        ASSERT_TRUE(frame.finish().ok());
        auto gpu = value_or_fail(staged.to_vector_f32());
        auto ref = gpu_test::reference_linear(xv, values, c.m, c.k, c.n);
        // For K = 64 this gives 2e-6 * 8 + 1e-6 = 1.7e-5 of the output's magnitude.
        const double rel = 2e-6 * std::sqrt(static_cast<double>(c.k)) + 1e-6;
        for (size_t i = 0; i < gpu.size(); ++i)
            ASSERT_LE(std::abs(static_cast<double>(gpu[i]) - cpu[i]), rel * ref.magnitude[i] + 1e-6)
                << "output " << i << ": gpu " << gpu[i] << " cpu " << cpu[i];
    }
}

// Checks the uploaded bytes themselves, which a comparison of products within a tolerance could
// not do, and for Q8_0 also the products.
TEST(GpuLinearLayerParity, F16LayersWidenAndQ8_0LayersKeepTheirBlocks) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto v = gpu_test::random_floats(4 * 64, 3);
    std::vector<f16> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = f16_from_f32(v[i]);
    LinearLayer f16_layer = LinearLayer::new_f16(Array<f16>::from_vector({4, 64}, h), std::nullopt);
    auto w16 = value_or_fail(upload_linear_layer_weight(
            ctx, f16_layer.weights, f16_layer.f32_strategy, "f16"));
    // The upload changes the dtype, so each weight takes four bytes in the buffer read back below.
    EXPECT_EQ(w16.dtype(), DType::F32);
    auto b16 = value_or_fail(w16.read_bytes());
    // The expected value is the f16 weight widened, not the original v, which was rounded on the
    // way in. Every f16 value fits in f32, so equality is exact.
    for (size_t i = 0; i < v.size(); ++i) {
        float x;
        // The readback is a plain byte buffer, so copying the four bytes out avoids reading it
        // through a float pointer.
        std::memcpy(&x, b16.data() + 4 * i, 4);
        ASSERT_EQ(x, to_f32(h[i])) << i;
    }
    // Q8_0: the 34-byte blocks (a scale and 32 quants) as stored, in row
    // order whatever order the CPU layer keeps them in, read by the Q8_0
    // projection to the products of the dequantized weights.
    for (size_t rows : {size_t{4}, size_t{40}}) {
        SCOPED_TRACE(rows);
        QuantizedMatrix<BlockQ8_0> m;
        m.rows = rows;
        m.cols = 64;
        // Two blocks a row, since 64 columns are 2 * 32 values.
        m.blocks.resize(rows * 2);
        for (size_t b = 0; b < m.blocks.size(); ++b) {
            // Scales cycle from 0.01 to 0.07, so neighbouring blocks differ and a swapped pair
            // changes both the bytes and the products.
            m.blocks[b].d = f16_from_f32(0.01f * static_cast<float>(b % 7 + 1));
            // The values stay within -32 to 31 and start one step later in each block: block 0
            // begins at -32, block 1 at -31.
            for (size_t i = 0; i < 32; ++i)
                m.blocks[b].qs[i] = static_cast<int8_t>(static_cast<int>((i * 7 + b) % 64) - 32);
        }
        const auto* raw = reinterpret_cast<const uint8_t*>(m.blocks.data());
        // The bytes are copied out before the layer is built, so they record the blocks in row
        // order independently of how the layer arranges them.
        const std::vector<uint8_t> stored(raw, raw + m.blocks.size() * sizeof(BlockQ8_0));
        LinearLayer q8_layer = LinearLayer::new_q8_0(m, std::nullopt);
        auto w8 = value_or_fail(upload_linear_layer_weight(
            ctx, q8_layer.weights, q8_layer.f32_strategy, "q8"));
        EXPECT_EQ(w8.dtype(), DType::Q8_0);
        EXPECT_EQ(w8.shape(), (std::vector<size_t>{rows, 64}));
        EXPECT_EQ(value_or_fail(w8.read_bytes()), stored);
        auto xv = gpu_test::random_floats(3 * 64, 9);
        const std::vector<BlockQ8_0> blocks(m.blocks.begin(), m.blocks.end());
        // The reference is computed from the original blocks, not from the layer, so a wrong block
        // order cannot cancel out on both sides.
        const auto ref =
            gpu_test::reference_linear(xv, gpu_test::dequantize_rows(blocks), 3, 64, rows);
        auto lin = value_or_fail(GpuLinear::create(ctx));
        auto x = value_or_fail(GpuTensor::from_slice(ctx, xv, {3, 64}, "x"));
        auto frame = GpuFrameContext::begin(ctx);
        auto res = frame.resources();
        GpuTensor y = res.pool.get({3, rows});
        ASSERT_TRUE(lin.encode(res.encoder, x, w8, y).ok());
        auto staged = frame.stage_readback(y);
        ASSERT_TRUE(frame.finish().ok());
        auto gpu = value_or_fail(staged.to_vector_f32());
        // The comparison is with the f32 reference and not with the CPU layer, whose 8-bit
        // activations would need a much wider bound than 2e-5.
        EXPECT_EQ(gpu_test::first_mismatch(gpu, ref, 2e-5, 1e-6), -1);
    }
}

}  // namespace
}  // namespace vemrix
