// The tensor pool and the frame protocol: buffer reuse by element count, the
// single permit, the unfinished-frame warning, device errors as error
// values, and staged readbacks that survive the next frame's reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/base/log.h"
#include "engine/gpu/gpu_test_util.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

constexpr const char* kDropWarning = "GpuFrameContext dropped without submission. Work discarded.";

void copy_into(GpuFrameContext& frame, const GpuTensor& from, const GpuTensor& to) {
    wgpu::api().commandEncoderCopyBufferToBuffer(frame.resources().encoder, from.buffer(), 0,
                                                 to.buffer(), 0, from.buffer_size());
}

// Frames that take nothing from the pool: afterwards it holds no buffer
// another test left behind (the context is shared by the tests of a process).
void flush_pool(const std::shared_ptr<WgpuContext>& ctx) {
    for (uint64_t i = 0; i <= GpuTensorPool::kKeepFrames; ++i) {
        auto frame = GpuFrameContext::begin(ctx);
        ASSERT_TRUE(frame.finish().ok());
    }
}

TEST(GpuTensorPool, ReusesBuffersByElementCountAcrossFrames) {
    VEMRIX_GPU_CONTEXT(ctx);
    flush_pool(ctx);
    uint64_t first_id = 0, second_id = 0, four_id = 0;
    size_t created = 0;
    {
        auto frame = GpuFrameContext::begin(ctx);
        GpuTensorPool& pool = frame.resources().pool;
        const size_t before = pool.buffer_count();
        auto a = pool.get({1009, 3});
        auto b = pool.get({1009, 3});
        EXPECT_NE(a.buffer(), b.buffer());
        EXPECT_TRUE(a.is_pooled());
        first_id = a.id();
        second_id = b.id();
        auto c = pool.get({1013, 1});
        auto d = pool.get({1013});  // same element count as c, but c is in use: a new buffer
        EXPECT_NE(c.buffer(), d.buffer());
        four_id = c.id();
        created = pool.buffer_count() - before;
        EXPECT_EQ(created, 4u);
        ASSERT_TRUE(frame.finish().ok());
    }
    {
        auto frame = GpuFrameContext::begin(ctx);
        GpuTensorPool& pool = frame.resources().pool;
        const size_t before = pool.buffer_count();
        auto a = pool.get({3, 1009});
        EXPECT_EQ(a.id(), first_id);
        EXPECT_EQ(a.shape(), (std::vector<size_t>{3, 1009}));
        EXPECT_EQ(pool.get({3027}).id(), second_id);
        EXPECT_EQ(pool.get({1013}).id(), four_id);  // the buffer made for [1013, 1]
        EXPECT_EQ(pool.buffer_count(), before);     // steady state: nothing created
        ASSERT_TRUE(frame.finish().ok());
    }
}

TEST(GpuTensorPool, SizeClassesRoundUpToAQuarterOfThePowerOfTwo) {
    const std::pair<size_t, size_t> cases[] = {{0, 64},
                                               {1, 64},
                                               {64, 64},
                                               {65, 80},
                                               {100, 112},
                                               {128, 128},
                                               {129, 160},
                                               {1000, 1024},
                                               {1013, 1024},
                                               {3027, 3072},
                                               {5000, 5120},
                                               {1u << 20, 1u << 20},
                                               {(1u << 20) + 1, (1u << 20) + (1u << 18)}};
    for (const auto& [n, want] : cases)
        EXPECT_EQ(GpuTensorPool::size_class(n, size_t{1} << 30), want) << n;
    // Never above the binding limit for a request that fits it.
    EXPECT_EQ(GpuTensorPool::size_class(4000, 4096), 4096u);
    EXPECT_EQ(GpuTensorPool::size_class(4000, 4000), 4000u);
}

// Requests of nearby sizes share a buffer across frames, and a buffer that
// no frame took for kKeepFrames frames is released: the pool's bytes and the
// context's allocated bytes fall back.
TEST(GpuTensorPool, SharesSizeClassesAndReleasesUnusedBuffers) {
    VEMRIX_GPU_CONTEXT(ctx);
    flush_pool(ctx);
    auto pool = ctx->inference_pool();
    {
        auto g = pool->try_lock();
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->pool().buffer_count(), 0u);
        EXPECT_EQ(g->pool().pooled_bytes(), 0u);
    }
    const uint64_t allocated = ctx->allocated_bytes();
    uint64_t id = 0;
    {
        auto frame = GpuFrameContext::begin(ctx);
        id = frame.resources().pool.get({7, 143}).id();  // 1001 values: class 1024
        ASSERT_TRUE(frame.finish().ok());
    }
    EXPECT_EQ(ctx->allocated_bytes(), allocated + 4096);
    {
        // 1010 and 1020 values in later frames: the same buffer.
        auto frame = GpuFrameContext::begin(ctx);
        EXPECT_EQ(frame.resources().pool.get({1010}).id(), id);
        ASSERT_TRUE(frame.finish().ok());
        auto next = GpuFrameContext::begin(ctx);
        GpuTensor t = next.resources().pool.get({2, 510});
        EXPECT_EQ(t.id(), id);
        EXPECT_EQ(t.shape(), (std::vector<size_t>{2, 510}));
        EXPECT_EQ(t.byte_size(), 4080u);
        EXPECT_EQ(t.buffer_size(), 4096u);
        EXPECT_EQ(next.resources().pool.pooled_bytes(), 4096u);
        ASSERT_TRUE(next.finish().ok());
    }
    flush_pool(ctx);
    auto g = pool->try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->pool().buffer_count(), 0u);
    EXPECT_EQ(g->pool().pooled_bytes(), 0u);
    EXPECT_GE(g->pool().peak_pooled_bytes(), 4096u);
    EXPECT_EQ(ctx->allocated_bytes(), allocated);
}

// A frame released without finish gives its buffers back at once: the next
// frame takes the same buffer instead of making another.
TEST(GpuTensorPool, DroppedFrameReleasesItsBuffers) {
    VEMRIX_GPU_CONTEXT(ctx);
    flush_pool(ctx);
    log::ScopedCapture cap(log::Level::Warn);
    uint64_t id = 0;
    {
        auto frame = GpuFrameContext::begin(ctx);
        id = frame.resources().pool.get({333}).id();
        EXPECT_EQ(frame.resources().pool.in_use_count(), 1u);
    }
    auto frame = GpuFrameContext::begin(ctx);
    EXPECT_EQ(frame.resources().pool.in_use_count(), 0u);
    EXPECT_EQ(frame.resources().pool.get({333}).id(), id);
    EXPECT_EQ(frame.resources().pool.buffer_count(), 1u);
    ASSERT_TRUE(frame.finish().ok());
}

TEST(GpuFrameContext, DroppedFrameWarnsOnceAndReleasesThePermit) {
    VEMRIX_GPU_CONTEXT(ctx);
    log::ScopedCapture cap(log::Level::Warn);
    {
        auto frame = GpuFrameContext::begin(ctx);
        (void)frame.resources().pool.get({8});
    }
    EXPECT_EQ(cap.sink().count_containing(kDropWarning), 1u);
    auto pool = ctx->inference_pool();
    EXPECT_TRUE(pool->try_lock().has_value());

    // Finished frames and frames released while a failure unwinds stay silent.
    cap.sink().clear();
    {
        auto frame = GpuFrameContext::begin(ctx);
        ASSERT_TRUE(frame.finish().ok());
    }
    try {
        auto frame = GpuFrameContext::begin(ctx);
        (void)frame.resources();
        invariant_stop("kernel check failed");
    } catch (const InvariantError&) {
    }
    EXPECT_EQ(cap.sink().count_containing(kDropWarning), 0u);

    // A frame whose encoder was taken submits nothing, still clears the
    // in-use set and releases the permit.
    {
        auto frame = GpuFrameContext::begin(ctx);
        (void)frame.resources().pool.get({5});
        EXPECT_EQ(frame.resources().pool.in_use_count(), 1u);
        auto taken = frame.take_encoder();
        ASSERT_TRUE(frame.finish().ok());
        EXPECT_THROW((void)frame.resources(), InvariantError);
    }
    auto g = pool->try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->pool().in_use_count(), 0u);
}

TEST(GpuFrameContext, PermitIsHeldUntilFinish) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto frame = GpuFrameContext::begin(ctx);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        auto second = GpuFrameContext::begin(ctx);
        entered = true;
        EXPECT_TRUE(second.finish().ok());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    ASSERT_TRUE(frame.finish().ok());
    other.join();
    EXPECT_TRUE(entered.load());
}

// Uploads and readbacks on other threads while frames record (the device
// serialises API calls; error scopes are per thread).
TEST(GpuFrameContext, UploadsOnOtherThreadsWhileFramesRecord) {
    VEMRIX_GPU_CONTEXT(ctx);
    ASSERT_TRUE(ctx->is_thread_safe());
    std::atomic<int> failures{0};
    auto worker = [&](float base) {
        for (int i = 0; i < 20; ++i) {
            std::vector<float> v = {base + i, base - i, base * 2};
            auto t = GpuTensor::from_slice(ctx, v, {1, 1, 3}, "threaded");
            if (!t.ok()) {
                ++failures;
                continue;
            }
            auto back = t->to_array_3d();
            if (!back.ok() || back->to_vector() != v) ++failures;
        }
    };
    std::thread t1(worker, 100.0f), t2(worker, -50.0f);
    for (int i = 0; i < 10; ++i) {
        auto frame = GpuFrameContext::begin(ctx);
        auto p = frame.resources().pool.get({64});
        auto staged = frame.stage_readback(p);
        if (!frame.finish().ok()) ++failures;
        if (!staged.bytes().ok()) ++failures;
    }
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(GpuFrameContext, FinishOnAnotherThreadStops) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto frame = GpuFrameContext::begin(ctx);
    std::string what;
    std::thread t([&] {
        try {
            (void)frame.finish();
        } catch (const InvariantError& e) {
            what = e.what();
        }
    });
    t.join();
    EXPECT_EQ(what, "a GPU frame must be finished on the thread that opened it");
    EXPECT_TRUE(frame.finish().ok());
}

// A validation error anywhere in the frame is the frame's error, and a
// readback staged in it reports that error instead of returning stale data.
TEST(GpuFrameContext, ValidationErrorBecomesAnErrorValue) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto small = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1, 2}, {2}, "small"));
    auto big =
        value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{5, 6, 7, 8}, {4}, "big"));
    const uint64_t errors_before = WgpuContext::uncaptured_error_count();
    auto frame = GpuFrameContext::begin(ctx);
    auto staged = frame.stage_readback(small);
    // Copies 16 bytes into an 8-byte buffer: invalid.
    wgpu::api().commandEncoderCopyBufferToBuffer(frame.resources().encoder, big.buffer(), 0,
                                                 small.buffer(), 0, 16);
    Status st = frame.finish();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find("GPU validation error"), std::string::npos)
        << st.error().to_string();
    auto r = staged.bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("GPU validation error"), std::string::npos);
    EXPECT_EQ(WgpuContext::uncaptured_error_count(), errors_before);
    // The context keeps working afterwards.
    auto next = GpuFrameContext::begin(ctx);
    auto ok = next.stage_readback(small);
    ASSERT_TRUE(next.finish().ok());
    auto v = value_or_fail(ok.to_vector_f32());
    EXPECT_EQ(v, (std::vector<float>{1, 2}));
}

TEST(GpuFrameContext, OversizedBufferIsAnErrorValue) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto r = ctx->create_buffer("too big", ctx->limits().maxBufferSize + 4, kTensorUsage);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("creating buffer 'too big'"), std::string::npos);
}

// A staged readback copies inside its frame: the next frame may take the
// same pooled buffer and overwrite it without changing what is read back.
// Reading the pooled tensor itself after its frame is refused.
TEST(GpuFrameContext, StagedReadbackSurvivesReuseOfThePooledBuffer) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto a = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1, 2, 3}, {1, 1, 3}, "a"));
    auto b = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{7, 8, 9}, {1, 1, 3}, "b"));
    auto f1 = GpuFrameContext::begin(ctx);
    GpuTensor p1 = f1.resources().pool.get({1, 1, 3});
    copy_into(f1, a, p1);
    auto staged = f1.stage_readback(p1);
    ASSERT_FALSE(staged.bytes().ok());  // not finished yet
    ASSERT_TRUE(f1.finish().ok());

    auto f2 = GpuFrameContext::begin(ctx);
    GpuTensor p2 = f2.resources().pool.get({3});
    ASSERT_EQ(p2.buffer(), p1.buffer());
    copy_into(f2, b, p2);
    ASSERT_TRUE(f2.finish().ok());

    auto arr = value_or_fail(staged.to_array_3d());
    EXPECT_EQ(arr.to_vector(), (std::vector<float>{1, 2, 3}));
    auto refused = p1.to_array_3d();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("pooled tensor"), std::string::npos);
}

// A long call in parts: `flush` submits and waits for what was recorded, the
// pacer learns the part's time, the carried tensor keeps its buffer while
// the others are free for the next part, and a device error of a part is
// the flush's.
TEST(GpuFrameContext, FlushEndsAPartAndCarriesOnlyTheKeptTensors) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto a = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1, 2, 3}, {1, 1, 3}, "a"));
    auto b = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{7, 8, 9}, {1, 1, 3}, "b"));
    ctx->pacer().reset_parts();
    auto frame = value_or_fail(GpuFrameContext::open(ctx));
    GpuTensor carried = frame.resources().pool.get({1, 1, 3});
    GpuTensor scratch = frame.resources().pool.get({1, 1, 3});
    copy_into(frame, a, carried);
    copy_into(frame, b, scratch);
    frame.add_cost(GpuWork::Encoder, 1e6);
    ASSERT_TRUE(frame.flush({&carried}).ok());
    ASSERT_EQ(ctx->pacer().parts().size(), 1u);
    EXPECT_EQ(ctx->pacer().parts()[0].cost, 1e6);
    EXPECT_EQ(frame.pending_cost(), 0.0);

    GpuTensor next = frame.resources().pool.get({3});
    EXPECT_NE(next.buffer(), carried.buffer());
    EXPECT_EQ(next.buffer(), scratch.buffer());
    copy_into(frame, b, next);
    auto staged = frame.stage_readback(carried);
    ASSERT_TRUE(frame.finish().ok());
    auto arr = value_or_fail(staged.to_array_3d());
    EXPECT_EQ(arr.to_vector(), (std::vector<float>{1, 2, 3}));

    auto failing = value_or_fail(GpuFrameContext::open(ctx));
    auto small = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1, 2}, {2}, "small"));
    auto lost = failing.stage_readback(a);
    // Copies 12 bytes into an 8-byte buffer: invalid, so the part runs nothing.
    wgpu::api().commandEncoderCopyBufferToBuffer(failing.resources().encoder, a.buffer(), 0,
                                                 small.buffer(), 0, 12);
    Status bad = failing.flush();
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().to_string().find("GPU validation error"), std::string::npos)
        << bad.error().to_string();
    ASSERT_TRUE(failing.finish().ok());
    auto r = lost.bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("GPU validation error"), std::string::npos);
}

TEST(GpuFrameContext, ReadbackOfADroppedFrameIsAnError) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto a = value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{1}, {1}, "a"));
    std::optional<StagedReadback> staged;
    {
        auto frame = GpuFrameContext::begin(ctx);
        staged = frame.stage_readback(a);
    }
    auto r = staged->bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("not submitted"), std::string::npos);
}

}  // namespace
}  // namespace vemrix
