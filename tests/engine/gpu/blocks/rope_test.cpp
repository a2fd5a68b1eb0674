// GpuRoPE: tables equal to the CPU RoPE's bit for bit, rotations equal to the
// CPU rotation at any position offset, positions past the tables refused
// before recording, and the device loader's choices.
#include "engine/gpu/blocks/rope.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::first_difference;
using gpu_test::random_floats;
using gpu_test::run_frame_f32;
using gpu_test::sentinel_f32;
using gpu_test::upload_f32;
using gpu_test::value_or_fail;
using gpu_test::WorkgroupLimitScope;

// Downloads a table as floats so that it can be compared with its CPU twin. The tests get both
// versions as a pair from load_rope_for_device, CPU first, and the second is null unless the GPU
// was asked for. Rotations are recorded with encode into a frame and compared with rotate_4d on
// the same input. Bad positions come back as a Status, while bad shapes throw.
std::vector<float> rope_test_read(const GpuTensor& t) {
    auto bytes = value_or_fail(t.read_bytes());
    std::vector<float> out(t.element_count());
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(GpuRoPE, TablesAreTheCpuTablesBitForBit) {
    VEMRIX_GPU_CONTEXT(ctx);
    RopeScalingConfig llama3;
    llama3.rope_type = "llama3";
    llama3.factor = 8.0f;
    llama3.low_freq_factor = 1.0f;
    llama3.high_freq_factor = 4.0f;
    llama3.original_max_position_embeddings = 16;
    // Runs with and without scaling. The 40 positions go past the scaling's original 16, so the
    // tables cover both sides of that length.
    for (bool scaled : {false, true}) {
        RopeLoadParams p{64, 40, 500000.0f, scaled ? std::optional(llama3) : std::nullopt, std::nullopt};
        auto [cpu, gpu] = value_or_fail(load_rope_for_device(ctx, p, true));
        ASSERT_TRUE(gpu);
        auto c = rope_test_read(gpu->cos()), s = rope_test_read(gpu->sin());
        // The standard layout puts the CPU values in one contiguous row-major run, which the byte
        // comparison needs.
        const auto cc = cpu->cos_cache.as_standard_layout(),
                   sc = cpu->sin_cache.as_standard_layout();
        ASSERT_EQ(c.size(), cc.size());
        // Compares bytes, not floats, so there is no tolerance and even 0 and -0 would count as
        // different.
        EXPECT_EQ(std::memcmp(c.data(), cc.data(), c.size() * 4), 0);
        EXPECT_EQ(std::memcmp(s.data(), sc.data(), s.size() * 4), 0);
    }
}

TEST(GpuRoPE, RotationMatchesTheCpuRotation) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto tables = value_or_fail(
        load_rope_for_device(ctx, RopeLoadParams{48, 32, std::nullopt, std::nullopt, std::nullopt}, true));
    const auto& cpu = tables.first;
    const auto& gpu = tables.second;
    struct Case {
        size_t b, h, s, offset;
        uint32_t limit;
    };
    // Offset 25 with 7 tokens and offset 31 with one token both end at position 31, the last one
    // in the tables. The third case also runs under a workgroup limit of 2.
    for (const Case& c :
         {Case{1, 4, 6, 0, 0}, Case{1, 8, 1, 5, 0}, Case{2, 3, 7, 25, 2}, Case{1, 2, 1, 31, 0}}) {
        SCOPED_TRACE(fmt::format("b={} h={} s={} offset={}", c.b, c.h, c.s, c.offset));
        WorkgroupLimitScope scope(c.limit);
        auto v = random_floats(c.b * c.h * c.s * 48, 60);
        auto in = upload_f32(ctx, v, {c.b, c.h, c.s, 48});
        auto out = sentinel_f32(ctx, {c.b, c.h, c.s, 48});
        auto got = run_frame_f32(
            ctx, [&](auto e) { ASSERT_TRUE(gpu->encode(e, in, out, c.offset).ok()); }, out);
        ArrayF32 ref = ArrayF32::from_vector(Shape{c.b, c.h, c.s, 48}, v);
        // Rotates in place, so ref holds the expected output from here on.
        cpu->rotate_4d(ref, c.offset);
        EXPECT_EQ(first_difference(got, std::vector<float>(ref.data(), ref.data() + ref.size()),
                                   1e-6, 1e-6),
                  -1);
    }
    // Position 0 (cos 1, sin 0) copies the input.
    auto v = random_floats(48, 61);
    auto in = upload_f32(ctx, v, {1, 1, 1, 48});
    auto out = sentinel_f32(ctx, {1, 1, 1, 48});
    // Exact equality is fair here: multiplying by 1 and adding 0 times the partner loses no bits.
    EXPECT_EQ(run_frame_f32(
                  ctx, [&](auto e) { ASSERT_TRUE(gpu->encode(e, in, out, 0).ok()); }, out),
              v);

    // Positions past the 32 of the tables: an error, nothing recorded.
    auto in3 = upload_f32(ctx, std::vector<float>(3 * 48, 1), {1, 1, 3, 48});
    auto out3 = sentinel_f32(ctx, {1, 1, 3, 48});
    auto frame = GpuFrameContext::begin(ctx);
    // The end of the range is exclusive: 30 + 3 = 33 means positions 30, 31 and 32, and the tables
    // stop at 31.
    Status st = gpu->encode(frame.resources().encoder, in3, out3, 30);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "RoPE positions 30..33 exceed the 32 positions of the tables");
    // The offset is in range and the element count agrees, so the swapped head and token
    // dimensions are what stops it. The next call does the same for an input that is not 4D.
    EXPECT_THROW((void)gpu->encode(frame.resources().encoder, in3, in3.view({1, 3, 1, 48}), 0),
                 InvariantError);
    EXPECT_THROW((void)gpu->encode(frame.resources().encoder, in3.view({3, 48}), out3, 0),
                 InvariantError);
    // None of the three refusals may spoil the encoder, so the frame must still finish.
    EXPECT_TRUE(frame.finish().ok());
}

TEST(GpuRoPE, LoaderChoosesTheDevices) {
    VEMRIX_GPU_CONTEXT(ctx);
    RopeLoadParams p{16, 8, std::nullopt, std::nullopt, std::nullopt};
    auto cpu_only = value_or_fail(load_rope_for_device(nullptr, p, false));
    EXPECT_TRUE(cpu_only.first && !cpu_only.second);
    // A context alone does not bring GPU tables; the flag decides.
    EXPECT_FALSE(value_or_fail(load_rope_for_device(ctx, p, false)).second);
    auto no_ctx = load_rope_for_device(nullptr, p, true);
    ASSERT_FALSE(no_ctx.ok());
    EXPECT_EQ(no_ctx.error().to_string(), "GPU RoPE requires Context");
    // No theta builds the tables of theta 10000.
    RopeLoadParams explicit_theta = p;
    explicit_theta.rope_theta = 10000.0f;
    auto a = value_or_fail(load_rope_for_device(ctx, p, true));
    auto b = value_or_fail(load_rope_for_device(ctx, explicit_theta, true));
    // Theta changes the angles from position 1 on, so the cosines alone would show a different
    // default.
    EXPECT_EQ(rope_test_read(a.second->cos()), rope_test_read(b.second->cos()));
}

}  // namespace
}  // namespace vemrix
