/*
 * Records the addition of a bias vector along the last dimension of a tensor as one compute pass.
 * create builds the pipeline, the span form of encode unpacks its two inputs, and the form with
 * named tensors does the checks and the recording. The context stored by create is dereferenced on
 * each recording, so a default-constructed object cannot encode.
 */
#include "engine/gpu/kernels/add_bias.h"

namespace vemrix {

namespace {
// Two 4-byte values and two padding words make up the 16 bytes asserted below.
struct AddBiasUniforms {
    uint32_t size;
    uint32_t bias_len;
    uint32_t padding[2];
};
static_assert(sizeof(AddBiasUniforms) == 16);
}  // namespace

Result<GpuAddBias> GpuAddBias::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuAddBias k;
    k.context_ = ctx;
    // The order of slots matches the buffers bound in encode: input, bias, then the writable
    // output.
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/add_bias.wgsl",
                                        "./add_bias.wgsl", "AddBias Bind Group Layout",
                                        "AddBias Pipeline Layout", "AddBias Pipeline"},
                                       entries));
    return k;
}

void GpuAddBias::encode(wgpu::CommandEncoder encoder, std::span<const GpuTensor* const> inputs,
                        const GpuTensor& output) const {
    // Exactly two entries are accepted, and both pointers are dereferenced, so neither may be
    // null.
    if (inputs.size() != 2) invariant_stop("GpuAddBias kernel expects 2 inputs: [input, bias]");
    encode(encoder, *inputs[0], *inputs[1], output);
}

void GpuAddBias::encode(wgpu::CommandEncoder encoder, const GpuTensor& input, const GpuTensor& bias,
                        const GpuTensor& output) const {
    if (input.shape() != output.shape())
        invariant_stop("Input and output shapes must match for AddBias");
    if (bias.rank() != 1) invariant_stop("Bias tensor must be 1D");
    // Reading bias.shape()[0] relies on the rank check just above, and the rank 0 test keeps
    // back() off an empty shape.
    if (input.rank() == 0 || input.shape().back() != bias.shape()[0])
        invariant_stop("Last dimension of input tensor must match the size of the 1D bias vector");
    // An input of [2, 3, 4] with a bias of 4 gives size 24 and bias_len 4. The dispatch below is
    // sized by the 24 elements, not by the bias length.
    const AddBiasUniforms u{count_or_stop(input.element_count(), "AddBias element count"),
                            static_cast<uint32_t>(bias.shape()[0]),
                            {0, 0}};
    encode_kernel(*context_, encoder, kernel_,
                  {"AddBias Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, input.buffer()}, {2, bias.buffer()}, {3, output.buffer()}},
                   "AddBias Bind Group",
                   "AddBias",
                   element_groups_or_stop(*context_, u.size),
                   "AddBias"});
}

}  // namespace vemrix
