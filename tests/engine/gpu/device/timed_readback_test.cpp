// Readback with a time limit: a real map completes, a map that never
// completes gives GpuTimeoutError within the limit, a late outcome is
// discarded safely, and closed channels and mapping errors are error values.
#include "engine/gpu/device/timed_readback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;
using namespace std::chrono_literals;

wgpu::BufferRef readback_test_staging(const std::shared_ptr<WgpuContext>& ctx,
                                      const std::vector<float>& values) {
    auto src = gpu_test::upload_f32(ctx, values, {values.size()});
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(ctx->device(), &d));
    auto staging = record_staging_copy(*ctx, enc.get(), src.buffer(), values.size() * 4);
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    wgpu::CommandBuffer raw = cmd.get();
    a.queueSubmit(ctx->queue(), 1, &raw);
    return staging;
}

TEST(GpuTimedReadback, CompletedMapReturnsTheBytes) {
    VEMRIX_GPU_CONTEXT(ctx);
    const std::vector<float> v{1.5f, -2.0f, 3.25f};
    auto staging = readback_test_staging(ctx, v);
    auto bytes = value_or_fail(read_buffer_with_timeout(*ctx, staging.get(), 12, {5s, 1ms}));
    std::vector<float> got(3);
    std::memcpy(got.data(), bytes.data(), 12);
    EXPECT_EQ(got, v);
}

TEST(GpuTimedReadback, NeverCompletingMapTimesOutAndALateOutcomeIsDiscarded) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto staging = readback_test_staging(ctx, {1, 2});
    auto [sender, receiver] = MapChannel::create();
    auto state = receiver.state();
    GpuTimeoutError timeout;
    const auto start = std::chrono::steady_clock::now();
    auto r = wait_for_map_read(*ctx, std::move(receiver), staging.get(), 8, {50ms, 1ms}, &timeout);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("GPU operation 'buffer_map_read' timed out after 0.", 0),
              0u)
        << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("(limit: 0.05s)"), std::string::npos);
    EXPECT_EQ(timeout.operation, "buffer_map_read");
    EXPECT_GE(timeout.elapsed, 50ms);
    EXPECT_LT(waited, 5s);
    // The outcome arrives after the waiter left: dropped, not an error.
    EXPECT_FALSE(sender.send(MapOutcome{wgpu::MapAsyncStatus::Success, {}}));
    EXPECT_TRUE(state->discarded);
    EXPECT_FALSE(state->outcome.has_value());
}

TEST(GpuTimedReadback, RealCallbackAfterTheWaiterLeftIsDiscarded) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto staging = readback_test_staging(ctx, {4, 5, 6, 7});
    std::shared_ptr<MapChannel::State> state;
    {
        MapChannel::Receiver rx = request_map_read(staging.get(), 16);
        state = rx.state();
    }  // the waiter gives up before the implementation answers
    ctx->wait_until([&] {
        std::lock_guard<std::mutex> g(state->mu);
        return state->discarded || state->sender_closed;
    });
    EXPECT_TRUE(state->discarded);
    wgpu::api().bufferUnmap(staging.get());
}

TEST(GpuTimedReadback, ClosedChannelsAndMappingErrors) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto staging = readback_test_staging(ctx, {1});
    {
        auto [sender, receiver] = MapChannel::create();
        { MapChannel::Sender gone = std::move(sender); }
        auto r = wait_for_map_read(*ctx, std::move(receiver), staging.get(), 4, {1s, 1ms});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "buffer mapping channel closed unexpectedly");
    }
    {
        auto [sender, receiver] = MapChannel::create();
        EXPECT_TRUE(sender.send(MapOutcome{wgpu::MapAsyncStatus::Aborted, "buffer destroyed"}));
        auto r = wait_for_map_read(*ctx, std::move(receiver), staging.get(), 4, {1s, 1ms});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "buffer mapping failed: Aborted (buffer destroyed)");
    }
    GpuTimeoutError e{"buffer_map_read", 30s, 30s};
    EXPECT_EQ(e.to_string(),
              "GPU operation 'buffer_map_read' timed out after 30.00s (limit: 30.00s)");
    EXPECT_EQ(e.debug_string(),
              "GpuTimeoutError { operation: \"buffer_map_read\", elapsed: 30s, timeout: 30s }");
}

// The time-out travels as the error's typed detail, through context and
// prefixes as well.
TEST(GpuTimedReadback, TimeoutKeepsItsTypeInsideTheErrorValue) {
    const Error e = GpuTimeoutError{"buffer_map_read", 31s, 30s}.to_error();
    EXPECT_EQ(e.to_string(),
              "GPU operation 'buffer_map_read' timed out after 31.00s (limit: 30.00s)");
    const Error wrapped = e.context("Embedding failed");
    const Error prefixed = wrapped.with_prefix("task: ");
    for (const Error* x : {&e, &wrapped, &prefixed}) {
        const auto* d = x->detail<GpuTimeoutError>();
        ASSERT_NE(d, nullptr) << x->to_string();
        EXPECT_EQ(d->operation, "buffer_map_read");
        EXPECT_EQ(d->elapsed, 31s);
        EXPECT_EQ(d->timeout, 30s);
    }
    EXPECT_EQ(Error("other").detail<GpuTimeoutError>(), nullptr);
    EXPECT_EQ(e.detail<std::string>(), nullptr);
}

// Every readback waits at most the context's limit: a tensor's bytes, a
// readback staged in a frame, and one in the middle of a frame.
TEST(GpuTimedReadback, EveryReadbackRunsIntoTheContextLimit) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    GpuContextOptions options;
    // Long enough for the waits of a loaded machine (error scopes share it).
    options.readback_timeout = 1s;
    auto made = WgpuContext::create(options);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto ctx = *made;
    EXPECT_EQ(ctx->readback_timeout(), 1s);
    auto t = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1, 2, 3}, {1, 1, 3}, "t"));
    struct StallScope {
        StallScope() { set_readback_stall_for_testing(true); }
        ~StallScope() { set_readback_stall_for_testing(false); }
    };
    const auto expect_timeout = [](const Error& e) {
        const auto* d = e.detail<GpuTimeoutError>();
        ASSERT_NE(d, nullptr) << e.to_string();
        EXPECT_EQ(d->operation, "buffer_map_read");
        EXPECT_EQ(d->timeout, 1s);
        EXPECT_GE(d->elapsed, 1s);
        EXPECT_LT(d->elapsed, 10s);
    };
    {
        StallScope stall;
        auto direct = t.read_bytes();
        ASSERT_FALSE(direct.ok());
        expect_timeout(direct.error());

        auto frame = GpuFrameContext::begin(ctx);
        auto staged = frame.stage_readback(t);
        ASSERT_TRUE(frame.finish().ok());
        auto later = staged.bytes();
        ASSERT_FALSE(later.ok());
        expect_timeout(later.error());

        auto mid = GpuFrameContext::begin(ctx);
        auto now = mid.read_back_now(t);
        ASSERT_FALSE(now.ok());
        expect_timeout(now.error());
        ASSERT_TRUE(mid.finish().ok());
    }
    // Without the stall the same context reads back.
    EXPECT_EQ(value_or_fail(t.to_array_3d()).to_vector(), (std::vector<float>{1, 2, 3}));
}

// A wait that runs out of time leaves its work with the device. The next
// call settles it before its own work: while the device still has not run
// it, the call fails with "GPU device still busy" (not with a time-out of
// its own); once it has, the call runs and nothing is left to settle.
TEST(GpuTimedReadback, ATimeOutStaysWithItsCall) {
    VEMRIX_GPU_CONTEXT(shared);
    (void)shared;
    GpuContextOptions options;
    // Long enough for the waits of a loaded machine (error scopes share it).
    options.readback_timeout = 1s;
    auto ctx = value_or_fail(WgpuContext::create(options));
    auto t = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{4, 5, 6}, {1, 1, 3}, "t"));
    EXPECT_TRUE(settle_left_work(*ctx).ok());  // nothing to settle
    set_readback_stall_for_testing(true);
    auto timed_out = t.read_bytes();
    ASSERT_FALSE(timed_out.ok());
    ASSERT_NE(timed_out.error().detail<GpuTimeoutError>(), nullptr);
    EXPECT_TRUE(ctx->submissions().has_left_work());
    // The device "has not finished" while maps stall.
    auto busy = GpuFrameContext::open(ctx);
    set_readback_stall_for_testing(false);
    ASSERT_FALSE(busy.ok());
    const std::string text = busy.error().to_string();
    EXPECT_EQ(text.rfind("GPU device still busy: work of an earlier call that ran out of time", 0),
              0u)
        << text;
    EXPECT_EQ(busy.error().detail<GpuTimeoutError>(), nullptr);
    EXPECT_TRUE(ctx->submissions().has_left_work());

    auto frame = GpuFrameContext::open(ctx);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    EXPECT_FALSE(ctx->submissions().has_left_work());
    ASSERT_TRUE(frame->finish().ok());
    EXPECT_EQ(value_or_fail(t.to_array_3d()).to_vector(), (std::vector<float>{4, 5, 6}));
}

TEST(GpuAllocatedBytes, TensorsCountTheirBuffersWhileTheyLive) {
    VEMRIX_GPU_CONTEXT(ctx);
    const uint64_t before = ctx->allocated_bytes();
    {
        auto a = value_or_fail(GpuTensor::zeros(ctx, {1000}, DType::F32, "a"));
        auto b = value_or_fail(GpuTensor::empty(ctx, {10, 10}, DType::F32, "b"));
        EXPECT_EQ(ctx->allocated_bytes(), before + 4000 + 400);
        GpuTensor shared = a;  // a second handle on the same buffer counts nothing more
        auto c = value_or_fail(a.deep_clone("c"));
        EXPECT_EQ(ctx->allocated_bytes(), before + 8000 + 400);
    }
    EXPECT_EQ(ctx->allocated_bytes(), before);
}

}  // namespace
}  // namespace vemrix
