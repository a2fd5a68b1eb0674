// GpuAdd: additions of f32 tensors: element-wise, a table's rows from an
// offset on added to every batch item, and one row added to every row.
// Outputs are tensors other than the inputs.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuAdd {
  public:
    static Result<GpuAdd> create(const std::shared_ptr<WgpuContext>& ctx);

    // output = a + b. Stops: "Input tensors must have the same shape for
    // element-wise addition.", "Output tensor must have the same shape as
    // inputs for element-wise addition.".
    void encode(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                const GpuTensor& output) const;
    void encode_elementwise(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                            const GpuTensor& output) const {
        encode(encoder, a, b, output);
    }
    // output[i, s, :] = a[i, s, :] + b[b_row_offset + s, :], a [batch, seq,
    // hidden], b [rows, hidden]. Stops: "Input 'a' must be a 3D tensor.",
    // "Input 'b' must be a 2D tensor.", "Hidden dimensions of 'a' and 'b' must
    // match.", "Output tensor must have the same shape as input 'a'.", and
    // "Row offset {} plus sequence length {} exceeds the {} rows of 'b'.".
    void encode_broadcast_offset(wgpu::CommandEncoder encoder, const GpuTensor& a,
                                 const GpuTensor& b, uint32_t b_row_offset,
                                 const GpuTensor& output) const;
    // output[.., c] = a[.., c] + b[c], b of rank 1 with a's last dimension.
    void encode_broadcast_row(wgpu::CommandEncoder encoder, const GpuTensor& a, const GpuTensor& b,
                              const GpuTensor& output) const;

  private:
    GpuKernel elementwise_;
    GpuKernel broadcast_offset_;
    GpuKernel broadcast_row_;
    std::shared_ptr<WgpuContext> context_;
};

}  // namespace vemrix
