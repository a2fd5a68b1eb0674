/*
 * Records three forms of f32 addition as compute passes on a caller's command encoder. create
 * builds the three pipelines on one binding layout, and the const encode methods then check
 * shapes, fill a small uniform block and hand it to encode_kernel together with the buffers. Shape
 * mismatches stop before a pass is recorded. Objects have to come from create, because a
 * default-constructed one holds an empty context_ that the encode methods dereference.
 */
#include "engine/gpu/kernels/add/add.h"

#include <algorithm>

namespace vemrix {

namespace {
// The three padding words bring the single 4-byte size up to the 16 bytes asserted below.
struct AddUniforms {
    uint32_t size;
    uint32_t padding[3];
};
// Describes one pass over one stored part of b. part_start is the table row at which the bound
// part begins, and s_begin to s_end (end excluded) are the sequence positions whose rows lie in
// that part. The other fields are the same for all passes of a call.
struct AddBroadcastOffsetUniforms {
    uint32_t output_size, b_row_offset, seq_len, hidden_size, b_stride_0, part_start, s_begin,
        s_end;
};
struct AddBroadcastRowUniforms {
    uint32_t m, n;
    uint32_t padding[2];
};
// The structs are handed over as raw bytes with sizeof, so their size and field order must stay in
// step with the uniform declarations in the shaders.
static_assert(sizeof(AddUniforms) == 16);
static_assert(sizeof(AddBroadcastOffsetUniforms) == 32);
static_assert(sizeof(AddBroadcastRowUniforms) == 16);

// Slots 1 and 2 hold the operands and slot 3 the result. WebGPU does not let one dispatch use a
// buffer as read-only and as writable storage at once, which is why the output must be a different
// buffer from both inputs.
constexpr LayoutEntry kAddEntries[] = {{0, wgpu::BufferBindingType::Uniform},
                                       {1, wgpu::BufferBindingType::ReadOnlyStorage},
                                       {2, wgpu::BufferBindingType::ReadOnlyStorage},
                                       {3, wgpu::BufferBindingType::Storage}};
}  // namespace

Result<GpuAdd> GpuAdd::create(const std::shared_ptr<WgpuContext>& ctx) {
    GpuAdd k;
    k.context_ = ctx;
    VEMRIX_TRY(k.elementwise_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/add/add.wgsl", "add.wgsl",
                             "Add Bind Group Layout", "Add Pipeline Layout", "Add Pipeline"},
                            kAddEntries));
    VEMRIX_TRY(
        k.broadcast_offset_,
        build_kernel(*ctx,
                     {"engine/gpu/kernels/add/add_broadcast_offset.wgsl",
                      "add_broadcast_offset.wgsl", "Add Broadcast Offset Bind Group Layout",
                      "Add Broadcast Offset Pipeline Layout", "Add Broadcast Offset Pipeline"},
                     kAddEntries));
    VEMRIX_TRY(k.broadcast_row_,
               build_kernel(*ctx,
                            {"engine/gpu/kernels/add/add_broadcast_row.wgsl",
                             "add_broadcast_row.wgsl", "Add Broadcast Offset Bind Group Layout",
                             "Add Broadcast Row Pipeline Layout", "Add Broadcast Row Pipeline"},
                            kAddEntries));
    return k;
}

void GpuAdd::encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                    const GpuTensor& output) const {
    // Whole shapes are compared, not element counts: [2, 3] and [3, 2] stop although both hold 6
    // values.
    if (a.shape() != b.shape())
        invariant_stop("Input tensors must have the same shape for element-wise addition.");
    if (a.shape() != output.shape())
        invariant_stop(
            "Output tensor must have the same shape as inputs for element-wise addition.");
    const AddUniforms u{count_or_stop(a.element_count(), "Add element count"), {0, 0, 0}};
    encode_kernel(*context_, encoder, elementwise_,
                  {"Add Element-wise Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, a.buffer()}, {2, b.buffer()}, {3, output.buffer()}},
                   "Add Element-wise Bind Group",
                   "Add Element-wise Pass",
                   element_groups_or_stop(*context_, u.size)});
}

// Looks up the parts in which b is stored through row_chunks and records a pass for those that
// overlap the requested rows, so a table split over several buffers can be used like a single one.
void GpuAdd::encode_broadcast_offset(wgpu::CommandEncoder encoder, const GpuTensor& a,
                                     const GpuTensor& b, uint32_t b_row_offset,
                                     const GpuTensor& output) const {
    if (a.rank() != 3) invariant_stop("Input 'a' must be a 3D tensor.");
    if (b.rank() != 2) invariant_stop("Input 'b' must be a 2D tensor.");
    if (a.shape()[2] != b.shape()[1])
        invariant_stop("Hidden dimensions of 'a' and 'b' must match.");
    if (output.shape() != a.shape())
        invariant_stop("Output tensor must have the same shape as input 'a'.");
    const size_t seq = a.shape()[1];
    // The sum is taken in 64 bits so that a large offset cannot wrap around and slip under the row
    // count. A range that ends exactly at the last row is accepted.
    if (uint64_t{b_row_offset} + seq > b.shape()[0])
        invariant_stopf("Row offset {} plus sequence length {} exceeds the {} rows of 'b'.",
                        b_row_offset, seq, b.shape()[0]);
    // One pass per row range of the table that holds some of the positions.
    const uint64_t first = b_row_offset, last = first + seq;
    for (const GpuRowChunk& c : b.row_chunks()) {
        const uint64_t c0 = c.row_start, c1 = c0 + c.tensor.shape()[0];
        // Intersects the wanted rows with the part's rows, both as half-open ranges. With offset 3
        // and seq 4 the wanted rows are 3 to 7. A part with rows 0 to 4 gives lo 3, hi 4 and
        // positions 0 to 1; the next, rows 4 to 8, gives lo 4, hi 7 and positions 1 to 4.
        const uint64_t lo = std::max(first, c0), hi = std::min(last, c1);
        // Skips parts without a wanted row. With seq 0 no part overlaps, so nothing is recorded.
        if (lo >= hi) continue;
        const AddBroadcastOffsetUniforms u{
            count_or_stop(a.element_count(), "Add Broadcast Offset element count"),
            b_row_offset,
            static_cast<uint32_t>(seq),
            static_cast<uint32_t>(a.shape()[2]),
            static_cast<uint32_t>(b.shape()[1]),
            static_cast<uint32_t>(c0),
            static_cast<uint32_t>(lo - first),
            static_cast<uint32_t>(hi - first)};
        // Binds the part's own buffer rather than b's. The group count comes from the full output
        // size in each pass; only part_start, s_begin and s_end tell the passes apart.
        encode_kernel(*context_, encoder, broadcast_offset_,
                      {"Add Broadcast Offset Uniforms",
                       &u,
                       sizeof(u),
                       0,
                       {{1, a.buffer()}, {2, c.tensor.buffer()}, {3, output.buffer()}},
                       "Add Broadcast Offset Bind Group",
                       "Add Broadcast Offset Pass",
                       element_groups_or_stop(*context_, u.output_size)});
    }
}

void GpuAdd::encode_broadcast_row(wgpu::CommandEncoder encoder, const GpuTensor& a,
                                  const GpuTensor& b, const GpuTensor& output) const {
    // The rank test comes first because back() needs a shape with at least one dimension.
    if (a.rank() == 0 || b.rank() != 1 || a.shape().back() != b.shape()[0])
        invariant_stop("Broadcast row must be 1D with the last dimension of 'a'.");
    if (output.shape() != a.shape())
        invariant_stop("Output tensor must have the same shape as input 'a'.");
    const uint32_t count = count_or_stop(a.element_count(), "Add Broadcast Row element count");
    const uint32_t n = static_cast<uint32_t>(b.shape()[0]);
    // Folds the leading dimensions of a into m rows of n values: [2, 3, 4] with a row of 4 gives
    // count 24, n 4 and m 6. The test for n == 0 avoids a division by zero when the last dimension
    // is empty.
    const AddBroadcastRowUniforms u{n == 0 ? 0 : count / n, n, {0, 0}};
    encode_kernel(*context_, encoder, broadcast_row_,
                  {"Add Broadcast Row Uniforms",
                   &u,
                   sizeof(u),
                   0,
                   {{1, a.buffer()}, {2, b.buffer()}, {3, output.buffer()}},
                   "Add Broadcast Row Bind Group",
                   "Add Broadcast Row Pass",
                   element_groups_or_stop(*context_, count)});
}

}  // namespace vemrix
