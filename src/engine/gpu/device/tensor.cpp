#include "engine/gpu/device/tensor.h"

#include <cstring>
#include <limits>

#include "engine/base/log.h"
#include "engine/gpu/device/traffic.h"

namespace vemrix {

namespace {

std::atomic<uint64_t> g_next_id{0};

struct MapRequest {
    bool done = false;
    wgpu::MapAsyncStatus status{};
    std::string message;
};

}  // namespace

size_t shape_element_count(std::span<const size_t> shape) {
    size_t n = 1;
    for (size_t d : shape) {
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d)
            invariant_stop("tensor shape overflows");
        n *= d;
    }
    return n;
}

std::string format_shape(std::span<const size_t> shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

namespace {
struct AllocationShare {
    AllocationShare(std::weak_ptr<WgpuContext> c, uint64_t b) : context(std::move(c)), bytes(b) {}
    AllocationShare(const AllocationShare&) = delete;
    AllocationShare& operator=(const AllocationShare&) = delete;
    std::weak_ptr<WgpuContext> context;
    uint64_t bytes;
    ~AllocationShare() {
        if (auto c = context.lock()) c->sub_allocated_bytes(bytes);
    }
};
}  // namespace

std::shared_ptr<const void> GpuTensor::track_allocation(const std::shared_ptr<WgpuContext>& context,
                                                        uint64_t bytes) {
    if (!context) return nullptr;
    context->add_allocated_bytes(bytes);
    return std::make_shared<const AllocationShare>(context, bytes);
}

uint64_t GpuTensor::next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

uint64_t GpuTensor::buffer_size() const {
    return buffer_ ? wgpu::api().bufferGetSize(buffer_.get()) : 0;
}

GpuTensor GpuTensor::from_buffer(wgpu::BufferRef buffer, std::vector<size_t> shape, DType dtype,
                                 std::shared_ptr<WgpuContext> context) {
    if (!dtype_is_block(dtype)) {
        const uint64_t expected =
            static_cast<uint64_t>(shape_element_count(shape)) * dtype_size_of(dtype);
        const uint64_t actual = buffer ? wgpu::api().bufferGetSize(buffer.get()) : 0;
        // Buffers are whole 4-byte words: a 2-byte type with an odd count has
        // two bytes of padding.
        if (actual != round_up4(expected))
            invariant_stopf("buffer size does not match shape dimensions: {} != {}", actual,
                            expected);
    }
    GpuTensor t;
    t.shape_ = std::move(shape);
    t.buffer_ = std::move(buffer);
    t.context_ = std::move(context);
    t.id_ = next_id();
    t.dtype_ = dtype;
    return t;
}

GpuTensor GpuTensor::pooled(wgpu::BufferRef buffer, std::vector<size_t> shape, uint64_t id,
                            std::shared_ptr<WgpuContext> context) {
    GpuTensor t;
    t.shape_ = std::move(shape);
    t.buffer_ = std::move(buffer);
    t.context_ = std::move(context);
    t.id_ = id;
    t.dtype_ = DType::F32;
    t.pooled_ = true;
    return t;
}

GpuTensor GpuTensor::uninitialized(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label) {
    const size_t elem = dtype_size_of(dtype);  // stops for block types
    const uint64_t size = round_up4(static_cast<uint64_t>(shape_element_count(shape)) * elem);
    wgpu::BufferRef buf = create_raw_buffer(context->device(), label, size, kTensorUsage);
    GpuTensor t = from_buffer(std::move(buf), std::move(shape), dtype, context);
    t.allocation_ = track_allocation(context, size);
    return t;
}

Result<GpuTensor> GpuTensor::zeros(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label) {
    VEMRIX_TRY(size_t size, buffer_size_for_shape(dtype, shape));
    std::vector<uint8_t> host(size, 0);
    VEMRIX_TRY(wgpu::BufferRef buf,
               context->create_buffer(label, size, kTensorUsage, host.data(), host.size()));
    GpuTensor t = from_buffer(std::move(buf), std::move(shape), dtype, context);
    t.allocation_ = track_allocation(context, t.buffer_size());
    return t;
}

Result<GpuTensor> GpuTensor::empty(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label) {
    VEMRIX_TRY(size_t size, buffer_size_for_shape(dtype, shape));
    VEMRIX_TRY(wgpu::BufferRef buf, context->create_buffer(label, round_up4(size), kTensorUsage));
    GpuTensor t = from_buffer(std::move(buf), std::move(shape), dtype, context);
    t.allocation_ = track_allocation(context, t.buffer_size());
    return t;
}

Result<GpuTensor> GpuTensor::from_raw_bytes(const std::shared_ptr<WgpuContext>& context,
                                            const RawTensor& raw, const char* label) {
    VEMRIX_INFO(kTensorLogTarget, "uploading tensor '{}': dtype={}, shape={} ({} MB)", label,
                raw.dtype, format_shape(raw.shape),
                static_cast<double>(raw.bytes.size()) / 1048576.0);
    if (!dtype_is_block(raw.dtype)) {
        const uint64_t expected =
            static_cast<uint64_t>(shape_element_count(raw.shape)) * dtype_size_of(raw.dtype);
        if (expected != raw.bytes.size())
            invariant_stopf("buffer size does not match shape dimensions: {} != {}",
                            raw.bytes.size(), expected);
    }
    VEMRIX_TRY(wgpu::BufferRef buf, context->create_buffer(label, raw.bytes.size(), kTensorUsage,
                                                           raw.bytes.data(), raw.bytes.size()));
    GpuTensor t = from_buffer(std::move(buf), raw.shape, raw.dtype, context);
    t.allocation_ = track_allocation(context, t.buffer_size());
    return t;
}

Result<GpuTensor> GpuTensor::from_slice(const std::shared_ptr<WgpuContext>& context,
                                        std::span<const float> values, std::vector<size_t> shape,
                                        const char* label) {
    RawTensor raw = RawTensor::borrowed(
        label, std::move(shape), DType::F32,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                 values.size() * sizeof(float)),
        nullptr);
    return from_raw_bytes(context, raw, label);
}

namespace {

template <typename T>
Result<GpuTensor> upload_array(const std::shared_ptr<WgpuContext>& context, const Array<T>& a,
                               DType dtype) {
    // Standard layout, copying only when the strides differ.
    Array<T> standard = a.is_standard_layout() ? a : a.to_owned();
    if (!standard.is_standard_layout()) return Error("failed to get slice from ndarray");
    std::vector<size_t> shape(standard.shape().begin(), standard.shape().end());
    const size_t bytes = standard.size() * sizeof(T);
    VEMRIX_TRY(wgpu::BufferRef buf, context->create_buffer("tensor from ndarray", bytes,
                                                           kTensorUsage, standard.data(), bytes));
    GpuTensor t = GpuTensor::from_buffer(std::move(buf), std::move(shape), dtype, context);
    const uint64_t size = t.buffer_size();
    return std::move(t).with_allocation(GpuTensor::track_allocation(context, size));
}

}  // namespace

Result<GpuTensor> GpuTensor::from_array_1d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a) {
    if (a.ndim() != 1) invariant_stop("from_array_1d_f32: array is not one-dimensional");
    return upload_array(context, a, DType::F32);
}

Result<GpuTensor> GpuTensor::from_array_2d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a) {
    if (a.ndim() != 2) invariant_stop("from_array_2d_f32: array is not two-dimensional");
    return upload_array(context, a, DType::F32);
}

Result<GpuTensor> GpuTensor::from_array_2d_u32(const std::shared_ptr<WgpuContext>& context,
                                               const Array<uint32_t>& a) {
    if (a.ndim() != 2) invariant_stop("from_array_2d_u32: array is not two-dimensional");
    return upload_array(context, a, DType::U32);
}

Result<GpuTensor> GpuTensor::from_array_3d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a) {
    if (a.ndim() != 3) invariant_stop("from_array_3d_f32: array is not three-dimensional");
    return upload_array(context, a, DType::F32);
}

GpuTensor GpuTensor::view(std::vector<size_t> new_shape) const {
    if (shape_element_count(shape_) != shape_element_count(new_shape))
        invariant_stopf("cannot view tensor of shape {} as {}; element count mismatch",
                        format_shape(shape_), format_shape(new_shape));
    GpuTensor t = *this;
    t.shape_ = std::move(new_shape);
    return t;
}

GpuTensor GpuTensor::view_4d_as_3d(size_t first, size_t second, size_t third) const {
    if (shape_.size() != 4) invariant_stop("can only view 4D tensors as 3D");
    if (first != shape_[0] * shape_[1]) invariant_stop("first dimension must equal batch * heads");
    if (second != shape_[2]) invariant_stop("second dimension must match");
    if (third != shape_[3]) invariant_stop("third dimension must match");
    return view({first, second, third});
}

std::array<size_t, 3> GpuTensor::dims3() const {
    if (shape_.size() != 3) invariant_stop("tensor is not rank 3");
    return {shape_[0], shape_[1], shape_[2]};
}

std::array<size_t, 4> GpuTensor::dims4() const {
    if (shape_.size() != 4) invariant_stop("tensor is not rank 4");
    return {shape_[0], shape_[1], shape_[2], shape_[3]};
}

Result<GpuTensor> GpuTensor::deep_clone(const char* label) const {
    const uint64_t size = buffer_size();
    VEMRIX_TRY(wgpu::BufferRef buf, context_->create_buffer(label, size, kTensorUsage));
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("GpuTensor::deep_clone encoder");
    context_->push_error_scopes();
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(context_->device(), &d));
    if (size > 0)
        a.commandEncoderCopyBufferToBuffer(enc.get(), buffer_.get(), 0, buf.get(), 0, size);
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    wgpu::CommandBuffer raw = cmd.get();
    a.queueSubmit(context_->queue(), 1, &raw);
    VEMRIX_TRY_STATUS(context_->pop_error_scopes());
    GpuTensor t = from_buffer(std::move(buf), shape_, dtype_, context_);
    t.allocation_ = track_allocation(context_, size);
    return t;
}

wgpu::BufferRef record_staging_copy(WgpuContext& context, wgpu::CommandEncoder encoder,
                                    wgpu::Buffer source, uint64_t size) {
    wgpu::BufferRef staging =
        create_raw_buffer(context.device(), "staging readback buffer", size,
                          wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst);
    if (size > 0)
        wgpu::api().commandEncoderCopyBufferToBuffer(encoder, source, 0, staging.get(), 0, size);
    return staging;
}

Result<std::vector<uint8_t>> map_staging_buffer(WgpuContext& context, wgpu::Buffer staging,
                                                uint64_t size) {
    if (size == 0) invariant_stop("cannot map an empty buffer range");
    const wgpu::Api& a = wgpu::api();
    MapRequest req;
    wgpu::BufferMapCallbackInfo cb{};
    cb.mode = wgpu::CallbackMode::AllowProcessEvents;
    cb.callback = [](wgpu::MapAsyncStatus status, wgpu::StringView message, void* u1, void*) {
        auto* r = static_cast<MapRequest*>(u1);
        r->status = status;
        if (message.data != nullptr)
            r->message = message.length == wgpu::kStrlen
                             ? std::string(message.data)
                             : std::string(message.data, message.length);
        r->done = true;
    };
    cb.userdata1 = &req;
    a.bufferMapAsync(staging, wgpu::MapMode::Read, 0, static_cast<size_t>(size), cb);
    context.wait_until([&] { return req.done; });
    VEMRIX_DEBUG(kTensorLogTarget, "GPU poll ok: {}", static_cast<uint32_t>(req.status));
    if (req.status != wgpu::MapAsyncStatus::Success)
        return make_error("buffer mapping failed: {}",
                          req.message.empty() ? "unknown error" : req.message);
    const void* src = a.bufferGetConstMappedRange(staging, 0, static_cast<size_t>(size));
    if (src == nullptr) {
        a.bufferUnmap(staging);
        return Error("buffer mapping failed: no mapped range");
    }
    std::vector<uint8_t> out(static_cast<size_t>(size));
    std::memcpy(out.data(), src, out.size());
    count_gpu_read_back(out.size());
    a.bufferUnmap(staging);
    return out;
}

Result<ArrayF32> bytes_to_array_3d(std::span<const uint8_t> bytes, std::span<const size_t> shape) {
    if (bytes.size() % 4 != 0) invariant_stop("readback byte count is not a multiple of 4");
    const size_t n = bytes.size() / 4;
    size_t count = 1;
    for (size_t d : shape) {
        if (d != 0 && count > std::numeric_limits<size_t>::max() / d)
            return Error("ShapeError/Overflow: arithmetic overflow");
        count *= d;
    }
    if (count != n) return shape_error_incompatible_shape();
    std::vector<float> values(n);
    if (n > 0) std::memcpy(values.data(), bytes.data(), bytes.size());
    return ArrayF32::from_vector(Shape{shape[0], shape[1], shape[2]}, values);
}

Result<std::vector<uint8_t>> GpuTensor::read_bytes() const {
    if (pooled_)
        return Error(
            "a pooled tensor cannot be read back after its frame: another frame may have taken its "
            "buffer; "
            "stage the readback inside the frame");
    const uint64_t size = buffer_size();
    if (size == 0) invariant_stop("cannot map an empty buffer range");
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("readback encoder");
    context_->push_error_scopes();
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(context_->device(), &d));
    wgpu::BufferRef staging = record_staging_copy(*context_, enc.get(), buffer_.get(), size);
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    wgpu::CommandBuffer raw = cmd.get();
    a.queueSubmit(context_->queue(), 1, &raw);
    VEMRIX_TRY_STATUS(context_->pop_error_scopes());
    return map_staging_buffer(*context_, staging.get(), size);
}

Result<ArrayF32> GpuTensor::to_array_3d() const {
    if (rank() != 3) return Error("tensor rank is not 3");
    VEMRIX_TRY(auto bytes, read_bytes());
    // A 2-byte type with an odd count carries padding; the element rule below
    // compares the shape with the f32 values the bytes hold.
    return bytes_to_array_3d(bytes, shape_);
}

}  // namespace vemrix
