/*
 * Records batched matrix products, choosing between a tiled pipeline and one for single-row
 * products. encode brings both operands to three dimensions, checks shapes and sizes, and derives
 * the strides; encode_pass then picks the pipeline and checks the dispatch. Shape mismatches stop
 * the program, while sizes or dispatches beyond the limits come back as an error Status before
 * anything is recorded.
 */
#include "engine/gpu/kernels/bmm.h"

#include <array>

namespace vemrix {

// Eight 4-byte fields without padding; both pipelines receive this same block, so a change to Info
// touches both shaders.
static_assert(sizeof(GpuBmm::Info) == 32);

Result<GpuBmm> GpuBmm::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuBmm k;
    k.context_ = ctx;
    // One set of entries serves both pipelines, which lets encode_pass bind a, b and c to the same
    // slots whichever it picks.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/bmm.wgsl", "./bmm.wgsl",
                             "BMM Bind Group Layout", "BMM Pipeline Layout", "BMM Pipeline"},
                            entries));
    VEMRIX_TRY(k.row_kernel_, build_kernel(*ctx,
                                           {"engine/gpu/kernels/bmm_row.wgsl",
                                            "./bmm_row.wgsl", "BMM Row Bind Group Layout",
                                            "BMM Row Pipeline Layout", "BMM Row Pipeline"},
                                           entries));
    return k;
}

Status GpuBmm::encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                      const GpuTensor& output) const {
    if (inputs.size() < 2) invariant_stop("GpuBmm kernel expects 2 inputs: [a, b]");
    return encode(encoder, *inputs[0], *inputs[1], output);
}

Status GpuBmm::encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                      const GpuTensor& output) const {
    if (a.rank() != 2 && a.rank() != 3) invariant_stop("Input A must be a 2D or 3D tensor");
    if (b.rank() != 2 && b.rank() != 3) invariant_stop("Input B must be a 2D or 3D tensor");
    // Treats a matrix as a stack of one, so [3, 5] becomes [1, 3, 5] and the checks below need no
    // separate rank cases.
    auto as3 = [](const GpuTensor& t) {
        const auto& s = t.shape();
        return t.rank() == 2 ? std::array<size_t, 3>{1, s[0], s[1]}
                             : std::array<size_t, 3>{s[0], s[1], s[2]};
    };
    const auto a3 = as3(a);
    const auto b3 = as3(b);
    if (a3[2] != b3[1]) invariant_stop("Inner dimensions of A and B do not match");
    // Differing batch sizes are a mismatch only if both exceed 1; a batch of one is shared across
    // the other side's entries.
    if (a3[0] > 1 && b3[0] > 1 && a3[0] != b3[0])
        invariant_stop("Batch sizes of A and B do not match");
    const size_t batch = std::max(a3[0], b3[0]);
    const size_t m = a3[1], k = a3[2], n = b3[2];
    // The batch dimension is dropped only if both operands are matrices. A of [1, 2, 3] times B of
    // [3, 5] still expects [1, 2, 5].
    std::vector<size_t> expected = (a.rank() == 2 && b.rank() == 2)
                                       ? std::vector<size_t>{m, n}
                                       : std::vector<size_t>{batch, m, n};
    if (output.shape() != expected)
        invariant_stopf("Output shape {} doesn't match expected {}", format_shape(output.shape()),
                        format_shape(expected));
    // Products are formed in 64 bits and checked before the narrowing casts below. A is counted
    // with the result's batch even when it is shared, whereas B is counted as stored.
    VEMRIX_TRY_STATUS(checked_count(uint64_t{batch} * m * k, "BMM input A size"));
    VEMRIX_TRY_STATUS(checked_count(uint64_t{b3[0]} * k * n, "BMM input B size"));
    VEMRIX_TRY_STATUS(checked_count(uint64_t{batch} * m * n, "BMM output size"));
    // A batch stride of 0 makes all entries read the same matrix. A of [4, 2, 3] and B of [3, 5]
    // give batch 4, m 2, k 3, n 5, an A stride of 6 and a B stride of 0. The last two fields
    // describe B stored by rows: n values to the next row, 1 to the next column.
    const Info info{static_cast<uint32_t>(batch),
                    static_cast<uint32_t>(m),
                    static_cast<uint32_t>(k),
                    static_cast<uint32_t>(n),
                    static_cast<uint32_t>(a3[0] > 1 ? m * k : 0),
                    static_cast<uint32_t>(b3[0] > 1 ? k * n : 0),
                    static_cast<uint32_t>(n),
                    1};
    return encode_pass(encoder, a.buffer(), b.buffer(), output.buffer(), info);
}

// Works from info alone and does not look at shapes or buffer sizes, so direct callers must make
// these agree themselves.
Status GpuBmm::encode_pass(wgpu::CommandEncoder encoder, wgpu::Buffer a, wgpu::Buffer b,
                           wgpu::Buffer c, const Info& info) const {
    if (info.m == 1) {
        // One row per entry: a tile would leave 31 of its 32 rows idle.
        VEMRIX_TRY(uint32_t outputs, checked_count(uint64_t{info.b} * info.n, "BMM output size"));
        // The dispatch is sized by output values across all entries: 8 entries with n 64 give 512.
        VEMRIX_TRY(Workgroups g, element_workgroups(*context_, outputs));
        encode_kernel(*context_, encoder, row_kernel_,
                      {"BMM Uniforms",
                       &info,
                       sizeof(info),
                       0,
                       {{1, a}, {2, b}, {3, c}},
                       "BMM Bind Group",
                       "BMM",
                       g,
                       "BMM"});
        return ok_status();
    }
    Workgroups g;
    // Tiles of 16 by 16 outputs spread over x and y, with one z layer per batch entry: n 40, m 20
    // and b 3 give 3 x 2 x 3 groups. The batch is passed as the z count unsplit, so it must itself
    // fit the device's limit. k affects the work inside a group, not the number of groups.
    VEMRIX_TRY_STATUS(check_workgroups(div_ceil(info.n, 16), div_ceil(info.m, 16), info.b,
                                       workgroup_limit(*context_), g));
    encode_kernel(*context_, encoder, kernel_,
                  {"BMM Uniforms",
                   &info,
                   sizeof(info),
                   0,
                   {{1, a}, {2, b}, {3, c}},
                   "BMM Bind Group",
                   "BMM",
                   g,
                   "BMM"});
    return ok_status();
}

}  // namespace vemrix
