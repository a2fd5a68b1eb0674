// Every submission's time and time-out travel with its token: threads on one
// context, with parts of very different sizes, are each paced by their own
// parts, and a part is measured once.
#include "engine/gpu/device/submissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/gpu/device/kernel.h"
#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;
using namespace std::chrono_literals;

// A kernel whose run time grows with its iteration count: every one of 4096
// invocations runs a dependent chain of multiply-adds.
class BusyKernel {
  public:
    explicit BusyKernel(const std::shared_ptr<WgpuContext>& ctx)
        : ctx_(ctx),
          out_(value_or_fail(GpuTensor::zeros(ctx, {kInvocations}, DType::F32, "busy out"))) {
        using T = wgpu::BufferBindingType;
        const LayoutEntry entries[] = {{0, T::Uniform}, {1, T::Storage}};
        EXPECT_TRUE(build_in_error_scope(*ctx, "busy", [&] {
                        auto module = create_shader_module(*ctx, "busy", kSource);
                        layout_ = create_bind_group_layout(*ctx, "busy layout", entries);
                        auto pl =
                            create_pipeline_layout(*ctx, "busy pipeline layout", layout_.get());
                        pipeline_ = create_compute_pipeline(*ctx, "busy pipeline", pl.get(),
                                                            module.get(), "main");
                    }).ok());
    }

    void record(GpuFrameContext& frame, uint32_t iterations) const {
        const uint32_t u[4] = {iterations, 0, 0, 0};
        auto ub = create_uniform_buffer(*ctx_, "busy uniforms", u, sizeof(u));
        const BindEntry entries[] = {{0, ub.get()}, {1, out_.buffer()}};
        auto bg = create_bind_group(*ctx_, "busy bind group", layout_.get(), entries);
        record_pass(*ctx_, frame.resources().encoder, "busy pass", pipeline_.get(), bg.get(),
                    Workgroups{kInvocations / 64, 1, 1});
    }

    const GpuTensor& out() const { return out_; }

  private:
    static constexpr uint32_t kInvocations = 4096;
    static constexpr const char* kSource = R"(
struct Busy { iterations: u32, p0: u32, p1: u32, p2: u32 };
@group(0) @binding(0) var<uniform> u: Busy;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    var x = f32(gid.x);
    for (var i = 0u; i < u.iterations; i = i + 1u) {
        x = x * 0.999 + 1.0;
    }
    out[gid.x] = x;
}
)";
    std::shared_ptr<WgpuContext> ctx_;
    GpuTensor out_;
    wgpu::BindGroupLayoutRef layout_;
    wgpu::ComputePipelineRef pipeline_;
};

void copy_small(GpuFrameContext& frame, const GpuTensor& from, const GpuTensor& to) {
    wgpu::api().commandEncoderCopyBufferToBuffer(frame.resources().encoder, from.buffer(), 0,
                                                 to.buffer(), 0, from.byte_size());
}

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Three threads on one context: one runs frames of two long parts (a flush,
// then the finish read through a staged readback), one frames of two short
// parts, one reads a tensor back outside any frame. Every long part is
// measured once with its own cost and about the time its own wait took (a
// time another thread's wait closed early would be far shorter); every
// short part once with its own cost and, nearly always, a small time (never
// the long work queued before it).
TEST(GpuSubmissions, RacingThreadsAreEachPacedByTheirOwnParts) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto ctx = value_or_fail(WgpuContext::create());
    const BusyKernel busy(ctx);
    constexpr double kLong = 1e12, kShort = 1e3;
    using Clock = std::chrono::steady_clock;

    // An iteration count whose part takes 100 ms or more alone here.
    const auto long_alone = [&](uint32_t iterations) {
        ctx->pacer().reset_parts();
        auto frame = value_or_fail(GpuFrameContext::open(ctx));
        busy.record(frame, iterations);
        frame.add_cost(GpuWork::Encoder, kLong);
        EXPECT_TRUE(frame.flush().ok());
        EXPECT_TRUE(frame.finish().ok());
        const auto parts = ctx->pacer().parts();
        return parts.empty() ? 0ns : parts.back().took;
    };
    uint32_t iterations = 1u << 12;
    while (long_alone(iterations) < 100ms && iterations < (1u << 24)) iterations *= 2;

    auto small = value_or_fail(
        GpuTensor::from_slice(ctx, std::vector<float>{1, 2, 3, 4}, {1, 1, 4}, "small"));
    // What one race's short parts took against its shortest long part.
    struct ShortParts {
        size_t count = 0, quick = 0, slow = 0;
        std::chrono::nanoseconds slowest{0}, shortest_long{0};
    };
    const auto race = [&](ShortParts& out) {
        ctx->pacer().reset_parts();
        constexpr int kLongFrames = 3;
        std::vector<std::chrono::nanoseconds> long_waits;  // each long part's own wait
        std::atomic<bool> long_done{false};
        std::atomic<int> short_frames{0}, failures{0};
        std::thread long_thread([&] {
            for (int i = 0; i < kLongFrames; ++i) {
                auto frame = GpuFrameContext::open(ctx);
                if (!frame.ok()) {
                    ++failures;
                    continue;
                }
                busy.record(*frame, iterations);
                frame->add_cost(GpuWork::Encoder, kLong);
                auto start = Clock::now();
                if (!frame->flush().ok()) ++failures;
                long_waits.push_back(Clock::now() - start);
                busy.record(*frame, iterations);
                frame->add_cost(GpuWork::Encoder, kLong);
                StagedReadback staged = frame->stage_readback(busy.out());
                start = Clock::now();
                if (!frame->finish().ok() || !staged.bytes().ok()) ++failures;
                long_waits.push_back(Clock::now() - start);
            }
            long_done = true;
        });
        std::thread short_thread([&] {
            while (!long_done || short_frames < 10) {
                auto frame = GpuFrameContext::open(ctx);
                if (!frame.ok()) {
                    ++failures;
                    break;
                }
                GpuTensor a = frame->resources().pool.get({4});
                copy_small(*frame, small, a);
                frame->add_cost(GpuWork::Step, kShort);
                if (!frame->flush({&a}).ok()) ++failures;
                copy_small(*frame, small, a);
                frame->add_cost(GpuWork::Step, kShort);
                StagedReadback staged = frame->stage_readback(a);
                if (!frame->finish().ok() || !staged.bytes().ok()) ++failures;
                ++short_frames;
            }
        });
        std::thread reader([&] {
            while (!long_done)
                if (!small.read_bytes().ok()) ++failures;
        });
        long_thread.join();
        short_thread.join();
        reader.join();
        ASSERT_EQ(failures, 0);

        std::vector<GpuFramePacer::Part> long_parts, short_parts;
        for (const GpuFramePacer::Part& p : ctx->pacer().parts())
            (p.kind == GpuWork::Encoder ? long_parts : short_parts).push_back(p);
        ASSERT_EQ(long_parts.size(), long_waits.size());
        EXPECT_EQ(short_parts.size(), size_t(2 * short_frames));
        std::chrono::nanoseconds shortest_long = long_parts.front().took;
        for (size_t i = 0; i < long_parts.size(); ++i) {
            const GpuFramePacer::Part& p = long_parts[i];
            EXPECT_EQ(p.cost, kLong);
            EXPECT_GE(p.took, long_waits[i] / 2)
                << ms(p.took) << " ms for a part whose wait took " << ms(long_waits[i]);
            EXPECT_LE(p.took, long_waits[i] + 5ms)
                << ms(p.took) << " ms for a part whose wait took " << ms(long_waits[i]);
            shortest_long = std::min(shortest_long, p.took);
        }
        for (const GpuFramePacer::Part& p : short_parts) {
            EXPECT_EQ(p.kind, GpuWork::Step);
            EXPECT_EQ(p.cost, kShort);
            if (p.took >= shortest_long) ++out.slow;
            if (p.took <= shortest_long / 4) ++out.quick;
            out.slowest = std::max(out.slowest, p.took);
        }
        out.count = short_parts.size();
        out.shortest_long = shortest_long;
    };
    // A short part charged with the long work queued before it takes at
    // least as long as a long part: every short part must stay below the
    // shortest long one, and three quarters of them within a quarter of it.
    // A loaded machine may hold up a short part on its own (one took 36 ms
    // beside long parts of 59 ms under a full build, one 107 ms beside 66 ms
    // under the sanitizer build), so a race whose short parts miss is run
    // once more. Such a fault charges the short frames queued behind long
    // parts, one to three of the twenty in every race.
    ShortParts r;
    race(r);
    if (HasFatalFailure()) return;
    if (r.slow > 0 || 4 * r.quick < 3 * r.count) {
        r = ShortParts{};
        race(r);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(r.slow, 0u) << r.slow << " of " << r.count << " short parts took as long as the shortest long part ("
                          << ms(r.shortest_long) << " ms); the slowest took " << ms(r.slowest) << " ms";
    EXPECT_GE(4 * r.quick, 3 * r.count)
        << r.quick << " of " << r.count << " short parts within a quarter of the shortest long part ("
        << ms(r.shortest_long) << " ms); the slowest took " << ms(r.slowest) << " ms";
}

// A time-out leaves the work of its own submission: a later submission seen
// finished settles it, a submission made after a settling fence stays left
// until it is seen, and a wait that belongs to no submission leaves all.
TEST(GpuSubmissions, ATimeOutLeavesItsOwnSubmission) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    auto ctx = value_or_fail(WgpuContext::create());
    GpuSubmissions& subs = ctx->submissions();
    const auto empty_submission = [&] {
        wgpu::CommandEncoderDescriptor d{};
        auto enc = wgpu::CommandEncoderRef::adopt(
            wgpu::api().deviceCreateCommandEncoder(ctx->device(), &d));
        auto cmd =
            wgpu::CommandBufferRef::adopt(wgpu::api().commandEncoderFinish(enc.get(), nullptr));
        return subs.submit(cmd.get());
    };
    const GpuSubmission a = empty_submission();
    const GpuSubmission b = empty_submission();
    EXPECT_EQ(b.serial(), a.serial() + 1);
    EXPECT_FALSE(subs.has_left_work());
    subs.timed_out(a);
    EXPECT_TRUE(subs.has_left_work());
    // b ran after a: seeing b's end settles a.
    subs.finished(b, std::chrono::steady_clock::now());
    EXPECT_FALSE(subs.has_left_work());
    // A time-out after the line: left until something later is seen.
    const GpuSubmission c = empty_submission();
    subs.timed_out(c);
    EXPECT_TRUE(subs.has_left_work());
    subs.finished(a, std::chrono::steady_clock::now());  // earlier: settles nothing
    EXPECT_TRUE(subs.has_left_work());
    EXPECT_TRUE(settle_left_work(*ctx).ok());
    EXPECT_FALSE(subs.has_left_work());
    // An error scope's wait leaves everything submitted so far.
    const GpuSubmission d = empty_submission();
    subs.timed_out(GpuSubmission{});
    EXPECT_TRUE(subs.has_left_work());
    subs.finished(d, std::chrono::steady_clock::now());
    EXPECT_FALSE(subs.has_left_work());
}

}  // namespace
}  // namespace vemrix
