/*
 * Records dense matrix products as single compute passes. The three encode methods check shapes
 * and types, derive m, k and n from the operands, work out the workgroup counts, and hand
 * everything to record, which makes the uniforms and the bind group and records the pass. One
 * bind-group layout serves all three pipelines, so record needs no knowledge of which product it
 * runs. Wrong ranks, types or shapes stop, while sizes too large for 32 bits or for the device's
 * dispatch limits are returned as errors.
 */
#include "engine/gpu/kernels/matmul/matmul.h"

namespace vemrix {

namespace {

// Three sizes and one padding word make 16 bytes, the size the uniform binding receives. The order
// of the fields has to agree with the shaders.
struct MatmulInfo {
    uint32_t m, k, n, padding;
};
static_assert(sizeof(MatmulInfo) == 16);

// The three pipelines get separate pipeline layouts made from the same bind-group layout, which
// keeps one bind group shape valid for each of them. The layout's label is derived from the
// pipeline's, as in "Matmul F32 Layout".
wgpu::ComputePipelineRef create_pipeline(WgpuContext& ctx, wgpu::BindGroupLayout layout,
                                         wgpu::ShaderModule module, const char* label) {
    auto pl = create_pipeline_layout(ctx, fmt::format("{} Layout", label).c_str(), layout);
    return create_compute_pipeline(ctx, label, pl.get(), module, "main");
}

// Narrows one axis to the 32 bits the uniforms hold, with an error instead of a truncated value.
// The caller must have checked the rank, because the axis is used as an index here.
Result<uint32_t> dim(const GpuTensor& t, size_t axis, const char* what) {
    return checked_u32(t.shape()[axis], what);
}

}  // namespace

Result<GpuMatMul> GpuMatMul::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuMatMul g;
    g.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform, true},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage}};
    // The creation calls inside return objects and not errors, so the surrounding error scope
    // supplies the one status that is checked. The shared layout comes first because each pipeline
    // is built from it.
    VEMRIX_TRY_STATUS(build_in_error_scope(*ctx, "MatMul", [&] {
        g.layout_ = create_bind_group_layout(*ctx, "Matmul Shared Layout", entries);
        auto tiled =
            create_shader_module(*ctx, "./matmul_tiled.wgsl",
                                 wgsl_source("engine/gpu/kernels/matmul/matmul_tiled.wgsl"));
        g.f32_ = create_pipeline(*ctx, g.layout_.get(), tiled.get(), "Matmul F32");
        auto gemv =
            create_shader_module(*ctx, "./gemv_bf16.wgsl",
                                 wgsl_source("engine/gpu/kernels/matmul/gemv_bf16.wgsl"));
        auto bf16 =
            create_shader_module(*ctx, "./matmul_bf16.wgsl",
                                 wgsl_source("engine/gpu/kernels/matmul/matmul_bf16.wgsl"));
        g.bf16_ = create_pipeline(*ctx, g.layout_.get(), bf16.get(), "Matmul BF16");
        g.gemv_ = create_pipeline(*ctx, g.layout_.get(), gemv.get(), "GEMV BF16");
        g.persistent_uniforms_ =
            create_raw_buffer(ctx->device(), "MatMul Persistent Uniforms", 16,
                              wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst);
        g.dummy_ = create_raw_buffer(ctx->device(), "MatMul Dummy", 4, wgpu::BufferUsage::Storage);
    }));
    return g;
}

Status GpuMatMul::record(wgpu::CommandEncoder encoder, wgpu::ComputePipeline pipeline,
                         const char* label, uint32_t m, uint32_t k, uint32_t n, const GpuTensor& a,
                         const GpuTensor& b, const GpuTensor& c, Workgroups groups) const {
    // Without rows or columns C has no elements, so no pass is recorded and the call succeeds. k =
    // 0 is not skipped, because C then still has m * n elements.
    if (m == 0 || n == 0) return ok_status();
    // Each product is formed in 64 bits before the check. With m and k both 70000 it is
    // 4900000000, which is reported as an error; in 32 bits it would wrap to 605032704 and pass.
    VEMRIX_TRY_STATUS(checked_u32(uint64_t{m} * k, "matmul A size"));
    VEMRIX_TRY_STATUS(checked_u32(uint64_t{m} * n, "matmul C size"));
    VEMRIX_TRY_STATUS(checked_u32(uint64_t{k} * n, "matmul B size"));
    WgpuContext& ctx = *context_;
    // A fresh uniform buffer per call, bound at dynamic offset 0.
    const MatmulInfo info{m, k, n, 0};
    auto ub = create_uniforms(ctx, "MatMul Uniforms", info);
    // With k = 0 nothing is read, but an empty buffer cannot be bound.
    const wgpu::Buffer a_buf = a.buffer_size() > 0 ? a.buffer() : dummy_.get();
    const wgpu::Buffer b_buf = b.buffer_size() > 0 ? b.buffer() : dummy_.get();
    const BindEntry entries[] = {{0, ub.get()}, {1, a_buf}, {2, b_buf}, {3, c.buffer()}};
    auto bg = create_bind_group(ctx, "MatMul Bind Group", layout_.get(), entries);
    // The layout declares binding 0 with a dynamic offset, and WebGPU then requires one offset
    // whenever the group is set, even if it is 0.
    const uint32_t offsets[] = {0};
    record_pass(ctx, encoder, label, pipeline, bg.get(), groups, nullptr, offsets);
    return ok_status();
}

Status GpuMatMul::encode_f32(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                             const GpuTensor& c) const {
    if (a.rank() != 2 || b.rank() != 2 || c.rank() != 2)
        invariant_stop("Matmul F32 needs rank-2 tensors");
    if (a.dtype() != DType::F32 || b.dtype() != DType::F32 || c.dtype() != DType::F32)
        invariant_stop("Matmul F32 needs F32 tensors");
    // B is not transposed here, so its rows are the inner size: a [2, 64] times b [64, 10] gives c
    // [2, 10].
    if (a.shape()[1] != b.shape()[0]) invariant_stop("Inner dimensions of A and B do not match");
    if (c.shape()[0] != a.shape()[0] || c.shape()[1] != b.shape()[1])
        invariant_stopf("Output shape {} doesn't match expected [{}, {}]", format_shape(c.shape()),
                        a.shape()[0], b.shape()[1]);
    VEMRIX_TRY(uint32_t m, dim(a, 0, "matmul rows"));
    VEMRIX_TRY(uint32_t k, dim(a, 1, "matmul inner size"));
    VEMRIX_TRY(uint32_t n, dim(b, 1, "matmul columns"));
    Workgroups g;
    // One workgroup stands for a tile of up to 32 x 32 elements of C, with columns along x and
    // rows along y. For m = 100 and n = 65 that is 3 x 4 groups, and the tiles at the edges are
    // partly filled. The call also writes the accepted counts into g.
    VEMRIX_TRY_STATUS(check_workgroups(div_ceil(n, 32), div_ceil(m, 32), 1,
                                       context_->limits().maxComputeWorkgroupsPerDimension, g));
    return record(encoder, f32_.get(), "Matmul F32", m, k, n, a, b, c, g);
}

Status GpuMatMul::encode_bf16(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                              const GpuTensor& c) const {
    if (a.rank() != 2 || b.rank() != 2 || c.rank() != 2)
        invariant_stop("Matmul BF16 needs rank-2 tensors");
    if (a.dtype() != DType::F32 || b.dtype() != DType::BF16 || c.dtype() != DType::F32)
        invariant_stop("Matmul BF16 needs F32 input and output and BF16 weights");
    // B is stored as [n, k], the reverse of encode_f32, so both inner sizes are on axis 1 and n is
    // read from axis 0. For a [2, 64] the weights are [10, 64] and c is [2, 10].
    if (a.shape()[1] != b.shape()[1]) invariant_stop("Inner dimensions of A and B do not match");
    if (c.shape()[0] != a.shape()[0] || c.shape()[1] != b.shape()[0])
        invariant_stopf("Output shape {} doesn't match expected [{}, {}]", format_shape(c.shape()),
                        a.shape()[0], b.shape()[0]);
    VEMRIX_TRY(uint32_t m, dim(a, 0, "matmul rows"));
    VEMRIX_TRY(uint32_t k, dim(a, 1, "matmul inner size"));
    VEMRIX_TRY(uint32_t n, dim(b, 0, "matmul columns"));
    Workgroups g;
    VEMRIX_TRY_STATUS(check_workgroups(div_ceil(n, 32), div_ceil(m, 32), 1,
                                       context_->limits().maxComputeWorkgroupsPerDimension, g));
    return record(encoder, bf16_.get(), "Matmul BF16", m, k, n, a, b, c, g);
}

Status GpuMatMul::encode_gemv_bf16(wgpu::CommandEncoder encoder, const GpuTensor& a,
                                   const GpuTensor& b, const GpuTensor& c) const {
    if (b.rank() != 2 || b.dtype() != DType::BF16)
        invariant_stop("GEMV BF16 needs a rank-2 BF16 matrix");
    if (a.dtype() != DType::F32 || c.dtype() != DType::F32)
        invariant_stop("GEMV BF16 needs F32 vectors");
    // Only the element counts of the two vectors are compared, so shapes such as [k] and [1, k]
    // are both accepted.
    if (a.element_count() != b.shape()[1])
        invariant_stop("Inner dimensions of A and B do not match");
    // BF16 values are packed two to a word, and an even k lets each matrix row start on a word
    // boundary.
    if (b.shape()[1] % 2 != 0) invariant_stop("GEMV BF16 needs an even inner size");
    if (c.element_count() != b.shape()[0])
        invariant_stopf("Output shape {} doesn't match expected [{}]", format_shape(c.shape()),
                        b.shape()[0]);
    VEMRIX_TRY(uint32_t k, dim(b, 1, "gemv inner size"));
    VEMRIX_TRY(uint32_t n, dim(b, 0, "gemv outputs"));
    // Each workgroup covers up to 256 outputs, so n = 1000 needs 4. This is a plain count with no
    // tile shape, which allows it to be spread over dimensions when it exceeds the limit for one.
    VEMRIX_TRY(Workgroups g, split_workgroups(div_ceil(n, 256),
                                              context_->limits().maxComputeWorkgroupsPerDimension));
    // The vector counts as a single row, so m is 1 and record's size checks reduce to k, n and k *
    // n.
    return record(encoder, gemv_.get(), "GEMV BF16", 1, k, n, a, b, c, g);
}

}  // namespace vemrix
