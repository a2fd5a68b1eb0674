/*
 * Records an in-place softmax over rows of a GPU buffer. encode() flattens a tensor of one or more
 * dimensions into rows of its last dimension and delegates to encode_rows(), which callers can
 * also use directly on a bare buffer. Both need the kernel and context that create() stores.
 */
#include "engine/gpu/kernels/softmax.h"

namespace vemrix {

namespace {
// Four 4-byte fields fill the 16 bytes exactly, so no padding is needed; a new field would trip
// the assertion below.
struct SoftmaxUniforms {
    uint32_t rows, cols, valid_cols;
    float scale;
};
static_assert(sizeof(SoftmaxUniforms) == 16);
}  // namespace

Result<GpuSoftmax> GpuSoftmax::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuSoftmax k;
    k.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/softmax.wgsl", "./softmax.wgsl",
                                        "Softmax Bind Group Layout", "Softmax Pipeline Layout",
                                        "Softmax Pipeline"},
                                       entries));
    return k;
}

void GpuSoftmax::encode(wgpu::CommandEncoder encoder, const GpuTensor& tensor, float scale) const {
    if (tensor.rank() == 0) invariant_stop("Softmax needs a tensor with at least one dimension");
    // The rank check has to come first, since back() on an empty shape is undefined, and the zero
    // check has to precede the division below.
    const size_t cols = tensor.shape().back();
    if (cols == 0) invariant_stop("attempt to divide by zero");
    const uint32_t n = count_or_stop(tensor.element_count(), "Softmax element count");
    // Leading dimensions fold into the row count: shape [2, 3, 4] has 24 elements and gives 24 / 4
    // = 6 rows. Passing cols again as valid_cols lets the whole row take part.
    encode_rows(encoder, tensor.buffer(), n / static_cast<uint32_t>(cols),
                static_cast<uint32_t>(cols), static_cast<uint32_t>(cols), scale);
}

void GpuSoftmax::encode_rows(wgpu::CommandEncoder encoder, wgpu::Buffer data, uint32_t rows,
                             uint32_t cols, uint32_t valid_cols, float scale) const {
    // Equality is allowed and means no masked tail. The bare buffer carries no shape, so the
    // caller must make sure that rows and cols describe its contents.
    if (valid_cols > cols) invariant_stop("Softmax valid columns exceed the row width");
    const SoftmaxUniforms u{rows, cols, valid_cols, scale};
    encode_kernel(*context_, encoder, kernel_,
                  {"Softmax Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, data}},
                   "Softmax Bind Group",
                   "Softmax",
                   row_groups_or_stop(*context_, rows),
                   "Softmax"});
}

}  // namespace vemrix
