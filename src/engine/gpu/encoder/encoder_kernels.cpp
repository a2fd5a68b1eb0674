/*
 * Checks the inputs of three fused encoder kernels and records them: the head split, the masked
 * softmax and the residual norm. GpuEncoderKernels::create builds the pipelines once; each
 * recording method then compares shapes, packs a uniform struct and calls encode_kernel with
 * buffers under the binding numbers that create declared. Outputs go into tensors the caller
 * supplies, and nothing is submitted here. Disagreeing shapes stop the program's call through
 * invariant_stop or invariant_stopf, whereas a failed pipeline build comes back as an error value.
 */
#include "engine/gpu/encoder/encoder_kernels.h"

namespace vemrix {

namespace {

// These fields are handed over as raw bytes, so their order and widths have to agree with the
// uniform struct in the shader. The last word brings seven used words to 32 bytes.
struct EncoderSplitUniforms {
    uint32_t batch, seq, heads, head_dim, rotary, table_stride, pairs, padding;
};
// Catches a field added or resized on this side alone before the shader could read shifted values.
static_assert(sizeof(EncoderSplitUniforms) == 32);

// Mixes one float among 32-bit integers; each takes four bytes, so no gaps arise and the eight
// words make 32 bytes.
struct EncoderSoftmaxUniforms {
    uint32_t batch, heads, query_len, key_len;
    float scale;
    uint32_t has_bias, rows, padding;
};
static_assert(sizeof(EncoderSoftmaxUniforms) == 32);

struct EncoderResidualUniforms {
    uint32_t rows, n;
    float eps;
    uint32_t flags;
};
static_assert(sizeof(EncoderResidualUniforms) == 16);

// Compares the whole shape, rank included, so [b * s, n] does not pass for [b, s, n]. The name in
// what goes into the message to tell the operands apart.
void encoder_kernel_shape(const GpuTensor& t, const std::vector<size_t>& want, const char* what) {
    if (t.shape() != want)
        invariant_stopf("{} is {}, expected {}", what, format_shape(t.shape()), format_shape(want));
    if (t.dtype() != DType::F32) invariant_stopf("{} must be F32", what);
}

}  // namespace

// Builds the three kernels in turn and returns at the first failure, so a caller never receives a
// partly built object. The binding numbers and access kinds listed here must be kept in step with
// both the shaders and the buffer lists in the methods below.
Result<GpuEncoderKernels> GpuEncoderKernels::create(const std::shared_ptr<WgpuContext>& ctx) {
    using T = wgpu::BufferBindingType;
    GpuEncoderKernels k;
    k.context_ = ctx;
    const LayoutEntry split[] = {
        {0, T::Uniform},         {1, T::ReadOnlyStorage}, {2, T::ReadOnlyStorage},
        {3, T::ReadOnlyStorage}, {4, T::ReadOnlyStorage}, {5, T::ReadOnlyStorage},
        {6, T::Storage},         {7, T::Storage},         {8, T::Storage}};
    VEMRIX_TRY(k.split_,
               build_kernel(*ctx,
                            {"engine/gpu/encoder/encoder_qkv_heads.wgsl",
                             "./encoder_qkv_heads.wgsl", "Encoder QKV Heads Bind Group Layout",
                             "Encoder QKV Heads Pipeline Layout", "Encoder QKV Heads Pipeline"},
                            split));
    // Binding 1 is writable because the scores are replaced in place by their softmax; mask and
    // bias are only read.
    const LayoutEntry softmax[] = {
        {0, T::Uniform}, {1, T::Storage}, {2, T::ReadOnlyStorage}, {3, T::ReadOnlyStorage}};
    VEMRIX_TRY(k.softmax_,
               build_kernel(*ctx,
                            {"engine/gpu/encoder/encoder_softmax.wgsl", "./encoder_softmax.wgsl",
                             "Encoder Softmax Bind Group Layout", "Encoder Softmax Pipeline Layout",
                             "Encoder Softmax Pipeline"},
                            softmax));
    const LayoutEntry residual[] = {{0, T::Uniform},         {1, T::ReadOnlyStorage},
                                    {2, T::ReadOnlyStorage}, {3, T::ReadOnlyStorage},
                                    {4, T::ReadOnlyStorage}, {5, T::ReadOnlyStorage},
                                    {6, T::Storage},         {7, T::Storage}};
    VEMRIX_TRY(
        k.residual_,
        build_kernel(*ctx,
                     {"engine/gpu/encoder/encoder_residual_norm.wgsl",
                      "./encoder_residual_norm.wgsl", "Encoder Residual Norm Bind Group Layout",
                      "Encoder Residual Norm Pipeline Layout", "Encoder Residual Norm Pipeline"},
                     residual));
    return k;
}

void GpuEncoderKernels::split_qkv(wgpu::CommandEncoder encoder, const GpuTensor& q_proj,
                                  const GpuTensor& k_proj, const GpuTensor& v_proj,
                                  const GpuTensor& bias, const GpuTensor* rotary_table,
                                  const GpuTensor& q, const GpuTensor& k,
                                  const GpuTensor& v) const {
    // The query output sets batch, heads, length and head size for the whole call, so its rank is
    // checked before its shape is indexed.
    if (q.rank() != 4) invariant_stop("query heads must be [b, heads, s, d]");
    const size_t batch = q.shape()[0], heads = q.shape()[1], seq = q.shape()[2], d = q.shape()[3];
    // The work is counted in pairs of elements, d / 2 to a head row, so an odd d would leave one
    // element uncovered. This holds even without a rotary table.
    if (d % 2 != 0) invariant_stopf("the fused head split needs an even head size, got {}", d);
    // The total count and the last dimension are compared, not the full shape, so both [b * s,
    // heads * d] and [b, s, heads * d] are accepted.
    for (const GpuTensor* p : {&q_proj, &k_proj, &v_proj})
        if (p->element_count() != batch * seq * heads * d || p->dtype() != DType::F32 ||
            p->rank() == 0 || p->shape().back() != heads * d)
            invariant_stopf("projection {} does not hold [{}, {}] f32 rows",
                            format_shape(p->shape()), batch * seq, heads * d);
    // One vector holds the biases of all three projections, hence 3 * heads * d values.
    encoder_kernel_shape(bias, {3 * heads * d}, "stacked QKV bias");
    encoder_kernel_shape(k, q.shape(), "key heads");
    encoder_kernel_shape(v, q.shape(), "value heads");
    uint32_t stride = 0;
    // The table may have more rows than seq or be wider than d. Its real width is passed as the
    // stride, since stepping by d would then land in the wrong row; without a table the stride
    // stays 0.
    if (rotary_table != nullptr) {
        if (rotary_table->rank() != 2 || rotary_table->shape()[0] < seq ||
            rotary_table->shape()[1] < d)
            invariant_stopf("rotary table {} does not cover {} positions of head size {}",
                            format_shape(rotary_table->shape()), seq, d);
        stride = static_cast<uint32_t>(rotary_table->shape()[1]);
    }
    // Starting from a uint64_t keeps the product in 64 bits until count_or_stop turns it into the
    // 32-bit count. For batch 2, 12 heads, 128 tokens and d = 64 it is 3 * 2 * 12 * 128 * 32 =
    // 294912 pairs, or 589824 output elements.
    const uint64_t pairs64 = uint64_t{3} * batch * heads * seq * (d / 2);
    const uint32_t pairs = count_or_stop(pairs64, "QKV head split");
    const EncoderSplitUniforms u{static_cast<uint32_t>(batch),
                                 static_cast<uint32_t>(seq),
                                 static_cast<uint32_t>(heads),
                                 static_cast<uint32_t>(d),
                                 rotary_table != nullptr ? 1u : 0u,
                                 stride,
                                 pairs,
                                 0};
    // Binding 5 is listed even without a table, with a null buffer; the rotary field of the
    // uniforms records whether one was given. The group count comes from the same pairs value that
    // the shader receives.
    encode_kernel(*context_, encoder, split_,
                  {"Encoder QKV Heads Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, q_proj.buffer()},
                    {2, k_proj.buffer()},
                    {3, v_proj.buffer()},
                    {4, bias.buffer()},
                    {5, rotary_table ? rotary_table->buffer() : nullptr},
                    {6, q.buffer()},
                    {7, k.buffer()},
                    {8, v.buffer()}},
                   "Encoder QKV Heads Bind Group",
                   "Encoder QKV Heads",
                   element_groups_or_stop(*context_, pairs)});
}

// Normalises each row of scores over its keys, overwriting the tensor, so the raw scores are gone
// once the pass has run.
void GpuEncoderKernels::masked_softmax(wgpu::CommandEncoder encoder, const GpuTensor& scores,
                                       const GpuTensor& mask, const GpuTensor* bias,
                                       float scale) const {
    if (scores.rank() != 4) invariant_stop("scores must be [b, heads, s, s]");
    const auto& d = scores.shape();
    encoder_kernel_shape(mask, {d[0], d[3]}, "padding mask");
    // This bias has one value for each query-key pair of each head, [heads * s, s]. It is not the
    // per-distance [heads, 2 * s - 1] table of GpuEncoderPositions, which would be refused here
    // unless the shapes happen to coincide.
    if (bias != nullptr) encoder_kernel_shape(*bias, {d[1] * d[2], d[3]}, "score bias");
    // One row is one query of one head: batch 2, 12 heads and 128 queries give 3072 rows. The
    // count of all scores is checked as well, though its value is not kept.
    const uint32_t rows = count_or_stop(d[0] * d[1] * d[2], "softmax rows");
    (void)count_or_stop(scores.element_count(), "softmax scores");
    const EncoderSoftmaxUniforms u{static_cast<uint32_t>(d[0]),
                                   static_cast<uint32_t>(d[1]),
                                   static_cast<uint32_t>(d[2]),
                                   static_cast<uint32_t>(d[3]),
                                   scale,
                                   bias != nullptr ? 1u : 0u,
                                   rows,
                                   0};
    encode_kernel(*context_, encoder, softmax_,
                  {"Encoder Softmax Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, scores.buffer()}, {2, mask.buffer()}, {3, bias ? bias->buffer() : nullptr}},
                   "Encoder Softmax Bind Group",
                   "Encoder Softmax",
                   row_groups_or_stop(*context_, rows)});
}

// The optional tensors select the variant: a null bias adds nothing, a null beta turns LayerNorm
// into RMSNorm, and a null sum_out leaves the sum unwritten.
void GpuEncoderKernels::residual_norm(wgpu::CommandEncoder encoder, const GpuTensor& x,
                                      const GpuTensor& y, const GpuTensor* bias,
                                      const GpuTensor& gamma, const GpuTensor* beta, float eps,
                                      const GpuTensor* sum_out, const GpuTensor& norm_out) const {
    if (gamma.rank() != 1 || gamma.dtype() != DType::F32)
        invariant_stop("norm weight must be a 1-D F32 tensor");
    const size_t n = gamma.shape()[0];
    // The order matters: the rank test guards back(), and refusing n = 0 guards the division that
    // counts the rows.
    if (n == 0 || x.rank() == 0 || x.shape().back() != n)
        invariant_stopf("rows of {} do not match the norm weight of {}", format_shape(x.shape()),
                        n);
    encoder_kernel_shape(y, x.shape(), "residual branch");
    encoder_kernel_shape(norm_out, x.shape(), "normalised output");
    if (sum_out != nullptr) encoder_kernel_shape(*sum_out, x.shape(), "residual sum");
    if (bias != nullptr) encoder_kernel_shape(*bias, {n}, "residual bias");
    if (beta != nullptr) encoder_kernel_shape(*beta, {n}, "norm bias");
    // Leading dimensions are flattened, so x of [2, 128, 768] with n = 768 is 256 rows.
    const uint32_t rows = count_or_stop(x.element_count() / n, "residual rows");
    (void)count_or_stop(x.element_count(), "residual elements");
    // Bit 1 is set for a bias, bit 2 for a missing beta and bit 4 for a wanted sum. Note that the
    // second is inverted: bias and beta without a sum give 1, while a sum with neither bias nor
    // beta gives 2 + 4 = 6.
    const uint32_t flags = (bias ? 1u : 0u) | (beta ? 0u : 2u) | (sum_out ? 4u : 0u);
    const EncoderResidualUniforms u{rows, static_cast<uint32_t>(n), eps, flags};
    // Absent tensors keep their place in the list with a null buffer, and flags carries the same
    // choices to the shader, so the two must be changed together.
    encode_kernel(*context_, encoder, residual_,
                  {"Encoder Residual Norm Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, x.buffer()},
                    {2, y.buffer()},
                    {3, bias ? bias->buffer() : nullptr},
                    {4, gamma.buffer()},
                    {5, beta ? beta->buffer() : nullptr},
                    {6, sum_out ? sum_out->buffer() : nullptr},
                    {7, norm_out.buffer()}},
                   "Encoder Residual Norm Bind Group",
                   "Encoder Residual Norm",
                   row_groups_or_stop(*context_, rows)});
}

}  // namespace vemrix
