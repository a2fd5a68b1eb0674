// GPU tensors: uploads and readbacks of every element type, the byte-size
// rules, ids, views, slices, permutes and deep clones with their messages.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/kernels/layout/permute.h"
#include "engine/gpu/kernels/layout/slice.h"
#include "engine/gpu/kernels/quant_fixtures.h"

namespace vemrix {
namespace {

using gpu_test::value_or_fail;

// Returns the message of the InvariantError that f throws, so a test can compare the whole text.
// When f returns normally the result is "<no stop>", which turns a stop that did not happen into a
// readable string mismatch. An exception of another type is not caught here and fails the test.
std::string gpu_tensor_stop_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvariantError& e) {
        return e.what();
    }
    return "<no stop>";
}

// The generator is seeded by the caller, so a failing case repeats with the same bytes. Each draw
// has 32 bits and the cast keeps the low 8.
std::vector<uint8_t> gpu_tensor_random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST(GpuTensor, RawBytesOfEveryTypeRoundTrip) {
    VEMRIX_GPU_CONTEXT(ctx);
    struct Case {
        DType dtype;
        std::vector<size_t> shape;
        size_t bytes;
    };
    // The byte counts follow from the element counts. BF16 {2, 6} has 12 elements of 2 bytes, so
    // 24. Q8_0 {2, 32} has 64 elements in blocks of 32, so two blocks of 34 bytes. Q6_K {2, 512}
    // has 1024 elements in blocks of 256, so four blocks of 210, or 840, already a multiple of 4.
    // A single block of 210 is not, hence 212 in the last case.
    const Case cases[] = {
        {DType::F32, {3, 5}, 60},         {DType::U32, {7}, 28},
        {DType::BF16, {2, 6}, 24},        {DType::Q8_0, {2, 32}, 2 * 34},
        {DType::Q4_K, {3, 256}, 3 * 144}, {DType::Q6_K, {2, 512}, 4 * 210},
        {DType::Q6_K, {1, 256}, 212},  // the padded GPU form
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.dtype, c.bytes));
        auto bytes = gpu_tensor_random_bytes(c.bytes, seed++);
        RawTensor raw = RawTensor::owned("t", c.shape, c.dtype, bytes);
        auto t = value_or_fail(GpuTensor::from_raw_bytes(ctx, raw, "t"));
        EXPECT_EQ(t.dtype(), c.dtype);
        EXPECT_EQ(t.shape(), c.shape);
        auto back = value_or_fail(t.read_bytes());
        // The readback may be longer than the upload, so the tail is cut before comparing. The
        // lower bound has to hold first, because resize would fill a short readback up with zeros.
        ASSERT_GE(back.size(), bytes.size());
        back.resize(bytes.size());
        EXPECT_EQ(back, bytes);
    }
}

TEST(GpuTensor, ArrayUploadsReadBackInLogicalOrder) {
    VEMRIX_GPU_CONTEXT(ctx);
    ArrayF32 a = ArrayF32::from_vector({2, 3, 4}, gpu_test::random_floats(24, 3));
    auto t = value_or_fail(GpuTensor::from_array_3d_f32(ctx, a));
    auto back = value_or_fail(t.to_array_3d());
    EXPECT_EQ(back.to_vector(), a.to_vector());

    // A transposed (column-major) 2-D array uploads as its row-major copy.
    ArrayF32 m = ArrayF32::from_vector({2, 3}, {1, 2, 3, 4, 5, 6}).t();
    auto tm = value_or_fail(GpuTensor::from_array_2d_f32(ctx, m));
    EXPECT_EQ(tm.shape(), (std::vector<size_t>{3, 2}));
    auto bytes = value_or_fail(tm.read_bytes());
    std::vector<float> got(6);
    std::memcpy(got.data(), bytes.data(), 24);
    // The source rows are 1 2 3 and 4 5 6, so the rows of the transpose are (1, 4), (2, 5) and (3,
    // 6). Uploading the memory as it lies would give 1 to 6 in order instead.
    EXPECT_EQ(got, (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // A 1-D array taken with a step of 2 uploads every second element.
    ArrayF32 v = ArrayF32::from_vector({6}, {0, 1, 2, 3, 4, 5});
    // Offset and stride count elements, not bytes: three elements at indices 0, 2 and 4.
    ArrayF32 stepped = v.strided_view(0, Shape{3}, Strides{2});
    auto ts = value_or_fail(GpuTensor::from_array_1d_f32(ctx, stepped));
    auto sb = value_or_fail(ts.read_bytes());
    std::vector<float> sv(3);
    std::memcpy(sv.data(), sb.data(), 12);
    EXPECT_EQ(sv, (std::vector<float>{0, 2, 4}));

    // Token ids as U32, read back through the f32 readback as bit patterns.
    auto ids = value_or_fail(
        GpuTensor::from_array_2d_u32(ctx, Array<uint32_t>::from_vector({1, 2}, {0x3F800000u, 7u})));
    EXPECT_EQ(ids.dtype(), DType::U32);
    // The f32 readback accepts rank 3 and refuses other ranks, so the {1, 2} ids are first viewed
    // as {1, 1, 2}.
    auto as3 = ids.view({1, 1, 2});
    auto f = value_or_fail(as3.to_array_3d());
    // 0x3F800000 is the bit pattern of 1.0f. A readback that converted the number would give about
    // 1.07e9.
    EXPECT_EQ(f(0, 0, 0), 1.0f);
    uint32_t bits;
    float f1 = f(0, 0, 1);
    // The bits of 7 form a tiny subnormal float, so they are copied back into an integer and
    // compared there.
    std::memcpy(&bits, &f1, 4);
    EXPECT_EQ(bits, 7u);
}

TEST(GpuTensor, SizeRulesAndTheirMessages) {
    VEMRIX_GPU_CONTEXT(ctx);
    // An empty shape has one element: a 4-byte F32 buffer.
    auto scalar = value_or_fail(GpuTensor::zeros(ctx, {}, DType::F32, "s"));
    EXPECT_EQ(scalar.element_count(), 1u);
    EXPECT_EQ(scalar.buffer_size(), 4u);

    auto buf12 = create_raw_buffer(ctx->device(), "b", 12, kTensorUsage);
    EXPECT_EQ(GpuTensor::from_buffer(buf12, {3}, DType::F32, ctx).element_count(), 3u);
    // For F32 the buffer must match the shape exactly: four elements need 16 bytes and the buffer
    // has 12.
    EXPECT_EQ(gpu_tensor_stop_message([&] { GpuTensor::from_buffer(buf12, {4}, DType::F32, ctx); }),
              "buffer size does not match shape dimensions: 12 != 16");
    // The exact match is not demanded of Q8_0. Here 64 elements would take two blocks, 68 bytes,
    // and the 12-byte buffer is still accepted, so the caller answers for the size.
    EXPECT_NO_THROW(GpuTensor::from_buffer(buf12, {1, 64}, DType::Q8_0, ctx));

    auto six =
        value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>(6, 1.0f), {2, 3}, "six"));
    EXPECT_EQ(six.buffer_size(), 24u);
    EXPECT_EQ(gpu_tensor_stop_message([&] {
                  (void)GpuTensor::from_slice(ctx, std::vector<float>(5, 1.0f), {2, 3}, "five");
              }),
              "buffer size does not match shape dimensions: 20 != 24");

    // uninitialized() stops for a block type even when the shape fills a whole block, as 256
    // elements do here.
    EXPECT_EQ(gpu_tensor_stop_message([&] {
                  GpuTensor::uninitialized(ctx, {1, 256}, DType::Q4_K, "q");
              }),
              "DType::size_of() is not defined for block-quantized types like Q4_K. Use "
              "buffer_size_for_shape() "
              "instead.");
    // A partial block is reported as an error value, not as a stop: 33 elements are one block of
    // 32 and one left over.
    auto bad = GpuTensor::zeros(ctx, {33}, DType::Q8_0, "q8");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "For Q8_0, the number of elements must be a multiple of 32");

    // A BF16 tensor of 4 elements is 2 f32 values: the f32 readback refuses it.
    auto b16 = value_or_fail(GpuTensor::zeros(ctx, {1, 2, 2}, DType::BF16, "b"));
    auto r = b16.to_array_3d();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("ShapeError"), std::string::npos);
    auto r2 = six.to_array_3d();
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().to_string(), "tensor rank is not 3");
}

TEST(GpuTensor, IdsViewsAndClones) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto a = value_or_fail(GpuTensor::zeros(ctx, {2, 3}, DType::F32, "a"));
    auto b = value_or_fail(GpuTensor::zeros(ctx, {2, 3}, DType::F32, "b"));
    // Ids are handed out in sequence. The step of exactly one holds because no other tensor is
    // created between these two.
    EXPECT_EQ(b.id(), a.id() + 1);
    GpuTensor c = a;
    // Copies and views are further handles on one tensor and keep its id, whereas slice() and
    // deep_clone() give a new one.
    EXPECT_EQ(c.id(), a.id());
    auto v = a.view({3, 2});
    EXPECT_EQ(v.id(), a.id());
    EXPECT_EQ(v.buffer(), a.buffer());
    EXPECT_EQ(a.view({6}).shape(), (std::vector<size_t>{6}));
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)a.view({4}); }),
              "cannot view tensor of shape [2, 3] as [4]; element count mismatch");

    auto t4 = GpuTensor::uninitialized(ctx, {2, 4, 5, 8}, DType::F32, "t4");
    // Batch and heads fold into the first dimension, 2 * 4 = 8, and the other two stay. The
    // refusals below each change one argument, so each reaches its own message.
    EXPECT_EQ(t4.view_4d_as_3d(8, 5, 8).shape(), (std::vector<size_t>{8, 5, 8}));
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t4.view_4d_as_3d(4, 5, 8); }),
              "first dimension must equal batch * heads");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t4.view_4d_as_3d(8, 4, 8); }),
              "second dimension must match");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t4.view_4d_as_3d(8, 5, 7); }), "third dimension must match");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)a.view_4d_as_3d(1, 2, 3); }),
              "can only view 4D tensors as 3D");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)a.dims3(); }), "tensor is not rank 3");
}

// Expects an F32 tensor, since it copies 4 bytes per element. A readback longer than that is cut
// off at the element count.
std::vector<float> read_f32(const GpuTensor& t) {
    auto b = value_or_fail(t.read_bytes());
    std::vector<float> v(t.element_count());
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

TEST(GpuTensor, SliceAndPermuteCopyTheRightElements) {
    VEMRIX_GPU_CONTEXT(ctx);
    auto slice = value_or_fail(GpuSlice::create(ctx));
    auto permute = value_or_fail(GpuPermute::create(ctx));
    std::vector<float> src(1 * 2 * 10 * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    auto t = value_or_fail(GpuTensor::from_slice(ctx, src, {1, 2, 10, 4}, "src"));

    // slice() and permute() record into this encoder. Their results are read only after finish()
    // has submitted the frame.
    auto frame = GpuFrameContext::begin(ctx);
    auto enc = frame.resources().encoder;
    const size_t off0[] = {0, 0, 0, 0}, size6[] = {1, 2, 6, 4};
    GpuTensor first6 = t.slice(enc, slice, off0, size6);
    const size_t off3[] = {0, 1, 3, 1}, box[] = {1, 1, 2, 3};
    GpuTensor inner = t.slice(enc, slice, off3, box);
    std::vector<float> p(2 * 3 * 4 * 5);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i);
    auto pt = value_or_fail(GpuTensor::from_slice(ctx, p, {2, 3, 4, 5}, "p"));
    const size_t axes[] = {0, 1, 3, 2};
    GpuTensor swapped = pt.permute(enc, permute, axes);
    auto p3 = value_or_fail(
        GpuTensor::from_slice(ctx, std::span<const float>(p.data(), 24), {2, 3, 4}, "p3"));
    const size_t axes3[] = {2, 0, 1};
    // Output dimension d takes source dimension axes[d], so {2, 3, 4} with axes {2, 0, 1} becomes
    // {4, 2, 3}.
    GpuTensor rotated = p3.permute(enc, permute, axes3);
    ASSERT_TRUE(frame.finish().ok());

    EXPECT_EQ(first6.shape(), (std::vector<size_t>{1, 2, 6, 4}));
    EXPECT_NE(first6.id(), t.id());
    auto f6 = read_f32(first6);
    // The source has 10 rows per h and the slice has 6, so row 6 of the result comes from row 10
    // of the source. Copying one contiguous run would fail at h = 1.
    for (size_t h = 0; h < 2; ++h)
        for (size_t s = 0; s < 6; ++s)
            for (size_t d = 0; d < 4; ++d)
                ASSERT_EQ(f6[(h * 6 + s) * 4 + d], src[(h * 10 + s) * 4 + d]);
    // The box starts at flat index 1 * 40 + 3 * 4 + 1 = 53 and takes 3 values; its second row
    // begins 4 further on, at 57.
    EXPECT_EQ(read_f32(inner), (std::vector<float>{53, 54, 55, 57, 58, 59}));

    EXPECT_EQ(swapped.shape(), (std::vector<size_t>{2, 3, 5, 4}));
    auto sw = read_f32(swapped);
    // The two leading dimensions stay in place, so a counts their 2 * 3 = 6 pairs together.
    for (size_t a = 0; a < 6; ++a)
        for (size_t i = 0; i < 4; ++i)
            for (size_t j = 0; j < 5; ++j)
                ASSERT_EQ(sw[(a * 5 + j) * 4 + i], p[(a * 4 + i) * 5 + j]);
    EXPECT_EQ(rotated.shape(), (std::vector<size_t>{4, 2, 3}));
    auto ro = read_f32(rotated);
    // For i = 1, j = 0, k = 0 the result index is 3 and the source index 12.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 4; ++k)
                ASSERT_EQ(ro[(k * 2 + i) * 3 + j], p[(i * 3 + j) * 4 + k]);

    // The first frame is finished, so the refused calls get a new encoder. The finish() at the end
    // shows that the stops leave the frame usable.
    auto frame2 = GpuFrameContext::begin(ctx);
    auto enc2 = frame2.resources().encoder;
    const size_t size11[] = {1, 2, 11, 4};
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t.slice(enc2, slice, off0, size11); }),
              "slice exceeds source tensor dimensions");
    const size_t three[] = {0, 0, 0};
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t.slice(enc2, slice, three, size6); }),
              "offset dimensions must match tensor rank");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)t.slice(enc2, slice, off0, three); }),
              "shape dimensions must match tensor rank");
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)pt.permute(enc2, permute, three); }),
              "permutation axes must match tensor rank");
    auto r3 = value_or_fail(GpuTensor::zeros(ctx, {2, 2, 2}, DType::F32, "r3"));
    const size_t off3d[] = {0, 0, 0}, size3d[] = {1, 1, 1};
    // Offsets and sizes have the tensor's rank here and the box fits, which leaves the 4D rule as
    // the reason to stop.
    EXPECT_EQ(gpu_tensor_stop_message([&] { (void)r3.slice(enc2, slice, off3d, size3d); }),
              "This slice is specialized for 4D tensors.");
    ASSERT_TRUE(frame2.finish().ok());
}

TEST(GpuTensor, DeepCloneKeepsTheValuesFromBeforeLaterWrites) {
    VEMRIX_GPU_CONTEXT(ctx);
    std::vector<float> v = {1, 2, 3, 4};
    auto src = value_or_fail(GpuTensor::from_slice(ctx, v, {4}, "src"));
    auto clone = value_or_fail(src.deep_clone("clone"));
    EXPECT_NE(clone.id(), src.id());
    EXPECT_NE(clone.buffer(), src.buffer());
    // A later frame overwrites the source.
    auto other =
        value_or_fail(GpuTensor::from_slice(ctx, std::vector<float>{9, 9, 9, 9}, {4}, "other"));
    auto frame = GpuFrameContext::begin(ctx);
    // Writes 16 bytes, four floats, into the buffer that src already holds, so src keeps its
    // handle and reads 9s afterwards. A clone sharing that buffer would read 9s too.
    wgpu::api().commandEncoderCopyBufferToBuffer(frame.resources().encoder, other.buffer(), 0,
                                                 src.buffer(), 0, 16);
    ASSERT_TRUE(frame.finish().ok());
    EXPECT_EQ(read_f32(src), (std::vector<float>{9, 9, 9, 9}));
    EXPECT_EQ(read_f32(clone), v);
}

}  // namespace
}  // namespace vemrix
