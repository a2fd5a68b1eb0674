/*
 * Records one compute pass that expands key/value heads to the number of query heads. create
 * builds the pipeline with one input and one output buffer; encode checks that the two
 * four-dimensional shapes differ at most in the head axis, fills the uniforms from them and sizes
 * the dispatch by the output's element count.
 */
#include "engine/gpu/kernels/repeat_kv.h"

namespace vemrix {

namespace {
// Six values take 24 bytes and the padding rounds them up to 32. The struct is copied as raw
// bytes, so its order must agree with the shader.
struct RepeatUniforms {
    uint32_t batch_size, num_q_heads, num_kv_heads, seq_len, head_dim, total;
    uint32_t padding[2];
};
static_assert(sizeof(RepeatUniforms) == 32);
}  // namespace

Result<GpuRepeatKV> GpuRepeatKV::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuRepeatKV k;
    k.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/repeat_kv.wgsl",
                                        "./repeat_kv.wgsl", "RepeatKV Bind Group Layout",
                                        "RepeatKV Pipeline Layout", "RepeatKV Pipeline"},
                                       entries));
    return k;
}

void GpuRepeatKV::encode(wgpu::CommandEncoder encoder, const GpuTensor& input,
                         const GpuTensor& output) const {
    const auto in = input.dims4();
    const auto out = output.dims4();
    // The zero test comes first because the remainder would otherwise divide by zero. With 8 KV
    // heads, 32 query heads pass and mean 4 copies of each, while 12 leave a remainder of 4 and
    // stop.
    if (in[1] == 0 || out[1] % in[1] != 0)
        invariant_stop("Number of query heads must be a multiple of the number of KV heads");
    if (out[0] != in[0] || out[2] != in[2] || out[3] != in[3])
        invariant_stop("RepeatKV output must match the input in batch, sequence and head size");
    // The query head count is taken from the output and the KV head count from the input; the
    // repeat factor is not stored, as it follows from the two.
    const RepeatUniforms u{static_cast<uint32_t>(in[0]),
                           static_cast<uint32_t>(out[1]),
                           static_cast<uint32_t>(in[1]),
                           static_cast<uint32_t>(in[2]),
                           static_cast<uint32_t>(in[3]),
                           count_or_stop(output.element_count(), "RepeatKV element count"),
                           {0, 0}};
    encode_kernel(*context_, encoder, kernel_,
                  {"RepeatKV Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, output.buffer()}},
                   "RepeatKV Bind Group",
                   "RepeatKV",
                   element_groups_or_stop(*context_, u.total),
                   "RepeatKV"});
}

}  // namespace vemrix
