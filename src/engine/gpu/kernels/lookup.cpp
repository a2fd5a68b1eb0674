/*
 * Records the compute passes that gather table rows for a batch of token ids. create builds one
 * pipeline for the supported table formats, and encode checks shapes and types, turns the table's
 * dtype into a number for the shader, and records one pass per row range of the table. The passes
 * share the ids and the output buffer and differ in the table part they bind and in the row fields
 * of their uniforms. encode returns nothing, so operands that break its rules stop instead of
 * giving an error value.
 */
#include "engine/gpu/kernels/lookup.h"

namespace vemrix {

namespace {
// Copied to the GPU as raw bytes, so the field order is part of the interface with the shader.
// Nine values take 36 bytes, and three padding words bring the block to 48, a multiple of 16.
struct LookupUniforms {
    uint32_t output_size, output_batch_stride, output_seq_stride, input_seq_len, vocab_size,
        hidden_size, kind, row_start, last_part, padding0, padding1, padding2;
};
static_assert(sizeof(LookupUniforms) == 48);
}  // namespace

Result<GpuLookup> GpuLookup::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuLookup k;
    k.context_ = ctx;
    const LayoutEntry entries[] = {{0, wgpu::BufferBindingType::Uniform},
                                   {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                   {3, wgpu::BufferBindingType::Storage}};
    VEMRIX_TRY(k.kernel_, build_kernel(*ctx,
                                       {"engine/gpu/kernels/lookup2.wgsl", "lookup2.wgsl",
                                        "Lookup Bind Group Layout", "Lookup Pipeline Layout",
                                        "Lookup Pipeline"},
                                       entries));
    return k;
}

void GpuLookup::encode(wgpu::CommandEncoder encoder, const GpuTensor& table,
                       const GpuTensor& input_ids, const GpuTensor& output) const {
    if (table.rank() != 2) invariant_stop("Embedding table must be 2D");
    if (input_ids.rank() != 2) invariant_stop("Input IDs must be 2D");
    if (output.rank() != 3) invariant_stop("Output must be 3D");
    if (output.shape()[0] != input_ids.shape()[0]) invariant_stop("Batch dimensions must match");
    if (output.shape()[1] != input_ids.shape()[1]) invariant_stop("Sequence length must match");
    if (output.shape()[2] != table.shape()[1]) invariant_stop("Hidden size must match");
    uint32_t kind = 0;
    switch (table.dtype()) {
        case DType::F32:
            kind = 0;
            break;
        case DType::BF16:
            kind = 1;
            break;
        case DType::Q8_0:
        case DType::Q4_K:
        case DType::Q6_K: {
            // A row must end on a block boundary, so that each row starts with a block of its own.
            // A hidden size of 384 is 12 whole blocks for Q8_0, but leaves 128 values over for
            // Q4_K and Q6_K and stops.
            const size_t block = table.dtype() == DType::Q8_0 ? 32 : 256;
            if (table.shape()[1] % block != 0)
                invariant_stopf("a {} table needs rows of whole blocks of {}", table.dtype(),
                                block);
            // These numbers, with 0 for F32 and 1 for BF16 above, are what the shader receives as
            // the format, so both sides must change together.
            kind = table.dtype() == DType::Q8_0 ? 2 : table.dtype() == DType::Q4_K ? 3 : 4;
            break;
        }
        default:
            invariant_stopf(
                "Unsupported embedding dtype: {}. Expected F32, BF16, Q8_0, Q4_K or Q6_K.",
                table.dtype());
    }
    if (input_ids.dtype() != DType::U32) invariant_stop("Input IDs must be U32");
    const size_t seq = output.shape()[1], hidden = output.shape()[2];
    // A table held as row ranges is gathered with one pass per range.
    const std::vector<GpuRowChunk> parts = table.row_chunks();
    for (size_t p = 0; p < parts.size(); ++p) {
        const GpuTensor& part = parts[p].tensor;
        // The limit applies to each part and not to the whole table, so a table with more elements
        // than 32 bits can index is accepted if its parts are small enough. For a nonzero hidden
        // size it also ensures that the part's row count fits the cast below.
        if (part.element_count() > 0xffffffffull)
            invariant_stop("Table elements exceed the kernel's 32-bit indices");
        // vocab_size is the row count of this part, and row_start is its first row in the full
        // table. A table of 1000 rows held as 600 and 400 gives row_start 0, vocab_size 600,
        // last_part 0, then 600, 400 and 1. The strides describe the output: for shape [2, 3, 4]
        // they are 12 and 4, so element 17 is batch 1, position 1, column 1.
        const LookupUniforms u{count_or_stop(output.element_count(), "Lookup element count"),
                               static_cast<uint32_t>(seq * hidden),
                               static_cast<uint32_t>(hidden),
                               static_cast<uint32_t>(seq),
                               static_cast<uint32_t>(part.shape()[0]),
                               static_cast<uint32_t>(hidden),
                               kind,
                               count_or_stop(parts[p].row_start, "Lookup table row"),
                               p + 1 == parts.size() ? 1u : 0u,
                               0,
                               0,
                               0};
        // Each pass is sized by the whole output and not by its part, because the ids of any
        // position may fall in any range.
        encode_kernel(*context_, encoder, kernel_,
                      {"Lookup Uniforms",
                       &u,
                       sizeof(u),
                       0,
                       {{1, part.buffer()}, {2, input_ids.buffer()}, {3, output.buffer()}},
                       "Lookup Bind Group",
                       "EmbeddingLookup",
                       element_groups_or_stop(*context_, u.output_size)});
    }
}

}  // namespace vemrix
