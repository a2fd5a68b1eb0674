/*
 * Makes tensors over storage buffers, uploads host data into them and copies them back. Host
 * uploads end in upload_bytes, which makes one buffer or, above the context's binding limit,
 * several row ranges joined by from_row_chunks. Finished buffers pass through from_buffer, which
 * checks the size and gives the tensor its id; the maker then attaches a share that counts the
 * bytes in the context until the last holder is gone. Reading goes the other way: record a copy
 * into a staging buffer, submit it, then map the staging buffer with the token of that submission.
 */
#include "engine/gpu/device/tensor.h"

#include <cstring>
#include <limits>

#include "engine/base/log.h"
#include "engine/gpu/device/timed_readback.h"
#include "engine/gpu/device/traffic.h"

namespace vemrix {

namespace {

std::atomic<uint64_t> g_next_id{0};

}  // namespace

// The division tests for overflow before the multiplication, and the zero test keeps it from
// dividing by zero. A zero size makes the product 0 from there on, so [0, 2^40, 2^40] gives 0,
// while [2^40, 2^40, 0] stops at its second size with a 64-bit size_t.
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
// Takes its bytes off the context's count when destroyed. It cannot be copied, because a second
// destructor would subtract the same bytes twice; sharing goes through the shared_ptr that
// track_allocation returns.
struct AllocationShare {
    AllocationShare(std::weak_ptr<WgpuContext> c, uint64_t b) : context(std::move(c)), bytes(b) {}
    AllocationShare(const AllocationShare&) = delete;
    AllocationShare& operator=(const AllocationShare&) = delete;
    // Weak, so that a share that outlives its tensors does not keep the context alive; once the
    // context is gone there is no count left to correct.
    std::weak_ptr<WgpuContext> context;
    uint64_t bytes;
    ~AllocationShare() {
        if (auto c = context.lock()) c->sub_allocated_bytes(bytes);
    }
};
}  // namespace

// Adds the bytes at once and ties their removal to the returned handle. Copies and views of a
// tensor copy the handle, so the bytes are subtracted once, with the last of them. Without a
// context nothing is counted and the share is null.
std::shared_ptr<const void> GpuTensor::track_allocation(const std::shared_ptr<WgpuContext>& context,
                                                        uint64_t bytes) {
    if (!context) return nullptr;
    context->add_allocated_bytes(bytes);
    return std::make_shared<const AllocationShare>(context, bytes);
}

// Relaxed order is enough: ids only have to differ between calls, and no other data is published
// through the counter.
uint64_t GpuTensor::next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// Asks the buffer itself, so spare room in a pooled buffer is included; byte_size gives what the
// elements need. A split tensor sums its ranges, and a tensor without a buffer has size 0.
uint64_t GpuTensor::buffer_size() const {
    if (chunks_) {
        uint64_t n = 0;
        for (const GpuRowChunk& c : *chunks_) n += c.tensor.buffer_size();
        return n;
    }
    return buffer_ ? wgpu::api().bufferGetSize(buffer_.get()) : 0;
}

// Block types have no size per element, so the buffer's size stands in for it. For dense types the
// shape decides: three elements of a 2-byte type take 6 bytes and give 8.
uint64_t GpuTensor::byte_size() const {
    if (dtype_is_block(dtype_)) return buffer_size();
    return round_up4(static_cast<uint64_t>(element_count()) * dtype_size_of(dtype_));
}

// A missing buffer counts as 0 bytes and so passes only for a dense shape without elements. Block
// types are not checked, so their callers answer for the size. The tensor gets a new id but no
// allocation share; the functions that create buffers attach one afterwards.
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

// Skips the size check of from_buffer, since a pooled buffer may be larger than the shape needs,
// and takes the caller's id instead of a new one. The pooled mark makes read_bytes refuse the
// tensor, and views inherit it.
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
    // Computed before the shape is moved into from_buffer, which then expects exactly this rounded
    // size.
    const uint64_t size = round_up4(static_cast<uint64_t>(shape_element_count(shape)) * elem);
    wgpu::BufferRef buf = create_raw_buffer(context->device(), label, size, kTensorUsage);
    GpuTensor t = from_buffer(std::move(buf), std::move(shape), dtype, context);
    t.allocation_ = track_allocation(context, size);
    return t;
}

Result<GpuTensor> GpuTensor::zeros(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label) {
    VEMRIX_TRY(size_t size, buffer_size_for_shape(dtype, shape));
    // The zeros are built in host memory and uploaded, so this needs as much host memory as the
    // tensor is large; empty() avoids that.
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
    // Host bytes must match the shape without padding: three elements of a 2-byte type are 6 bytes
    // here, not the 8 of their buffer. A mismatch stops instead of returning an error. Block types
    // go on unchecked.
    if (!dtype_is_block(raw.dtype)) {
        const uint64_t expected =
            static_cast<uint64_t>(shape_element_count(raw.shape)) * dtype_size_of(raw.dtype);
        if (expected != raw.bytes.size())
            invariant_stopf("buffer size does not match shape dimensions: {} != {}",
                            raw.bytes.size(), expected);
    }
    return upload_bytes(context, raw.shape, raw.dtype, raw.bytes, label);
}

Result<GpuTensor> GpuTensor::upload_bytes(const std::shared_ptr<WgpuContext>& context,
                                          std::vector<size_t> shape, DType dtype,
                                          std::span<const uint8_t> bytes, const char* label) {
    const uint64_t limit = context->storage_binding_limit();
    // Only dimension 0 is ever split, so a tensor of one dimension or with fewer than two rows
    // stays in one buffer whatever its size.
    if (bytes.size() <= limit || shape.size() < 2 || shape[0] < 2) {
        VEMRIX_TRY(wgpu::BufferRef buf, context->create_buffer(label, bytes.size(), kTensorUsage,
                                                               bytes.data(), bytes.size()));
        GpuTensor t = from_buffer(std::move(buf), std::move(shape), dtype, context);
        t.allocation_ = track_allocation(context, t.buffer_size());
        return t;
    }
    const size_t rows = shape[0];
    // Ranges are cut at multiples of row_bytes, so a remainder would shift or lose bytes. This
    // matters most for block types, whose byte count from_raw_bytes does not compare with the
    // shape.
    if (bytes.size() % rows != 0)
        return make_error("tensor '{}' of {} bytes does not divide into its {} rows", label,
                          bytes.size(), rows);
    const uint64_t row_bytes = bytes.size() / rows;
    // Rows of a 2-byte type with an odd width share words: ranges of even
    // row counts keep every range on whole elements of its own.
    size_t multiple = 1;
    // A row of three 2-byte elements is 6 bytes, so a range of one row would be padded to 8 and
    // leave a gap when the ranges are read back and joined. Two rows make 12 bytes, which are
    // whole words. Only the last range may have an odd row count, and its padding falls at the
    // very end.
    if (!dtype_is_block(dtype) && dtype_size_of(dtype) == 2 && (row_bytes / 2) % 2 != 0)
        multiple = 2;
    VEMRIX_TRY(auto ranges, plan_row_ranges(rows, row_bytes, limit, multiple));
    VEMRIX_DEBUG(kTensorLogTarget, "tensor '{}' ({} bytes) goes up as {} row ranges", label,
                 bytes.size(), ranges.size());
    std::vector<GpuRowChunk> chunks;
    for (const auto& [r0, r1] : ranges) {
        std::vector<size_t> part_shape = shape;
        part_shape[0] = r1 - r0;
        // With rows of 12 bytes, the range (2, 4) takes 24 bytes from offset 24.
        const auto part = bytes.subspan(r0 * row_bytes, (r1 - r0) * row_bytes);
        // If a later range fails, the early return destroys the chunks made so far, which releases
        // their buffers and takes their bytes off the count.
        VEMRIX_TRY(wgpu::BufferRef buf, context->create_buffer(label, part.size(), kTensorUsage,
                                                               part.data(), part.size()));
        GpuTensor t = from_buffer(std::move(buf), std::move(part_shape), dtype, context);
        // Each range carries its own share; the joined tensor has none, so the bytes are not
        // counted twice.
        t.allocation_ = track_allocation(context, t.buffer_size());
        chunks.push_back(GpuRowChunk{r0, std::move(t)});
    }
    return from_row_chunks(std::move(chunks));
}

// Fits as many whole groups of rows as the limit allows into each range. Five rows of 6 bytes with
// limit 30 and multiple 2 make groups of 12 bytes; two groups fit, so each range has up to 4 rows:
// (0, 4) and (4, 5). Zero rows give an empty list.
Result<std::vector<std::pair<size_t, size_t>>> GpuTensor::plan_row_ranges(size_t rows,
                                                                          uint64_t row_bytes,
                                                                          uint64_t limit,
                                                                          size_t multiple) {
    if (multiple == 0) multiple = 1;
    const uint64_t group = row_bytes * multiple;
    // This also keeps the next division valid: a group of 0 bytes would divide by zero, and one
    // above the limit would give a step of 0 rows and a loop that never ends.
    if (group == 0 || group > limit)
        return make_error("a row of {} bytes does not fit the storage-binding limit of {} bytes",
                          row_bytes, limit);
    const size_t per = static_cast<size_t>(limit / group) * multiple;
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t r = 0; r < rows; r += per) out.emplace_back(r, std::min(rows, r + per));
    return out;
}

// Reads chunks_ for the message, so callers test that the tensor is split before they call it.
void GpuTensor::stop_row_split() const {
    invariant_stopf(
        "tensor {} is held as {} row ranges (above the storage-binding limit); this kernel "
        "takes one buffer",
        format_shape(shape_), chunks_->size());
}

// Copies tensor handles, not GPU data, so a kernel can loop over the result whether or not the
// tensor is split.
std::vector<GpuRowChunk> GpuTensor::row_chunks() const {
    if (chunks_) return *chunks_;
    return {GpuRowChunk{0, *this}};
}

GpuTensor GpuTensor::from_row_chunks(std::vector<GpuRowChunk> chunks) {
    if (chunks.empty()) invariant_stop("a tensor needs at least one row range");
    // A single range that starts at row 0 is already the whole tensor, so it is returned unchanged
    // with its id, buffer and share.
    if (chunks.size() == 1 && chunks.front().row_start == 0) return chunks.front().tensor;
    const GpuTensor& first = chunks.front().tensor;
    size_t rows = 0;
    for (const GpuRowChunk& c : chunks) {
        const GpuTensor& t = c.tensor;
        // Each range must start where the previous one ended, which rules out gaps, overlaps and a
        // first row other than 0. The rank tests come before the comparison of the other
        // dimensions because that one skips dimension 0 and reads as many sizes from both shapes.
        // Ranges that are themselves split are refused.
        if (c.row_start != rows || t.rank() != first.rank() || t.rank() == 0 ||
            t.dtype() != first.dtype() || t.is_row_split() ||
            !std::equal(t.shape().begin() + 1, t.shape().end(), first.shape().begin() + 1))
            invariant_stop("row ranges must be consecutive parts of one tensor");
        rows += t.shape()[0];
    }
    // The joined tensor has no buffer of its own, which is why buffer() stops for it. The constant
    // list of ranges is shared by its copies and keeps their buffers alive.
    GpuTensor out;
    out.shape_ = first.shape();
    out.shape_[0] = rows;
    out.context_ = first.context_;
    out.id_ = next_id();
    out.dtype_ = first.dtype();
    out.chunks_ = std::make_shared<const std::vector<GpuRowChunk>>(std::move(chunks));
    return out;
}

// Passes the floats on as raw bytes without conversion, so the size check in from_raw_bytes also
// covers the value count: shape [2, 3] needs 24 bytes, that is 6 values.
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
    // A copy that still has other strides cannot be read as one run of bytes from data(), so it
    // becomes an error rather than an upload in the wrong element order.
    if (!standard.is_standard_layout()) return Error("failed to get slice from ndarray");
    std::vector<size_t> shape(standard.shape().begin(), standard.shape().end());
    const size_t bytes = standard.size() * sizeof(T);
    // The byte count comes from the array itself, so the comparison in from_raw_bytes is not
    // needed. The local array holds the bytes during the call.
    return GpuTensor::upload_array_bytes(
        context, std::move(shape), dtype,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(standard.data()), bytes));
}

}  // namespace

// In these typed entry points a wrong rank stops, while a failed upload comes back as an error
// value.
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

// The result keeps the id, buffer, share and pooled mark; only the shape differs, so [2, 6] may
// become [3, 4] over the same 12 elements in the same order. A split tensor accepts only its own
// shape, because its ranges are cut along dimension 0.
GpuTensor GpuTensor::view(std::vector<size_t> new_shape) const {
    if (chunks_ && new_shape != shape_)
        invariant_stopf("a tensor held as row ranges cannot be viewed as {}",
                        format_shape(new_shape));
    if (shape_element_count(shape_) != shape_element_count(new_shape))
        invariant_stopf("cannot view tensor of shape {} as {}; element count mismatch",
                        format_shape(shape_), format_shape(new_shape));
    GpuTensor t = *this;
    t.shape_ = std::move(new_shape);
    return t;
}

// Only the first two dimensions merge, which leaves the element order as it is: [2, 8, 10, 64]
// becomes [16, 10, 64]. The caller states the result in full, and a differing size stops.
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
    if (chunks_) stop_row_split();
    // The size the elements need, not that of the buffer: a pooled source may have spare room, and
    // a larger copy would fail the size check of from_buffer.
    const uint64_t size = byte_size();
    VEMRIX_TRY(wgpu::BufferRef buf, context_->create_buffer(label, size, kTensorUsage));
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("GpuTensor::deep_clone encoder");
    // Errors from here to the submission are collected by the pop below. Nothing may return in
    // between, or the context's error scopes would be left unbalanced.
    context_->push_error_scopes();
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(context_->device(), &d));
    if (size > 0)
        a.commandEncoderCopyBufferToBuffer(enc.get(), buffer_.get(), 0, buf.get(), 0, size);
    // The submission's token is dropped, as no readback waits on this copy, and it carries no cost
    // for the pacer.
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    (void)context_->submissions().submit(cmd.get());
    VEMRIX_TRY_STATUS(context_->pop_error_scopes());
    GpuTensor t = from_buffer(std::move(buf), shape_, dtype_, context_);
    t.allocation_ = track_allocation(context_, size);
    return t;
}

// Only records the copy: the staging buffer holds the data once the encoder's commands have been
// submitted and run, and the caller keeps it alive until it is mapped. A separate buffer is needed
// because WebGPU by default lets a map-readable buffer be a copy target but not a storage buffer.
wgpu::BufferRef record_staging_copy(WgpuContext& context, wgpu::CommandEncoder encoder,
                                    wgpu::Buffer source, uint64_t size) {
    wgpu::BufferRef staging =
        create_raw_buffer(context.device(), "staging readback buffer", size,
                          wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst);
    if (size > 0)
        wgpu::api().commandEncoderCopyBufferToBuffer(encoder, source, 0, staging.get(), 0, size);
    return staging;
}

// The token lets the wait report its outcome for this very submission, so a time-out marks the
// right work as left.
Result<std::vector<uint8_t>> map_staging_buffer(WgpuContext& context, wgpu::Buffer staging,
                                                uint64_t size, const GpuSubmission& submission) {
    if (size == 0) invariant_stop("cannot map an empty buffer range");
    TimedReadbackOptions limits;
    limits.timeout = context.readback_timeout();
    return read_buffer_with_timeout(context, staging, size, limits, nullptr, submission);
}

// The shape must have three entries, as the last line reads them by index; to_array_3d checks the
// rank first. Overflow and a wrong element count are error values here, unlike in
// shape_element_count. Shape [1, 2, 3] needs 24 bytes.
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
    // Copying keeps the bits unchanged and does not depend on the alignment of the source bytes.
    // An empty span may have a null pointer, hence the test.
    if (n > 0) std::memcpy(values.data(), bytes.data(), bytes.size());
    return ArrayF32::from_vector(Shape{shape[0], shape[1], shape[2]}, values);
}

Result<std::vector<uint8_t>> GpuTensor::read_bytes() const {
    if (pooled_)
        return Error(
            "a pooled tensor cannot be read back after its frame: another frame may have taken its "
            "buffer; "
            "stage the readback inside the frame");
    // The ranges are read one after another, each with its own submission, wait and time limit.
    // Appending them in order restores the rows, and the first range that fails ends the whole
    // read.
    if (chunks_) {
        std::vector<uint8_t> all;
        for (const GpuRowChunk& c : *chunks_) {
            VEMRIX_TRY(std::vector<uint8_t> part, c.tensor.read_bytes());
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    const uint64_t size = byte_size();
    if (size == 0) invariant_stop("cannot map an empty buffer range");
    // Work a timed-out call left is not this readback's to wait for.
    VEMRIX_TRY_STATUS(settle_left_work(*context_));
    const wgpu::Api& a = wgpu::api();
    wgpu::CommandEncoderDescriptor d{};
    d.label = wgpu::sv("readback encoder");
    // Pushed only after older work is settled, because that step can return early and would leave
    // the scopes open. The staging buffer is created inside them, so its errors also surface at
    // the pop.
    context_->push_error_scopes();
    auto enc = wgpu::CommandEncoderRef::adopt(a.deviceCreateCommandEncoder(context_->device(), &d));
    wgpu::BufferRef staging = record_staging_copy(*context_, enc.get(), buffer_.get(), size);
    auto cmd = wgpu::CommandBufferRef::adopt(a.commandEncoderFinish(enc.get(), nullptr));
    const GpuSubmission submission = context_->submissions().submit(cmd.get());
    VEMRIX_TRY_STATUS(context_->pop_error_scopes());
    return map_staging_buffer(*context_, staging.get(), size, submission);
}

Result<ArrayF32> GpuTensor::to_array_3d() const {
    // Checked before reading, so a wrong rank costs no GPU work and bytes_to_array_3d gets its
    // three sizes.
    if (rank() != 3) return Error("tensor rank is not 3");
    VEMRIX_TRY(auto bytes, read_bytes());
    // A 2-byte type with an odd count carries padding; the element rule below
    // compares the shape with the f32 values the bytes hold.
    return bytes_to_array_3d(bytes, shape_);
}

}  // namespace vemrix
