/*
 * Multiplies an F32 input by a weight matrix in F32, BF16 or a block-quantized type on the GPU,
 * with an optional residual tensor. The input's leading dimensions fold into m rows of width k,
 * and the weight's n rows become n output columns. encode and encode_residual both go through
 * encode_columns, which checks the output layout and walks the weight's row chunks. For each
 * chunk, encode_part asks plan for the shader entry, weight binding and workgroup counts, then
 * binds the buffers and records a pass.
 */
#include "engine/gpu/kernels/linear.h"

namespace vemrix {

namespace {

// M, K and N are the input rows, the shared width and the output columns of one pass. out_stride
// is the distance between output rows, counted in values, and out_offset is the first column this
// pass fills. The two pad words bring the struct to 32 bytes.
struct LinearInfo {
    uint32_t M, K, N, out_stride, out_offset, has_residual, pad1, pad2;
};
static_assert(sizeof(LinearInfo) == 32);

// Bytes per block of 256 columns for the first two types and of 32 columns for the last. 144 and
// 212 are whole numbers of 32-bit words (36 and 53), but 34 is not, which is why plan rounds the
// Q8_0 total up.
constexpr uint64_t kQ4kBlockBytes = 144;
constexpr uint64_t kQ6kPaddedBlockBytes = 212;
constexpr uint64_t kQ80BlockBytes = 34;

}  // namespace

// The table is indexed by the Entry value, so its order must follow the enum. Each string serves
// both as the shader entry point and as the pipeline label.
const char* GpuLinear::entry_name(Entry e) {
    static const char* names[kEntryCount] = {"gemv_f32", "gemv_bf16", "gemv_bf16_wide", "gemv_q4k",
                                             "bmm_q4k",  "gemv_q6k",  "bmm_q6k",        "bmm_f32",
                                             "bmm_bf16", "gemv_q80",  "bmm_q80"};
    return names[e];
}

Result<GpuLinear> GpuLinear::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuLinear g;
    g.context_ = ctx;
    // One layout serves every entry point, so it lists a separate binding for each weight format
    // besides the uniforms, input, residual and output.
    const LayoutEntry entries[] = {
        {0, wgpu::BufferBindingType::Uniform},
        {1, wgpu::BufferBindingType::ReadOnlyStorage},
        {2, wgpu::BufferBindingType::ReadOnlyStorage},
        {3, wgpu::BufferBindingType::ReadOnlyStorage},
        {9, wgpu::BufferBindingType::ReadOnlyStorage},
        {5, wgpu::BufferBindingType::ReadOnlyStorage},
        {10, wgpu::BufferBindingType::ReadOnlyStorage},
        {11, wgpu::BufferBindingType::ReadOnlyStorage},
        {4, wgpu::BufferBindingType::Storage},
    };
    VEMRIX_TRY_STATUS(build_in_error_scope(*ctx, "Linear", [&] {
        g.layout_ = create_bind_group_layout(*ctx, "Linear Layer Layout", entries);
        auto pl = create_pipeline_layout(*ctx, "Linear Pipeline Layout", g.layout_.get());
        auto module = create_shader_module(*ctx, "./linear.wgsl",
                                           wgsl_source("engine/gpu/kernels/linear.wgsl"));
        for (int e = 0; e < kEntryCount; ++e)
            g.pipelines_[e] =
                create_compute_pipeline(*ctx, entry_name(static_cast<Entry>(e)), pl.get(),
                                        module.get(), entry_name(static_cast<Entry>(e)));
        // WebGPU requires a bind group to fill each binding of its layout. This small buffer
        // stands in for the weight formats a pass does not use and for a missing residual.
        g.dummy_ = create_raw_buffer(ctx->device(), "Linear Dummy", 4, wgpu::BufferUsage::Storage);
    }));
    return g;
}

// Validates one multiplication and chooses how to run it without recording anything. Mismatched
// shapes, types or buffer sizes stop the program, while sizes beyond 32 bits or the dispatch limit
// come back as an error Result.
Result<GpuLinear::Plan> GpuLinear::plan(const GpuTensor& input, const GpuTensor& weights,
                                        const GpuTensor& output) const {
    if (input.rank() == 0) invariant_stop("linear input has no dimensions");
    const uint64_t k_in = input.shape().back();
    if (k_in == 0) invariant_stop("attempt to divide by zero");
    if (weights.rank() < 2) invariant_stop("linear weight must have rank 2");
    if (input.dtype() != DType::F32 || output.dtype() != DType::F32)
        invariant_stop("linear input and output must be F32");
    // The leading dimensions collapse into rows: an input of [2, 8, 1024] has m = 16, and [1, 1,
    // 1024] has m = 1. The zero-width check above must come before this division.
    const uint64_t m64 = input.element_count() / k_in;
    const uint64_t n64 = weights.shape()[0];
    const uint64_t k64 = weights.shape()[1];
    if (k64 != k_in)
        invariant_stopf("linear input width {} does not match weight columns {}", k_in, k64);
    if (output.element_count() < m64 * n64)
        invariant_stopf("linear output holds {} values, needs {}", output.element_count(),
                        m64 * n64);

    Plan p{};
    // Words of the weight the shader indexes, and the bytes the buffer must hold.
    uint64_t weight_words = 0, weight_bytes = 0;
    switch (weights.dtype()) {
        case DType::F32:
            weight_words = n64 * k64;
            weight_bytes = weight_words * 4;
            break;
        case DType::BF16:
            // Two BF16 values share a 32-bit word, so an even width lets each weight row start on
            // a word boundary.
            if (k64 % 2 != 0) invariant_stop("BF16 linear weight needs an even number of columns");
            weight_words = n64 * (k64 / 2);
            weight_bytes = weight_words * 4;
            break;
        case DType::Q4_K:
            if (k64 % 256 != 0)
                invariant_stop("Q4_K linear weight needs columns in whole blocks of 256");
            // For example, 2 rows of 512 columns take 2 * 2 * 144 = 576 bytes, or 144 words.
            weight_bytes = n64 * (k64 / 256) * kQ4kBlockBytes;
            weight_words = weight_bytes / 4;
            break;
        case DType::Q6_K:
            if (k64 % 256 != 0)
                invariant_stop("Q6_K linear weight needs columns in whole blocks of 256");
            weight_bytes = n64 * (k64 / 256) * kQ6kPaddedBlockBytes;
            weight_words = weight_bytes / 4;
            break;
        case DType::Q8_0:
            if (k64 % 32 != 0)
                invariant_stop("Q8_0 linear weight needs columns in whole blocks of 32");
            // The blocks as stored, the buffer rounded up to whole words.
            weight_bytes = round_up4(n64 * (k64 / 32) * kQ80BlockBytes);
            weight_words = weight_bytes / 4;
            break;
        default:
            invariant_stopf("GPU linear does not support {} weights", weights.dtype());
    }
    // The match is exact, unlike the output check, which accepts a larger tensor. For Q8_0 the
    // buffer must include the rounding: 3 rows of 32 columns take 102 bytes, so 104 are expected.
    if (weights.buffer_size() != weight_bytes)
        invariant_stopf("linear weight buffer holds {} bytes, its shape and type need {}",
                        weights.buffer_size(), weight_bytes);

    VEMRIX_TRY(p.m, checked_u32(m64, "linear row count"));
    VEMRIX_TRY(p.k, checked_u32(k64, "linear input width"));
    VEMRIX_TRY(p.n, checked_u32(n64, "linear output width"));
    // The products need their own checks, because m, k and n can each fit in 32 bits while a flat
    // index over the input, output or weight words does not.
    VEMRIX_TRY_STATUS(checked_u32(m64 * k64, "linear input size"));
    VEMRIX_TRY_STATUS(checked_u32(m64 * n64, "linear output size"));
    VEMRIX_TRY_STATUS(checked_u32(weight_words, "linear weight size"));

    // A nonzero override replaces the device limit when the work is split.
    const uint32_t limit = limit_override_ != 0
                               ? limit_override_
                               : context_->limits().maxComputeWorkgroupsPerDimension;
    // A single input row takes a gemv entry, and other row counts take a bmm entry. The choice
    // also decides how the output is divided into workgroups.
    const bool vector = m64 == 1;
    switch (weights.dtype()) {
        case DType::Q8_0:
            p.weight_binding = 10;
            if (vector) {
                p.entry = GemvQ80;
                // The vector entries for quantized weights cover 4 output columns per workgroup,
                // so n = 1000 needs 250 groups before splitting.
                VEMRIX_TRY(p.groups, split_workgroups(div_ceil(n64, 4), limit));
            } else {
                p.entry = BmmQ80;
                VEMRIX_TRY(p.groups, split_workgroups(n64, limit, m64));
            }
            break;
        case DType::Q4_K:
        case DType::Q6_K: {
            const bool q4 = weights.dtype() == DType::Q4_K;
            p.weight_binding = q4 ? 5 : 9;
            if (vector) {
                p.entry = q4 ? GemvQ4k : GemvQ6k;
                VEMRIX_TRY(p.groups, split_workgroups(div_ceil(n64, 4), limit));
            } else {
                p.entry = q4 ? BmmQ4k : BmmQ6k;
                VEMRIX_TRY(p.groups, split_workgroups(n64, limit, m64));
            }
            break;
        }
        case DType::BF16:
            p.weight_binding = 3;
            // BF16 has two vector entries. From 128 columns up, the wide one gets one workgroup
            // per column; below that, dividing by 256 rounds up to a single workgroup for a
            // non-empty output.
            if (vector && n64 > 127) {
                p.entry = GemvBf16Wide;
                VEMRIX_TRY(p.groups, split_workgroups(n64, limit));
            } else if (vector) {
                p.entry = GemvBf16;
                VEMRIX_TRY(p.groups, split_workgroups(div_ceil(n64, 256), limit));
            } else {
                p.entry = BmmBf16;
                VEMRIX_TRY_STATUS(
                    check_workgroups(div_ceil(n64, 16), div_ceil(m64, 16), 1, limit, p.groups));
            }
            break;
        default:
            p.weight_binding = 2;
            if (vector) {
                p.entry = GemvF32;
                VEMRIX_TRY(p.groups, split_workgroups(div_ceil(n64, 256), limit));
            } else {
                p.entry = BmmF32;  // 32 x 32 outputs per workgroup
                VEMRIX_TRY_STATUS(
                    check_workgroups(div_ceil(n64, 32), div_ceil(m64, 32), 1, limit, p.groups));
            }
            break;
    }
    return p;
}

Status GpuLinear::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                         const GpuTensor& weights, const GpuTensor& output) const {
    return encode_columns(encoder, input, weights, output, 0, 0, nullptr);
}

Status GpuLinear::encode_residual(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                  const GpuTensor& weights, const GpuTensor& residual,
                                  const GpuTensor& output) const {
    return encode_columns(encoder, input, weights, output, 0, 0, &residual);
}

// Writes the product into a band of columns within wider output rows. A stride of 0 means rows of
// exactly n values, which is what encode and encode_residual ask for, and a null residual means
// none is used.
Status GpuLinear::encode_columns(wgpu::CommandEncoder encoder, const GpuTensor& input,
                                 const GpuTensor& weights, const GpuTensor& output,
                                 uint32_t out_stride, uint32_t out_offset,
                                 const GpuTensor* residual) const {
    // These shapes would break the indexing and division below. plan, called first in encode_part,
    // stops on each of them with its own message, so no pass is recorded.
    if (weights.rank() < 2 || input.rank() == 0 || input.shape().back() == 0)
        return encode_part(encoder, input, weights, output, out_stride, out_offset, residual);
    const uint64_t n_total = weights.shape()[0];
    const uint64_t m = input.element_count() / input.shape().back();
    const uint64_t stride = out_stride == 0 ? n_total : out_stride;
    // With a stride of 150, 100 columns fit at offset 50 but not at 60, where they would run into
    // the next row.
    if (out_offset + n_total > stride)
        invariant_stopf("linear columns {}..{} do not fit rows of {}", out_offset,
                        out_offset + n_total, stride);
    // The last row need not extend to the full stride: m = 3, stride 150, offset 0 and 100 columns
    // need 2 * 150 + 100 = 400 values. The m > 0 test keeps m - 1 from wrapping. plan knows
    // neither stride nor offset, so this check cannot be left to it.
    if (m > 0 && output.element_count() < (m - 1) * stride + out_offset + n_total)
        invariant_stopf("linear output holds {} values, needs {}", output.element_count(),
                        (m - 1) * stride + out_offset + n_total);
    if (residual != nullptr &&
        (residual->element_count() < output.element_count() || residual->dtype() != DType::F32))
        invariant_stop("linear residual must be F32 of the output's size");
    VEMRIX_TRY(const uint32_t stride32, checked_u32(stride, "linear output width"));
    // One pass per row range of the weight, each filling its output columns.
    for (const GpuRowChunk& c : weights.row_chunks()) {
        VEMRIX_TRY(const uint32_t offset,
                   checked_u32(out_offset + c.row_start, "linear output column"));
        VEMRIX_TRY_STATUS(
            encode_part(encoder, input, c.tensor, output, stride32, offset, residual));
    }
    return ok_status();
}

Status GpuLinear::encode_part(wgpu::CommandEncoder encoder, const GpuTensor& input,
                              const GpuTensor& weights, const GpuTensor& output,
                              uint32_t out_stride, uint32_t out_offset,
                              const GpuTensor* residual) const {
    // Planning comes before the empty test, so bad shapes or types are reported even when there is
    // nothing to compute. Here p.n counts this chunk's rows, not those of the whole weight.
    VEMRIX_TRY(Plan p, plan(input, weights, output));
    if (p.m == 0 || p.n == 0)
        return ok_status();  // nothing to compute (and empty buffers cannot be bound)
    WgpuContext& ctx = *context_;
    const LinearInfo info{p.m,        p.k,
                          p.n,        out_stride == 0 ? p.n : out_stride,
                          out_offset, residual != nullptr ? 1u : 0u,
                          0,          0};
    auto ub = create_uniforms(ctx, "Linear Uniforms", info);
    wgpu::Buffer w[5] = {dummy_.get(), dummy_.get(), dummy_.get(), dummy_.get(),
                         dummy_.get()};  // bindings 2, 3, 5, 9, 10
    // Maps the planned binding number to its place in w, whose order is 2, 3, 5, 9, 10. The other
    // four places keep the dummy buffer. This mapping, the entries below and the layout in create
    // must change together.
    const int slot = p.weight_binding == 2   ? 0
                     : p.weight_binding == 3 ? 1
                     : p.weight_binding == 5 ? 2
                     : p.weight_binding == 9 ? 3
                                             : 4;
    w[slot] = weights.buffer();
    const BindEntry entries[] = {{0, ub.get()},
                                 {1, input.buffer()},
                                 {2, w[0]},
                                 {3, w[1]},
                                 {4, output.buffer()},
                                 {5, w[2]},
                                 {9, w[3]},
                                 {10, w[4]},
                                 {11, residual != nullptr ? residual->buffer() : dummy_.get()}};
    auto bg = create_bind_group(ctx, "Linear BindGroup", layout_.get(), entries);
    // The label reads rows x width @ output columns, so one row of 1024 into 4096 columns shows as
    // Linear [1x1024 @ 4096].
    record_pass(ctx, encoder, fmt::format("Linear [{}x{} @ {}]", p.m, p.k, p.n),
                pipelines_[p.entry].get(), bg.get(), p.groups);
    return ok_status();
}

}  // namespace vemrix
