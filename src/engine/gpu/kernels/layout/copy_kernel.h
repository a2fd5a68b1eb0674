// Shared record of the layout copy kernels (slice, permute): one pipeline
// over bindings 0 source (read-only storage), 1 destination (read-write
// storage), 2 uniforms, dispatched one invocation per destination element.
#pragma once

#include <memory>

#include "engine/gpu/device/kernel.h"

namespace vemrix {

class GpuTensor;

struct CopyKernelRecord {
    GpuKernel kernel;
    std::shared_ptr<WgpuContext> context;
};

Result<CopyKernelRecord> build_copy_kernel(const std::shared_ptr<WgpuContext>& ctx,
                                           const char* wgsl_path, const char* module_label,
                                           const char* name);

// Records one pass over `count` destination elements with the given uniform
// bytes; stops when the count cannot be dispatched.
void record_copy_pass(const CopyKernelRecord& rec, wgpu::CommandEncoder encoder, const char* name,
                      const GpuTensor& src, const GpuTensor& dst, const void* uniforms,
                      size_t uniform_size, uint64_t count);

}  // namespace vemrix
