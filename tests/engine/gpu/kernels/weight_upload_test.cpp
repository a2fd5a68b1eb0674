// GpuTensor::from_weights over GGUF and safetensors fixtures: every stored
// type reaches the GPU in a form a kernel reads unless another type is asked
// for, block layouts (a block request keeps a stored block type), F16 served
// exactly as F32, CPU conversions with their rounding, row ranges, and the
// error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/base/half.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/weights/model_weights.h"
#include "support/weight_writers.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

class GpuWeightUpload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::ScratchDir("gpu-upload");
        f32_ = testing::random_floats(4 * 8, 1);
        f32_[0] = 1.00390625f;  // halfway: rounds to 1.0 (even kept)
        f32_[1] = 1.01171875f;  // halfway: rounds up to 1.015625 (even)
        f32_[2] = std::nanf("");
        wide_ = testing::random_floats(2 * 256, 2, -2, 2);
        testing::GgufWriter g;
        g.add_f32("t.f32", {4, 8}, f32_)
            .add_f16("t.f16", {4, 8}, f32_)
            .add_f32("t.rank4", {2, 2, 2, 2}, std::span<const float>(f32_.data(), 16))
            .add_f32("t.f32w", {2, 256}, wide_)
            .add_q8_0("t.q8", 2, 256, wide_)
            .add_q4_k("t.q4k", 2, 256, wide_)
            .add_q6_k("t.q6k", 2, 256, wide_);
        g.write(*dir_ / "m.gguf");
        gguf_ = new ModelWeights(ModelWeights::open(*dir_ / "m.gguf").value());
        std::filesystem::create_directories(*dir_ / "st");
        testing::SafetensorsWriter st;
        st.add_bf16("w", {6, 4}, std::span<const float>(f32_.data() + 3, 24))
            .add_f32("v", {4, 8}, std::span<const float>(f32_.data(), 32));
        st.write(*dir_ / "st" / "model.safetensors");
        st_ = new ModelWeights(ModelWeights::open(*dir_ / "st").value());
    }
    static void TearDownTestSuite() {
        delete gguf_;
        delete st_;
        delete dir_;
    }

    static std::vector<uint8_t> bytes_of(const GpuTensor& t) {
        return value_or_fail(t.read_bytes());
    }
    static std::vector<uint8_t> stored_bytes(const ModelWeights& w, const char* name) {
        auto raw = value_or_fail(w.loader().get_raw(name));
        return {raw.bytes.begin(), raw.bytes.end()};
    }
    static std::vector<float> dequantized(const char* name) {
        auto t = value_or_fail(gguf_->get_raw(name));
        auto a = value_or_fail(std::move(t).to_array2()).as_standard_layout();
        return {a.data(), a.data() + a.size()};
    }
    static std::vector<float> as_f32(const std::vector<uint8_t>& b, size_t n) {
        std::vector<float> v(n);
        std::memcpy(v.data(), b.data(), n * 4);
        return v;
    }
    static std::vector<float> as_bf16(const std::vector<uint8_t>& b, size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            uint16_t bits;
            std::memcpy(&bits, b.data() + 2 * i, 2);
            v[i] = bf16_bits_to_f32(bits);
        }
        return v;
    }

    static inline testing::ScratchDir* dir_ = nullptr;
    static inline ModelWeights* gguf_ = nullptr;
    static inline ModelWeights* st_ = nullptr;
    static inline std::vector<float> f32_, wide_;
};

TEST_F(GpuWeightUpload, StoredTypesReachTheGpuInAKernelReadableForm) {
    VEMRIX_GPU_CONTEXT(ctx);
    // Q4_K: the stored blocks unchanged.
    auto q4 = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.q4k", std::nullopt, "q4"));
    EXPECT_EQ(q4.dtype(), DType::Q4_K);
    EXPECT_EQ(q4.shape(), (std::vector<size_t>{2, 256}));
    EXPECT_EQ(bytes_of(q4), stored_bytes(*gguf_, "t.q4k"));
    // Q6_K: each 210-byte block followed by two zero bytes.
    auto q6 = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.q6k", DType::Q6_K, "q6"));
    EXPECT_EQ(q6.dtype(), DType::Q6_K);
    auto q6b = bytes_of(q6);
    auto q6s = stored_bytes(*gguf_, "t.q6k");
    ASSERT_EQ(q6b.size(), 2u * 212);
    for (size_t blk = 0; blk < 2; ++blk) {
        EXPECT_EQ(std::memcmp(q6b.data() + blk * 212, q6s.data() + blk * 210, 210), 0);
        EXPECT_EQ(q6b[blk * 212 + 210], 0);
        EXPECT_EQ(q6b[blk * 212 + 211], 0);
    }
    // Q8_0: the stored blocks, asked for or not (the projection reads them).
    for (std::optional<DType> req : {std::optional<DType>(), std::optional<DType>(DType::Q8_0)}) {
        auto q8 = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.q8", req, "q8"));
        EXPECT_EQ(q8.dtype(), DType::Q8_0);
        EXPECT_EQ(q8.shape(), (std::vector<size_t>{2, 256}));
        EXPECT_EQ(bytes_of(q8), stored_bytes(*gguf_, "t.q8"));
    }
    // A request for another block type keeps a stored block type a kernel
    // reads (no requantization, no expansion to 16 bits).
    const std::tuple<const char*, DType, DType> keep[] = {{"t.q6k", DType::Q8_0, DType::Q6_K},
                                                          {"t.q4k", DType::Q8_0, DType::Q4_K},
                                                          {"t.q4k", DType::Q6_K, DType::Q4_K},
                                                          {"t.q8", DType::Q4_K, DType::Q8_0}};
    for (const auto& [name, req, want] : keep) {
        auto t = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, name, req, "k"));
        EXPECT_EQ(t.dtype(), want) << name << " asked as " << fmt::format("{}", req);
    }
    EXPECT_EQ(
        bytes_of(value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.q6k", DType::Q8_0, "q6"))),
        q6b);
    // Q8_0 asked for an F32 weight: quantized on the CPU as the CPU layers do.
    auto q8f = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.f32w", DType::Q8_0, "q8f"));
    EXPECT_EQ(q8f.dtype(), DType::Q8_0);
    auto wide = value_or_fail(gguf_->get_array2("t.f32w"));
    auto blocks = value_or_fail(quantize_matrix_q8_0(wide));
    const auto* bp = reinterpret_cast<const uint8_t*>(blocks.data());
    EXPECT_EQ(bytes_of(q8f), std::vector<uint8_t>(bp, bp + blocks.size() * sizeof(BlockQ8_0)));
    // Q4_K asked for as F32: dequantized on the CPU.
    auto q4f = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.q4k", DType::F32, "q4f"));
    EXPECT_EQ(as_f32(bytes_of(q4f), 512), dequantized("t.q4k"));
    // F16 has no GPU kernel: widened to F32 (exactly), asked for or not.
    for (std::optional<DType> req : {std::optional<DType>(), std::optional<DType>(DType::F16)}) {
        auto f16 = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.f16", req, "f16"));
        EXPECT_EQ(f16.dtype(), DType::F32);
        auto f16v = as_f32(bytes_of(f16), 32);
        for (size_t i = 3; i < 32; ++i)
            EXPECT_EQ(f16v[i], f16_bits_to_f32(f32_to_f16_bits(f32_[i]))) << i;
    }
    // F16 asked for an F32 weight: its own values, not rounded to 11 bits.
    auto f32k = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.f32", DType::F16, "f32k"));
    EXPECT_EQ(f32k.dtype(), DType::F32);
    EXPECT_EQ(bytes_of(f32k), stored_bytes(*gguf_, "t.f32"));
    // F32 as stored; F32 asked for as BF16 rounds to nearest even, a NaN stays a NaN.
    auto f32 = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.f32", std::nullopt, "f32"));
    EXPECT_EQ(f32.dtype(), DType::F32);
    EXPECT_EQ(bytes_of(f32), stored_bytes(*gguf_, "t.f32"));
    auto bf = value_or_fail(GpuTensor::from_weights(ctx, *gguf_, "t.f32", DType::BF16, "bf"));
    auto bfv = as_bf16(bytes_of(bf), 32);
    EXPECT_EQ(bfv[0], 1.0f);
    EXPECT_EQ(bfv[1], 1.015625f);
    EXPECT_TRUE(std::isnan(bfv[2]));
}

TEST_F(GpuWeightUpload, ErrorsNameTheProblem) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto expect_error = [&](const ModelWeights& w, const char* name, std::optional<DType> req,
                            const std::string& text) {
        auto r = GpuTensor::from_weights(ctx, w, name, req, "x");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
    };
    expect_error(*gguf_, "t.f32", DType::Q4_K,
                 "unsupported target dtype Q4_K for CPU->GPU conversion");
    expect_error(*gguf_, "t.rank4", DType::BF16, "unsupported tensor rank 4 for GPU conversion");
    expect_error(*gguf_, "t.q4k[0:1]", std::nullopt,
                 "cannot take a row range of 't.q4k': Q4_K is not a plain 2D array");
    expect_error(*gguf_, "t.f16[0:2]", std::nullopt,
                 "cannot take a row range of 't.f16': F16 is not a plain 2D array");
    expect_error(*gguf_, "t.f32", DType::Q6_K,
                 "unsupported target dtype Q6_K for CPU->GPU conversion");
    expect_error(*st_, "w[0:7]", std::nullopt, "row range 0..7 does not fit 'w' with 6 rows");
    expect_error(*st_, "w[5:5]", std::nullopt, "w[5:5]");  // not a range: looked up whole
    expect_error(*st_, "missing", std::nullopt, "missing");
}

TEST_F(GpuWeightUpload, RowRangesTakeRowsOfAPlainMatrix) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto w = value_or_fail(GpuTensor::from_weights(ctx, *st_, "w[2:6]", std::nullopt, "w"));
    EXPECT_EQ(w.dtype(), DType::BF16);
    EXPECT_EQ(w.shape(), (std::vector<size_t>{4, 4}));
    auto got = as_bf16(bytes_of(w), 16);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(got[i], bf16_bits_to_f32(f32_to_bf16_bits(f32_[3 + 8 + i]))) << i;
    // F32 rows stay F32 whatever is asked for.
    auto v = value_or_fail(GpuTensor::from_weights(ctx, *st_, "v[1:3]", DType::BF16, "v"));
    EXPECT_EQ(v.dtype(), DType::F32);
    auto vv = as_f32(bytes_of(v), 16);
    for (size_t i = 3; i < 16; ++i) EXPECT_EQ(vv[i], f32_[8 + i]) << i;
}

TEST_F(GpuWeightUpload, GgufQueryRowsComeInCheckpointOrder) {
    VEMRIX_GPU_CONTEXT(ctx);
    testing::ScratchDir dir("gpu-upload-qk");
    const auto q = testing::random_floats(8 * 8, 5);
    testing::GgufWriter g;
    g.llama_geometry("llama", 8, 2, 2).add_f32("blk.0.attn_q.weight", {8, 8}, q);
    g.write(dir / "m.gguf");
    auto w = value_or_fail(ModelWeights::open(dir / "m.gguf"));
    const char* name = "model.layers.0.self_attn.q_proj.weight";
    auto t = value_or_fail(GpuTensor::from_weights(ctx, w, name, std::nullopt, "q"));
    auto expected = value_or_fail(w.get_array2(name)).as_standard_layout();
    auto got = as_f32(bytes_of(t), 64);
    EXPECT_EQ(got, std::vector<float>(expected.data(), expected.data() + 64));
    EXPECT_NE(got, q);  // the file's interleaved order is not what the kernels get
}

}  // namespace
}  // namespace vemrix
