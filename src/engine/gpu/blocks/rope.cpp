/*
 * Uploads a model's cosine and sine tables to the GPU and records the rotation of a rank-4 tensor
 * with them. `load_rope_for_device` builds the CPU tables first and passes them to
 * `GpuRoPE::create`, so both sides come from one source. `encode` finishes its shape and position
 * checks before recording, then adds one pass per table chunk that overlaps the requested
 * positions, each writing its own token range of the shared output.
 */
#include "engine/gpu/blocks/rope.h"

#include <algorithm>

namespace vemrix {

namespace {
// Uploaded as raw bytes, so the field order must match the shader's uniform struct. Twelve 32-bit
// fields give 48 bytes, a multiple of 16.
struct RoPEUniforms {
    uint32_t batch_size, num_heads, seq_len, head_dim, position_offset, cos_stride, sin_stride,
        pairs, part_start, s_begin, s_end, padding;
};
static_assert(sizeof(RoPEUniforms) == 48);
}  // namespace

Result<GpuRoPE> GpuRoPE::create(const std::shared_ptr<WgpuContext>& ctx, const ArrayF32& cos,
                                const ArrayF32& sin) {
    // The tables are checked before the kernel is compiled or anything uploaded. Column counts may
    // differ, but position counts may not: `max_positions` reads the cosine table alone and stands
    // for both.
    if (cos.ndim() != 2 || sin.ndim() != 2) return Error("RoPE tables must be two-dimensional");
    if (cos.dim(0) != sin.dim(0)) return Error("RoPE cosine and sine tables differ in positions");
    GpuRoPE r;
    r.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {4, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(r.kernel_,
               build_kernel(*ctx,
                            {"engine/gpu/blocks/rope_single.wgsl", "./rope_single.wgsl",
                             "RoPE Single Tensor Bind Group Layout",
                             "RoPE Single Tensor Pipeline Layout", "RoPE Single Tensor Pipeline"},
                            entries));
    VEMRIX_TRY(r.cos_, GpuTensor::from_array_2d_f32(ctx, cos));
    VEMRIX_TRY(r.sin_, GpuTensor::from_array_2d_f32(ctx, sin));
    return r;
}

Status GpuRoPE::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                       const GpuTensor& output, size_t position_offset) const {
    const auto d = input.dims4();
    if (output.shape() != input.shape())
        invariant_stopf("Input and output tensors must have the same shape for RoPE: {} vs {}",
                        format_shape(input.shape()), format_shape(output.shape()));
    // Compares buffers and not ranges, so two views of one buffer are refused even if they do not
    // overlap. WebGPU does not let a dispatch bind the same buffer as read-only and as writable
    // storage.
    if (output.buffer() == input.buffer()) invariant_stop("RoPE output must not be its input");
    const size_t head_dim = d[3];
    if (head_dim % 2 != 0) invariant_stopf("RoPE needs an even head size, got {}", head_dim);
    const size_t half = head_dim / 2;
    const size_t columns = std::min(cos_.shape()[1], sin_.shape()[1]);
    // A head size of 64 needs 32 columns, one per rotated pair, from both tables.
    if (half > columns)
        invariant_stopf("RoPE head size {} needs {} table columns, the tables have {}", head_dim,
                        half, columns);
    const size_t positions = max_positions();
    // Two steps, so that position_offset + d[2] cannot wrap: the offset must lie within the
    // tables, then the tokens must fit in what is left. An offset equal to `positions` passes only
    // with zero tokens.
    if (position_offset > positions || d[2] > positions - position_offset)
        return make_error("RoPE positions {}..{} exceed the {} positions of the tables",
                          position_offset, position_offset + d[2], positions);
    // Counts elements; half of it is the pair count, exact because the head size is even. A [1, 8,
    // 10, 64] input has 5120 elements and 2560 pairs.
    VEMRIX_TRY(uint32_t total, checked_count(input.element_count(), "RoPE element count"));
    // Tables held as row ranges: one pass per range holding some of the
    // positions (the two tables are cut alike).
    const std::vector<GpuRowChunk> cos_parts = cos_.row_chunks();
    const std::vector<GpuRowChunk> sin_parts = sin_.row_chunks();
    if (cos_parts.size() != sin_parts.size())
        invariant_stop("RoPE tables must be held in the same row ranges");
    // Half-open range of absolute positions. Token s sits at first + s, so subtracting `first`
    // below turns table rows back into token indices.
    const uint64_t first = position_offset, last = first + d[2];
    for (size_t c = 0; c < cos_parts.size(); ++c) {
        const uint64_t c0 = cos_parts[c].row_start, c1 = c0 + cos_parts[c].tensor.shape()[0];
        // The loop pairs chunks by index and sends a single part_start for both tables, so
        // matching counts are not enough: start and length must agree too.
        if (sin_parts[c].row_start != c0 || sin_parts[c].tensor.shape()[0] != c1 - c0)
            invariant_stop("RoPE tables must be held in the same row ranges");
        const uint64_t lo = std::max(first, c0), hi = std::min(last, c1);
        // Chunks outside the range record nothing. With tables cut at row 512, offset 500 and 20
        // tokens, the first chunk handles tokens 0 to 11, the second 12 to 19, and later ones are
        // skipped.
        if (lo >= hi) continue;
        const RoPEUniforms u{static_cast<uint32_t>(d[0]),
                             static_cast<uint32_t>(d[1]),
                             static_cast<uint32_t>(d[2]),
                             static_cast<uint32_t>(head_dim),
                             static_cast<uint32_t>(position_offset),
                             static_cast<uint32_t>(cos_.shape()[1]),
                             static_cast<uint32_t>(sin_.shape()[1]),
                             total / 2,
                             static_cast<uint32_t>(c0),
                             static_cast<uint32_t>(lo - first),
                             static_cast<uint32_t>(hi - first),
                             0};
        // The dispatch covers the pairs of the whole tensor for every chunk; s_begin and s_end
        // tell the shader which tokens belong to this one.
        VEMRIX_TRY(Workgroups g, element_workgroups(*context_, u.pairs));
        encode_kernel(*context_, encoder, kernel_,
                      {"RoPE Uniforms",
                       &u,
                       sizeof(u),
                       0,
                       {{1, input.buffer()},
                        {2, cos_parts[c].tensor.buffer()},
                        {3, sin_parts[c].tensor.buffer()},
                        {4, output.buffer()}},
                       "RoPE Bind Group",
                       "RoPE Rotation",
                       g,
                       "RoPE Rotation"});
    }
    return ok_status();
}

Result<std::pair<std::shared_ptr<const RoPE>, std::shared_ptr<const GpuRoPE>>> load_rope_for_device(
    const std::shared_ptr<WgpuContext>& ctx, const RopeLoadParams& params, bool use_gpu) {
    VEMRIX_TRY(std::shared_ptr<const RoPE> cpu, load_cpu_rope(params));
    // A null GPU pointer tells the caller that no GPU tables were asked for; the context is not
    // looked at in this case.
    if (!use_gpu) return std::make_pair(std::move(cpu), std::shared_ptr<const GpuRoPE>());
    if (!ctx) return Error("GPU RoPE requires Context");
    // Reads the tables through `cpu`, so it has to come before the move into the returned pair.
    VEMRIX_TRY(GpuRoPE gpu, GpuRoPE::create(ctx, cpu->cos_cache, cpu->sin_cache));
    return std::make_pair(
        std::move(cpu), std::shared_ptr<const GpuRoPE>(std::make_shared<GpuRoPE>(std::move(gpu))));
}

}  // namespace vemrix
