/*
 * Computes a gated feed-forward in two stages: a fused pass writes the gated product into a pooled
 * tensor, and a linear projection takes that to the output, adding a residual if one is given.
 * GpuFusedSwiGLU holds the compiled entry points and chooses among them with plan, by weight type
 * and row count. GpuSwiGLUFFN holds one layer's weights, and its forward binds them and records
 * the passes. The entry enum, the name table, the pipeline array and the binding numbers describe
 * the same set of kernels, so they have to change together.
 */
#include "engine/gpu/blocks/ffn/ffn_swiglu.h"

#include <fmt/format.h>

namespace vemrix {

namespace {
// n is the number of outputs in the current weight range, out_stride the full width of the product
// row and out_offset the column where the range begins. The pads fill the block to 32 bytes.
struct SwiGLUInfo {
    uint32_t m, k, n, out_stride, out_offset, pad0, pad1, pad2;
};
static_assert(sizeof(SwiGLUInfo) == 32);

// Indexed by Entry, so the order must follow the enum. The strings are also the shader's entry
// point names, so a renamed one must be renamed in the WGSL as well.
constexpr const char* kSwiGLUEntryNames[] = {"fused_gemv_bf16", "fused_bmm_bf16",
                                             "fused_gemv_f32",  "fused_bmm_f32",
                                             "fused_gemv_q4k",  "fused_bmm_q4k"};

// Stops instead of truncating, so a size that does not fit never reaches the shader as a smaller
// number.
uint32_t swiglu_u32(size_t v, const char* what) {
    if (v > 0xffffffffu) invariant_stopf("SwiGLU {} of {} exceeds 32 bits", what, v);
    return static_cast<uint32_t>(v);
}
}  // namespace

const char* GpuFusedSwiGLU::entry_name(Entry e) { return kSwiGLUEntryNames[e]; }

Result<GpuFusedSwiGLU> GpuFusedSwiGLU::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuFusedSwiGLU k;
    using T = wgpu::BufferBindingType;
    // Uniforms, input and output keep bindings 0, 1 and 4 for every weight type, while gate and up
    // get their own pair per type. All kernels come from one module, and forward must bind the
    // same numbers.
    auto entries_for = [](uint32_t gate, uint32_t up) {
        return std::array<LayoutEntry, 5>{LayoutEntry{0, T::Uniform},
                                          LayoutEntry{1, T::ReadOnlyStorage},
                                          LayoutEntry{gate, T::ReadOnlyStorage},
                                          LayoutEntry{up, T::ReadOnlyStorage},
                                          LayoutEntry{4, T::Storage}};
    };
    VEMRIX_TRY_STATUS(build_in_error_scope(*ctx, "Fused SwiGLU", [&] {
        auto module = create_shader_module(*ctx, "./swiglu_fused.wgsl",
                                           wgsl_source("engine/gpu/blocks/ffn/swiglu_fused.wgsl"));
        auto bf16 = entries_for(2, 3);
        auto f32 = entries_for(5, 6);
        auto q4k = entries_for(7, 8);
        k.layout_bf16_ = create_bind_group_layout(*ctx, "Fused SwiGLU BF16 Layout", bf16);
        k.layout_f32_ = create_bind_group_layout(*ctx, "Fused SwiGLU F32 Layout", f32);
        k.layout_q4k_ = create_bind_group_layout(*ctx, "Fused SwiGLU Q4_K Layout", q4k);
        auto pl_q4k = create_pipeline_layout(*ctx, "Fused SwiGLU Q4_K Pipeline Layout",
                                             k.layout_q4k_.get());
        auto pl_bf16 = create_pipeline_layout(*ctx, "Fused SwiGLU BF16 Pipeline Layout",
                                              k.layout_bf16_.get());
        auto pl_f32 = create_pipeline_layout(*ctx, "Fused SwiGLU F32 Pipeline Layout",
                                             k.layout_f32_.get());
        // In Entry order: the single-row and batched entry points of a type sit next to each other
        // and share a layout, so forward can choose its bind group by type alone.
        const wgpu::PipelineLayout layouts[kEntryCount] = {pl_bf16.get(), pl_bf16.get(),
                                                           pl_f32.get(),  pl_f32.get(),
                                                           pl_q4k.get(),  pl_q4k.get()};
        for (int e = 0; e < kEntryCount; ++e)
            k.pipelines_[e] = create_compute_pipeline(*ctx, kSwiGLUEntryNames[e], layouts[e],
                                                      module.get(), kSwiGLUEntryNames[e]);
    }));
    // One missing pipeline fails the whole creation, so forward can use any entry that plan
    // returns without testing it.
    for (const auto& p : k.pipelines_)
        if (!p) return make_error("building kernel Fused SwiGLU failed");
    VEMRIX_TRY(k.linear_, GpuLinear::create(ctx));
    k.context_ = ctx;
    return k;
}

// Chooses the kernel and its workgroup counts without touching the GPU. The divisors reflect how
// many outputs or rows one workgroup covers, so they must follow the shader's workgroup sizes. The
// counts are not held to the device limit here; forward does that.
GpuFusedSwiGLU::Plan GpuFusedSwiGLU::plan(DType gate_type, size_t m, size_t k, size_t n) {
    const uint32_t n32 = swiglu_u32(n, "output size");
    const uint32_t m32 = swiglu_u32(m, "row count");
    // Tiles of 16 outputs by 16 rows, rounded up: 11008 outputs and 100 rows give 688 × 7
    // workgroups.
    const auto tiles16 = [&] {
        return Workgroups{static_cast<uint32_t>(div_ceil(n32, 16)),
                          static_cast<uint32_t>(div_ceil(m32, 16)), 1};
    };
    switch (gate_type) {
        case DType::Q4_K:
            // A single row of 11008 outputs takes 2752 workgroups here, four outputs to each; the
            // batched kernel below takes one workgroup per output and row.
            if (m == 1) return {GemvQ4k, {static_cast<uint32_t>(div_ceil(n32, 4)), 1, 1}};
            return {BmmQ4k, {n32, m32, 1}};
        case DType::BF16:
            if (m == 1) return {GemvBf16, {n32, 1, 1}};
            return {BmmBf16, tiles16()};
        default:
            // The single-row kernel caches the input row in workgroup memory;
            // a longer row would read past the cache, so it goes batched.
            if (m == 1 && k <= kF32InputCache)
                return {GemvF32, {static_cast<uint32_t>(div_ceil(n32, 256)), 1, 1}};
            return {BmmF32, tiles16()};
    }
}

// Only ranks are checked here. Whether gate and up agree in type and row ranges is checked by
// forward on each call.
GpuSwiGLUFFN::GpuSwiGLUFFN(GpuTensor gate, GpuTensor up, GpuTensor down) {
    if (gate.rank() != 2) invariant_stopf("gate_proj weight must be 2D: {} != {}", gate.rank(), 2);
    if (up.rank() != 2) invariant_stopf("up_proj weight must be 2D: {} != {}", up.rank(), 2);
    if (down.rank() != 2) invariant_stopf("down_proj weight must be 2D: {} != {}", down.rank(), 2);
    gate_ = std::move(gate);
    up_ = std::move(up);
    down_ = std::move(down);
}

// Records one fused pass per weight range, then the down projection over the finished product. The
// input must already be flattened to two dimensions, one row per token.
Status GpuSwiGLUFFN::forward(const GpuFusedSwiGLU& kernels, wgpu::CommandEncoder encoder,
                             const GpuSwiGLUFFN& weights, const GpuTensor& input,
                             const GpuTensor& output, GpuTensorPool& pool,
                             const GpuTensor* residual) {
    if (input.rank() != 2)
        invariant_stopf("Input tensor for GpuSwiGLUFFN must be 2D: {} != {}", input.rank(), 2);
    const size_t m = input.shape()[0];
    const size_t k = input.shape()[1];
    // The full output count over all ranges; it sets the product's width and later the stride,
    // while `rows` counts a single range.
    const size_t n = weights.up_.shape()[0];
    GpuTensor product = pool.get({m, n});
    // Gate and up are cut into the same row ranges (one pass each) when they
    // exceed a binding.
    const std::vector<GpuRowChunk> gates = weights.gate_.row_chunks();
    const std::vector<GpuRowChunk> ups = weights.up_.row_chunks();
    if (gates.size() != ups.size())
        invariant_stop("gate and up weights must be held in the same row ranges");
    wgpu::BindGroupLayout layout;
    uint32_t gate_binding, up_binding;
    const char* group_label;
    // Unlike plan, which treats every other type as F32, this stops on types the kernels cannot
    // read, and it does so before any pass is recorded.
    switch (weights.gate_.dtype()) {
        case DType::Q4_K:
            layout = kernels.layout_q4k_.get();
            gate_binding = 7, up_binding = 8, group_label = "Fused SwiGLU Q4_K BindGroup";
            break;
        case DType::BF16:
            layout = kernels.layout_bf16_.get();
            gate_binding = 2, up_binding = 3, group_label = "Fused SwiGLU BF16 BindGroup";
            break;
        case DType::F32:
            layout = kernels.layout_f32_.get();
            gate_binding = 5, up_binding = 6, group_label = "Fused SwiGLU F32 BindGroup";
            break;
        default:
            invariant_stopf("the fused SwiGLU kernels read F32, BF16 or Q4_K weights, not {}",
                            weights.gate_.dtype());
    }
    if (weights.up_.dtype() != weights.gate_.dtype())
        invariant_stop("gate and up weights must have one element type");
    WgpuContext& ctx = *kernels.context_;
    for (size_t c = 0; c < gates.size(); ++c) {
        const GpuTensor& gate = gates[c].tensor;
        const GpuTensor& up = ups[c].tensor;
        // Equal numbers of ranges do not prove equal cuts. Both weights are read with one set of
        // uniforms, so start and shape must match range by range.
        if (gates[c].row_start != ups[c].row_start || gate.shape() != up.shape())
            invariant_stop("gate and up weights must be held in the same row ranges");
        const size_t rows = up.shape()[0];
        // Planned with the rows of this range, not n: 11008 outputs cut into 8192 and 2816 give
        // two dispatches of different size.
        const auto plan = GpuFusedSwiGLU::plan(weights.gate_.dtype(), m, k, rows);
        Workgroups groups;
        // An oversized dispatch comes back as an error. If that happens on a later range, the
        // passes of the earlier ones are already in the encoder.
        VEMRIX_TRY_STATUS(check_workgroups(plan.groups.x, plan.groups.y, plan.groups.z,
                                           workgroup_limit(*kernels.context_), groups));
        const SwiGLUInfo info{swiglu_u32(m, "row count"),
                              swiglu_u32(k, "input size"),
                              swiglu_u32(rows, "output size"),
                              swiglu_u32(n, "output size"),
                              swiglu_u32(gates[c].row_start, "output column"),
                              0,
                              0,
                              0};
        auto ub = create_uniforms(ctx, "Fused SwiGLU Uniforms", info);
        const BindEntry entries[] = {{0, ub.get()},
                                     {1, input.buffer()},
                                     {gate_binding, gate.buffer()},
                                     {up_binding, up.buffer()},
                                     {4, product.buffer()}};
        auto bg = create_bind_group(ctx, group_label, layout, entries);
        record_pass(ctx, encoder, fmt::format("Fused SwiGLU [{}x{} -> {}]", m, k, rows),
                    kernels.pipelines_[plan.entry].get(), bg.get(), groups);
    }
    // This must follow the loop, since the down projection reads every column of the product and
    // each range fills only its own.
    if (residual != nullptr)
        return kernels.linear_.encode_residual(encoder, product, weights.down_, *residual, output);
    return kernels.linear_.encode(encoder, product, weights.down_, output);
}

}  // namespace vemrix
