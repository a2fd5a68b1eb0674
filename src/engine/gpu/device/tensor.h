// GpuTensor: a shape and an element type over one GPU storage buffer, with a
// shared handle to the context whose device made it. Cloning shares the
// buffer; views relabel it; slice, permute and deep_clone copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/gpu/device/context.h"
#include "engine/tensor/dtype.h"
#include "engine/tensor/raw_tensor.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class GpuSlice;
class GpuPermute;
struct GpuRowChunk;

inline constexpr const char* kTensorLogTarget = "vemrix_transformers::gpu::tensor";

// Usages of every tensor buffer: bindable as storage, copy source and target.
inline constexpr wgpu::Flags kTensorUsage =
    wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::CopySrc;

// Product of the sizes (1 for an empty shape); stops on overflow.
size_t shape_element_count(std::span<const size_t> shape);
std::string format_shape(std::span<const size_t> shape);

class GpuTensor {
  public:
    GpuTensor() = default;

    // Wraps a buffer; for dense types the buffer must hold exactly the
    // shape's bytes (rounded up to whole 4-byte words), else the operation
    // stops with "buffer size does not match shape dimensions".
    static GpuTensor from_buffer(wgpu::BufferRef buffer, std::vector<size_t> shape, DType dtype,
                                 std::shared_ptr<WgpuContext> context);
    // Unwritten contents; dense types only (block types stop with the
    // DType::size_of message).
    // Buffer-creation errors surface in the enclosing frame's error scope.
    static GpuTensor uninitialized(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label);
    static Result<GpuTensor> zeros(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label);
    // A buffer the device fills with zeros (no host copy), created inside an
    // error scope: a buffer above the device's limits is an error value.
    static Result<GpuTensor> empty(const std::shared_ptr<WgpuContext>& context,
                                   std::vector<size_t> shape, DType dtype, const char* label);
    // One named tensor of the model's weights in a form the GPU kernels read
    // (see weight_upload.cpp for the rules by stored and requested type).
    static Result<GpuTensor> from_weights(const std::shared_ptr<WgpuContext>& context,
                                          const ModelWeights& weights, std::string_view name,
                                          std::optional<DType> requested, const char* label);
    // Exactly the raw view's bytes, of any type (block types as stored).
    static Result<GpuTensor> from_raw_bytes(const std::shared_ptr<WgpuContext>& context,
                                            const RawTensor& raw, const char* label);
    static Result<GpuTensor> from_slice(const std::shared_ptr<WgpuContext>& context,
                                        std::span<const float> values, std::vector<size_t> shape,
                                        const char* label);
    static Result<GpuTensor> from_array_1d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a);
    static Result<GpuTensor> from_array_2d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a);
    static Result<GpuTensor> from_array_2d_u32(const std::shared_ptr<WgpuContext>& context,
                                               const Array<uint32_t>& a);
    static Result<GpuTensor> from_array_3d_f32(const std::shared_ptr<WgpuContext>& context,
                                               const ArrayF32& a);

    const std::vector<size_t>& shape() const { return shape_; }
    size_t rank() const { return shape_.size(); }
    size_t element_count() const { return shape_element_count(shape_); }
    DType dtype() const { return dtype_; }
    uint64_t id() const { return id_; }
    // The tensor's one buffer; stops for a tensor held as row ranges.
    wgpu::Buffer buffer() const {
        if (chunks_) stop_row_split();
        return buffer_.get();
    }
    const wgpu::BufferRef& buffer_ref() const {
        if (chunks_) stop_row_split();
        return buffer_;
    }

    // ---- row ranges ----
    // A tensor larger than the context's storage-binding limit is held as
    // consecutive row ranges (along dimension 0), each in its own buffer that
    // fits one binding; it has no single buffer. Kernels that take such
    // tensors (projections, lookups, table additions) record one pass per
    // range; the others stop at buffer().
    bool is_row_split() const { return chunks_ != nullptr; }
    // The row ranges in order; a tensor in one buffer is its own single range.
    std::vector<GpuRowChunk> row_chunks() const;
    // Joins consecutive row ranges of one element type into one tensor.
    static GpuTensor from_row_chunks(std::vector<GpuRowChunk> chunks);
    // Row ranges [start, end) of `rows` rows of `row_bytes` each, every range
    // at most `limit` bytes and a multiple of `row_multiple` rows (but the
    // last). An error when one group of rows alone exceeds the limit.
    static Result<std::vector<std::pair<size_t, size_t>>> plan_row_ranges(size_t rows,
                                                                          uint64_t row_bytes,
                                                                          uint64_t limit,
                                                                          size_t row_multiple = 1);
    uint64_t buffer_size() const;
    // Bytes the tensor's elements take (whole 4-byte words; the buffer size
    // for block types). A pooled buffer may be larger than its tensor.
    uint64_t byte_size() const;
    const std::shared_ptr<WgpuContext>& context() const { return context_; }
    // Whether the buffer is a pooled temporary (valid only inside its frame).
    bool is_pooled() const { return pooled_; }
    // The share of the context's allocated-bytes count this tensor's buffer
    // holds (released with the last tensor or pool entry over the buffer).
    const std::shared_ptr<const void>& allocation() const { return allocation_; }
    GpuTensor&& with_allocation(std::shared_ptr<const void> share) && {
        allocation_ = std::move(share);
        return std::move(*this);
    }

    // ---- views (no GPU work) ----
    GpuTensor view(std::vector<size_t> new_shape) const;
    GpuTensor view_4d_as_3d(size_t first, size_t second, size_t third) const;
    std::array<size_t, 3> dims3() const;
    std::array<size_t, 4> dims4() const;

    // ---- copies ----
    // slice and permute are defined beside their kernels (gpu/kernels/layout).
    // Records a copy of the box at `offsets` with `sizes` into a new tensor
    // "sliced tensor" (rank-4 tensors only).
    GpuTensor slice(wgpu::CommandEncoder encoder, const GpuSlice& kernel,
                    std::span<const size_t> offsets, std::span<const size_t> sizes) const;
    // Records a copy with axis i of the result taken from source axis axes[i]
    // into a new tensor "permute output".
    GpuTensor permute(wgpu::CommandEncoder encoder, const GpuPermute& kernel,
                      std::span<const size_t> axes) const;
    // An independent copy, submitted at once on the context's queue.
    Result<GpuTensor> deep_clone(const char* label) const;

    // ---- readback ----
    // Reads a rank-3 tensor as f32 values after the frame that wrote it was
    // finished. A pooled tensor is refused: another frame may already have
    // taken its buffer; stage its readback inside its frame instead
    // (GpuFrameContext::stage_readback).
    Result<ArrayF32> to_array_3d() const;
    // The buffer's bytes (same rules as to_array_3d, any rank and type).
    Result<std::vector<uint8_t>> read_bytes() const;

    static uint64_t next_id();
    // The array uploads' common step (label "tensor from ndarray").
    static Result<GpuTensor> upload_array_bytes(const std::shared_ptr<WgpuContext>& context,
                                                std::vector<size_t> shape, DType dtype,
                                                std::span<const uint8_t> bytes) {
        return upload_bytes(context, std::move(shape), dtype, bytes, "tensor from ndarray");
    }
    // Counts `bytes` into the context's allocated bytes until the returned
    // share is released.
    static std::shared_ptr<const void> track_allocation(const std::shared_ptr<WgpuContext>& context,
                                                        uint64_t bytes);

  private:
    friend class GpuTensorPool;
    // A tensor over an existing pooled buffer, keeping its id.
    static GpuTensor pooled(wgpu::BufferRef buffer, std::vector<size_t> shape, uint64_t id,
                            std::shared_ptr<WgpuContext> context);

    [[noreturn]] void stop_row_split() const;
    // Uploads bytes of a tensor: one buffer when they fit a binding, else row ranges.
    static Result<GpuTensor> upload_bytes(const std::shared_ptr<WgpuContext>& context,
                                          std::vector<size_t> shape, DType dtype,
                                          std::span<const uint8_t> bytes, const char* label);

    std::vector<size_t> shape_;
    wgpu::BufferRef buffer_;
    std::shared_ptr<const std::vector<GpuRowChunk>> chunks_;
    std::shared_ptr<WgpuContext> context_;
    std::shared_ptr<const void> allocation_;
    uint64_t id_ = 0;
    DType dtype_ = DType::F32;
    bool pooled_ = false;
};

// Rows [row_start, row_start + tensor.shape()[0]) of a larger tensor.
struct GpuRowChunk {
    size_t row_start = 0;
    GpuTensor tensor;
};

// Copies `size` bytes of `source` into a new map-readable buffer inside
// `encoder`, to be mapped after the encoder's commands were submitted.
wgpu::BufferRef record_staging_copy(WgpuContext& context, wgpu::CommandEncoder encoder,
                                    wgpu::Buffer source, uint64_t size);
// Maps a staging buffer filled by an earlier submission (`submission`) and
// returns its bytes, waiting at most the context's readback time limit
// (then a GpuTimeoutError "buffer_map_read").
Result<std::vector<uint8_t>> map_staging_buffer(WgpuContext& context, wgpu::Buffer staging,
                                                uint64_t size, const GpuSubmission& submission);
// Reinterprets bytes as f32 values in the given rank-3 shape.
Result<ArrayF32> bytes_to_array_3d(std::span<const uint8_t> bytes, std::span<const size_t> shape);

}  // namespace vemrix
