/*
 * Records attention over strided queries, keys and values as a single compute pass. encode first
 * works out how far the strides reach into each tensor and stops if a view does not fit, then
 * narrows the sizes to 32 bits and dispatches by query rows. The helpers hold the shared
 * arithmetic for extents, type checks and narrowing. The pipeline and context are set by create,
 * which has to come before encode.
 */
#include "engine/gpu/kernels/flash_attention.h"

namespace vemrix {

namespace {

// The 28 four-byte fields fill 112 bytes, a multiple of 16. The names q_, k_, v_ and o_ group the
// batch, head and row strides of the four views, in the order in which encode lists them.
struct FlashAttentionInfo {
    uint32_t batch, heads, kv_heads, q_len, head_dim, key_len, causal, position_offset;
    uint32_t q_sb, q_sh, q_ss, k_sb, k_sh, k_sj, v_sb, v_sh, v_sj, o_sb, o_sh, o_ss;
    uint32_t mask_sb, has_mask, has_bias, bias_stride, rows;
    float scale;
    uint32_t bias_by_distance, pad1;
};
static_assert(sizeof(FlashAttentionInfo) == 112);

// Strides are 64-bit on the CPU side but 32-bit in the uniform block; stopping here prevents a
// silently truncated stride from addressing the wrong elements.
uint32_t flash_u32(uint64_t v, const char* what) {
    if (v > 0xffffffffull) invariant_stopf("attention {} of {} exceeds 32 bits", what, v);
    return static_cast<uint32_t>(v);
}

// The largest element index a [batch, heads, rows, d] walk reaches, plus one.
uint64_t flash_extent(const AttentionStrides& s, uint64_t batch, uint64_t heads, uint64_t rows,
                      uint64_t d) {
    // An empty view reads nothing. Returning early also keeps the unsigned subtractions below from
    // wrapping at zero.
    if (batch == 0 || heads == 0 || rows == 0 || d == 0) return 0;
    // Adds the offset of the last row to its d values. For 2 batches, 2 heads, 3 rows and d 4
    // stored heads first, the strides are 24, 12 and 4, giving 24 + 12 + 8 + 4 = 48, the whole
    // tensor.
    return (batch - 1) * s.batch + (heads - 1) * s.head + (rows - 1) * s.row + d;
}

// extent is one past the last index, so a value equal to the element count still fits. With extent
// 0 only the type is checked.
void flash_fits(const GpuTensor& t, uint64_t extent, const char* what) {
    if (t.dtype() != DType::F32) invariant_stopf("attention {} must be F32", what);
    if (extent > t.element_count())
        invariant_stopf("attention {} of {} values is read up to element {}", what,
                        t.element_count(), extent);
}

}  // namespace

Result<GpuFlashAttention> GpuFlashAttention::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuFlashAttention f;
    f.context_ = ctx;
    using T = wgpu::BufferBindingType;
    // Mask and bias keep slots 4 and 5 even though they are optional, so one layout serves all
    // combinations.
    const LayoutEntry entries[] = {{0, T::Uniform},         {1, T::ReadOnlyStorage},
                                   {2, T::ReadOnlyStorage}, {3, T::ReadOnlyStorage},
                                   {4, T::ReadOnlyStorage}, {5, T::ReadOnlyStorage},
                                   {6, T::Storage}};
    VEMRIX_TRY(f.kernel_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/flash_attention.wgsl", "./flash_attention.wgsl",
                             "Flash Attention Layout", "Flash Attention Pipeline Layout",
                             "Flash Attention Pipeline"},
                            entries));
    return f;
}

void GpuFlashAttention::encode(wgpu::CommandEncoder encoder, const AttentionProblem& p,
                               const GpuTensor& q, AttentionStrides qs, const GpuTensor& k,
                               AttentionStrides ks, const GpuTensor& v, AttentionStrides vs,
                               const GpuTensor* mask, const GpuTensor* bias, uint64_t bias_stride,
                               const GpuTensor& out, AttentionStrides os) const {
    if (p.head_dim == 0 || p.head_dim > kMaxHeadDim)
        invariant_stopf("attention head size {} is outside 1..{}", p.head_dim, kMaxHeadDim);
    // The zero tests must precede the remainder, which would otherwise divide by zero. 8 query
    // heads with 2 key/value heads pass; 8 with 3 stop.
    if (p.heads == 0 || p.kv_heads == 0 || p.heads % p.kv_heads != 0)
        invariant_stopf("{} key/value heads do not divide {} query heads", p.kv_heads, p.heads);
    flash_fits(q, flash_extent(qs, p.batch, p.heads, p.q_len, p.head_dim), "queries");
    // Keys and values are measured with kv_heads and key_len, while queries and output use heads
    // and q_len.
    flash_fits(k, flash_extent(ks, p.batch, p.kv_heads, p.key_len, p.head_dim), "keys");
    flash_fits(v, flash_extent(vs, p.batch, p.kv_heads, p.key_len, p.head_dim), "values");
    flash_fits(out, flash_extent(os, p.batch, p.heads, p.q_len, p.head_dim), "output");
    uint64_t mask_sb = 0;
    if (mask != nullptr) {
        if (mask->rank() != 2) invariant_stop("attention mask must be [batch or 1, keys]");
        const uint64_t rows = mask->shape()[0], width = mask->shape()[1];
        if ((rows != 1 && rows != p.batch) || width < p.key_len)
            invariant_stopf("attention mask {} does not cover {} keys of {} batch rows",
                            format_shape(mask->shape()), p.key_len, p.batch);
        // A stride of 0 lets all batch rows read the single mask row. Otherwise the step is the
        // mask's full width, which may exceed key_len.
        mask_sb = rows == 1 ? 0 : width;
        // The shape test above already covers the extent, so this call serves only to check the
        // type.
        flash_fits(*mask, 0, "mask");
    }
    // With no keys or no queries the bias is not read, and the minus-one terms below could wrap
    // around.
    if (bias != nullptr && p.key_len > 0 && p.q_len > 0) {
        if (p.bias_by_distance) {
            // With q_len 3 and key_len 5, key minus query runs from -2 to 4, which is 7 distances,
            // so the stride must be at least 7.
            if (bias_stride < uint64_t{p.q_len} + p.key_len - 1)
                invariant_stopf("a bias row of {} values does not cover {} distances", bias_stride,
                                uint64_t{p.q_len} + p.key_len - 1);
            // The last head's row starts at (heads - 1) * bias_stride and its distances follow.
            // Two heads with stride 7, q_len 3 and key_len 5 need 7 + 2 + 5 = 14 values.
            flash_fits(*bias, (uint64_t{p.heads} - 1) * bias_stride + p.q_len - 1 + p.key_len,
                       "bias");
        } else {
            // Here the bias has a row per head and query. Two heads, q_len 3, stride 8 and key_len
            // 5 need 5 * 8 + 5 = 45 values; the last row may end at key_len without filling its
            // stride.
            flash_fits(*bias, (uint64_t{p.heads} * p.q_len - 1) * bias_stride + p.key_len, "bias");
        }
    }
    const uint64_t rows = uint64_t{p.batch} * p.heads * p.q_len;
    // An empty batch or query length records no pass, but only after the checks above have run. A
    // key_len of 0 does not return here.
    if (rows == 0) return;
    const FlashAttentionInfo info{p.batch,
                                  p.heads,
                                  p.kv_heads,
                                  p.q_len,
                                  p.head_dim,
                                  p.key_len,
                                  p.causal ? 1u : 0u,
                                  p.position_offset,
                                  flash_u32(qs.batch, "stride"),
                                  flash_u32(qs.head, "stride"),
                                  flash_u32(qs.row, "stride"),
                                  flash_u32(ks.batch, "stride"),
                                  flash_u32(ks.head, "stride"),
                                  flash_u32(ks.row, "stride"),
                                  flash_u32(vs.batch, "stride"),
                                  flash_u32(vs.head, "stride"),
                                  flash_u32(vs.row, "stride"),
                                  flash_u32(os.batch, "stride"),
                                  flash_u32(os.head, "stride"),
                                  flash_u32(os.row, "stride"),
                                  flash_u32(mask_sb, "mask stride"),
                                  mask != nullptr ? 1u : 0u,
                                  bias != nullptr ? 1u : 0u,
                                  flash_u32(bias != nullptr ? bias_stride : 0, "bias stride"),
                                  flash_u32(rows, "row count"),
                                  p.scale,
                                  p.bias_by_distance ? 1u : 0u,
                                  0};
    // An absent mask or bias is passed as a null buffer, matching has_mask or has_bias set to 0 in
    // the block; flags and bindings have to change together. The dispatch counts query rows over
    // all heads and batches: batch 2, 8 heads and q_len 10 give 160.
    encode_kernel(*context_, encoder, kernel_,
                  {"Flash Attention Uniforms",
                   &info,
                   sizeof(info),
                   0,
                   {{1, q.buffer()},
                    {2, k.buffer()},
                    {3, v.buffer()},
                    {4, mask != nullptr ? mask->buffer() : nullptr},
                    {5, bias != nullptr ? bias->buffer() : nullptr},
                    {6, out.buffer()}},
                   "Flash Attention Bind Group",
                   "Flash Attention",
                   row_groups_or_stop(*context_, rows)});
}

}  // namespace vemrix
