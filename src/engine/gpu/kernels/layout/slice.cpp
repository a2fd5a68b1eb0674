/*
 * Copies a rectangular window out of a rank-4 tensor with one GPU pass. GpuTensor::slice checks
 * that the window lies inside the source, allocates an output of the window's size and calls
 * GpuSlice::encode. That turns the source shape into strides, adds the offsets and the destination
 * shape, and records the copy through the shared copy kernel.
 */
#include "engine/gpu/kernels/layout/slice.h"

#include "engine/gpu/device/tensor.h"

namespace vemrix {

namespace {
struct SliceUniforms {
    uint32_t src_strides[4];
    uint32_t dst_shape[4];
    uint32_t offsets[4];
    uint32_t count;
    uint32_t padding[3];
};
static_assert(sizeof(SliceUniforms) == 64);

// Turns a failed range check into a stop, since encode returns void and cannot pass an error on.
uint32_t u32_or_stop(uint64_t v, const char* what) {
    auto r = checked_u32(v, what);
    if (!r.ok()) invariant_stop(r.error().to_string());
    return *r;
}
}  // namespace

Result<GpuSlice> GpuSlice::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuSlice s;
    VEMRIX_TRY(s.rec_, build_copy_kernel(ctx, "engine/gpu/kernels/layout/slice.wgsl",
                                         "slice.wgsl", "Slice"));
    return s;
}

void GpuSlice::encode(wgpu::CommandEncoder encoder, const GpuTensor& src, const GpuTensor& dst,
                      std::span<const size_t> offsets) const {
    if (src.rank() != 4 || dst.rank() != 4)
        invariant_stop("This slice is specialized for 4D tensors.");
    // A longer span is accepted, but just its first four entries are read.
    if (offsets.size() < 4) invariant_stop("slice needs one offset per axis");
    if (dtype_is_block(src.dtype()) || dtype_size_of(src.dtype()) != 4 ||
        dst.dtype() != src.dtype())
        invariant_stop("slice copies 4-byte elements of one type");
    const auto& s = src.shape();
    const auto& d = dst.shape();
    SliceUniforms u{};
    // The returned value is dropped; the call is here for its stop. In a non-empty source no
    // stride exceeds the element count, so the casts below keep their values.
    u32_or_stop(src.element_count(), "source element count");
    // Row-major strides: a source of [2, 3, 4, 5] gives [60, 20, 5, 1].
    u.src_strides[0] = static_cast<uint32_t>(s[1] * s[2] * s[3]);
    u.src_strides[1] = static_cast<uint32_t>(s[2] * s[3]);
    u.src_strides[2] = static_cast<uint32_t>(s[3]);
    u.src_strides[3] = 1;
    for (int i = 0; i < 4; ++i) {
        u.dst_shape[i] = static_cast<uint32_t>(d[i]);
        u.offsets[i] = static_cast<uint32_t>(offsets[i]);
    }
    u.count = u32_or_stop(dst.element_count(), "slice element count");
    if (u.count == 0) return;
    record_copy_pass(rec_, encoder, "Slice", src, dst, &u, sizeof(u), u.count);
}

// The tensor-level slice, defined beside its kernel: tensors sit below the
// kernels that copy them.
GpuTensor GpuTensor::slice(wgpu::CommandEncoder encoder, const GpuSlice& kernel,
                           std::span<const size_t> offsets, std::span<const size_t> sizes) const {
    if (offsets.size() != rank()) invariant_stop("offset dimensions must match tensor rank");
    if (sizes.size() != rank()) invariant_stop("shape dimensions must match tensor rank");
    // Testing the offset first keeps the subtraction from wrapping, and subtracting instead of
    // adding avoids overflow in offset + size. On an axis of 10 with offset 8, size 2 passes and
    // size 3 stops; offset 10 with size 0 is a valid empty slice.
    for (size_t i = 0; i < rank(); ++i)
        if (offsets[i] > shape_[i] || sizes[i] > shape_[i] - offsets[i])
            invariant_stop("slice exceeds source tensor dimensions");
    GpuTensor out = uninitialized(context_, std::vector<size_t>(sizes.begin(), sizes.end()), dtype_,
                                  "sliced tensor");
    kernel.encode(encoder, *this, out, offsets);
    return out;
}

}  // namespace vemrix
