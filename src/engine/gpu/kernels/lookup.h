// GpuLookup: gathers embedding-table rows by token id into [batch, seq,
// hidden] f32, from an F32 or BF16 table or from Q8_0, Q4_K or Q6_K blocks in
// the projections' layout (dequantized); ids past the table give zero rows.
#pragma once

#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuLookup {
  public:
    static Result<GpuLookup> create(const std::shared_ptr<WgpuContext>& ctx);

    // table [vocab, hidden] F32 or BF16, input_ids [batch, seq] U32, output
    // [batch, seq, hidden]. Stops: "Embedding table must be 2D", "Input IDs
    // must be 2D", "Output must be 3D", "Batch dimensions must match",
    // "Sequence length must match", "Hidden size must match", "Unsupported
    // embedding dtype: {}. Expected F32, BF16, Q8_0, Q4_K or Q6_K.", "Table
    // elements exceed the kernel's 32-bit indices".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& table, const GpuTensor& input_ids,
                const GpuTensor& output) const;

  private:
    GpuKernel kernel_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix
