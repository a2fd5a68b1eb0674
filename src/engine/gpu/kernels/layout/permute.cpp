/*
 * Copies a tensor into a new axis order with one GPU pass. GpuTensor::permute checks the axes,
 * allocates the output and calls GpuPermute::encode, which turns the order into four output sizes
 * and four matching input strides. Those go to record_copy_pass with the record that create built.
 */
#include "engine/gpu/kernels/layout/permute.h"

#include "engine/gpu/device/tensor.h"

namespace vemrix {

namespace {
struct PermuteUniforms {
    uint32_t out_shape[4];
    uint32_t in_strides[4];
    uint32_t count;
    uint32_t padding[3];
};
static_assert(sizeof(PermuteUniforms) == 48);
}  // namespace

Result<GpuPermute> GpuPermute::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuPermute p;
    VEMRIX_TRY(p.rec_, build_copy_kernel(ctx, "engine/gpu/kernels/layout/permute.wgsl",
                                         "permute.wgsl", "Permute"));
    return p;
}

void GpuPermute::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                        const GpuTensor& output, std::span<const size_t> axes) const {
    const size_t r = input.rank();
    if (axes.size() != r) invariant_stop("Permutation length must match tensor rank");
    if (output.rank() != r) invariant_stop("Input and output ranks must match");
    // This test must come before pad is computed: 4 - r is unsigned and would wrap for a larger
    // rank.
    if (r > 4) invariant_stop("permute handles ranks up to 4");
    if (dtype_is_block(input.dtype()) || dtype_size_of(input.dtype()) != 4 ||
        output.dtype() != input.dtype())
        invariant_stop("permute copies 4-byte elements of one type");
    // A non-empty tensor's sizes and strides cannot exceed its element count, so this check also
    // covers the 32-bit casts below.
    auto count = checked_u32(input.element_count(), "permute element count");
    if (!count.ok()) invariant_stop(count.error().to_string());
    // Input strides, row-major.
    std::vector<uint64_t> in_strides(r, 1);
    // Works back from the last axis: shape [2, 3, 4] gives strides [12, 4, 1]. Ranks 0 and 1 skip
    // the loop.
    for (size_t i = r; i-- > 1;) in_strides[i - 1] = in_strides[i] * input.shape()[i];
    PermuteUniforms u{};
    const size_t pad = 4 - r;
    for (size_t i = 0; i < 4; ++i) {
        // Lower ranks are right-aligned in the four slots; a leading slot gets size 1 and stride
        // 0, so it adds nothing to the source index. Shape [2, 3, 4] with axes {2, 0, 1} gives
        // out_shape [1, 4, 2, 3] and in_strides [0, 1, 12, 4].
        if (i < pad) {
            u.out_shape[i] = 1;
            u.in_strides[i] = 0;
        } else {
            const size_t axis = axes[i - pad];
            if (axis >= r) invariant_stopf("permutation axis {} out of range for rank {}", axis, r);
            u.out_shape[i] = static_cast<uint32_t>(input.shape()[axis]);
            u.in_strides[i] = static_cast<uint32_t>(in_strides[axis]);
        }
    }
    u.count = *count;
    // An empty tensor records no pass, so its buffers are never bound.
    if (u.count == 0) return;
    record_copy_pass(rec_, encoder, "Permute", input, output, &u, sizeof(u), u.count);
}

// The tensor-level permute, defined beside its kernel: tensors sit below the
// kernels that copy them.
GpuTensor GpuTensor::permute(wgpu::CommandEncoder encoder, const GpuPermute& kernel,
                             std::span<const size_t> axes) const {
    if (axes.size() != rank()) invariant_stop("permutation axes must match tensor rank");
    std::vector<size_t> out_shape(rank());
    for (size_t i = 0; i < rank(); ++i) {
        if (axes[i] >= rank())
            invariant_stopf("permutation axis {} out of range for rank {}", axes[i], rank());
        out_shape[i] = shape_[axes[i]];
    }
    GpuTensor out = uninitialized(context_, std::move(out_shape), dtype_, "permute output");
    kernel.encode(encoder, *this, out, axes);
    return out;
}

}  // namespace vemrix
