// Run-time loading of a WebGPU implementation (a shared library exporting the
// standard C functions). The library itself never links against one: when no
// implementation can be loaded, the GPU is reported unavailable and the CPU
// path is untouched.
#pragma once

#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/gpu/webgpu/webgpu_abi.h"

namespace vemrix::wgpu {

// The functions of the interface that the engine calls.
struct Api {
    Instance (*createInstance)(const InstanceDescriptor*);
    Future (*instanceRequestAdapter)(Instance, const RequestAdapterOptions*,
                                     RequestAdapterCallbackInfo);
    void (*instanceProcessEvents)(Instance);
    void (*instanceAddRef)(Instance);
    void (*instanceRelease)(Instance);

    Status (*adapterGetLimits)(Adapter, Limits*);
    Bool (*adapterHasFeature)(Adapter, FeatureName);
    Status (*adapterGetInfo)(Adapter, AdapterInfo*);
    void (*adapterInfoFreeMembers)(AdapterInfo);
    Future (*adapterRequestDevice)(Adapter, const DeviceDescriptor*, RequestDeviceCallbackInfo);
    void (*adapterAddRef)(Adapter);
    void (*adapterRelease)(Adapter);

    Status (*deviceGetLimits)(Device, Limits*);
    Bool (*deviceHasFeature)(Device, FeatureName);
    Queue (*deviceGetQueue)(Device);
    Buffer (*deviceCreateBuffer)(Device, const BufferDescriptor*);
    ShaderModule (*deviceCreateShaderModule)(Device, const ShaderModuleDescriptor*);
    BindGroupLayout (*deviceCreateBindGroupLayout)(Device, const BindGroupLayoutDescriptor*);
    PipelineLayout (*deviceCreatePipelineLayout)(Device, const PipelineLayoutDescriptor*);
    ComputePipeline (*deviceCreateComputePipeline)(Device, const ComputePipelineDescriptor*);
    BindGroup (*deviceCreateBindGroup)(Device, const BindGroupDescriptor*);
    CommandEncoder (*deviceCreateCommandEncoder)(Device, const CommandEncoderDescriptor*);
    QuerySet (*deviceCreateQuerySet)(Device, const QuerySetDescriptor*);
    void (*devicePushErrorScope)(Device, ErrorFilter);
    Future (*devicePopErrorScope)(Device, PopErrorScopeCallbackInfo);
    void (*deviceDestroy)(Device);
    void (*deviceAddRef)(Device);
    void (*deviceRelease)(Device);

    void (*queueSubmit)(Queue, size_t, const CommandBuffer*);
    void (*queueWriteBuffer)(Queue, Buffer, uint64_t, const void*, size_t);
    void (*queueAddRef)(Queue);
    void (*queueRelease)(Queue);

    Future (*bufferMapAsync)(Buffer, Flags, size_t, size_t, BufferMapCallbackInfo);
    const void* (*bufferGetConstMappedRange)(Buffer, size_t, size_t);
    void* (*bufferGetMappedRange)(Buffer, size_t, size_t);
    void (*bufferUnmap)(Buffer);
    uint64_t (*bufferGetSize)(Buffer);
    Flags (*bufferGetUsage)(Buffer);
    void (*bufferDestroy)(Buffer);
    void (*bufferAddRef)(Buffer);
    void (*bufferRelease)(Buffer);

    void (*shaderModuleRelease)(ShaderModule);
    void (*bindGroupLayoutAddRef)(BindGroupLayout);
    void (*bindGroupLayoutRelease)(BindGroupLayout);
    void (*bindGroupRelease)(BindGroup);
    void (*pipelineLayoutRelease)(PipelineLayout);
    void (*computePipelineAddRef)(ComputePipeline);
    void (*computePipelineRelease)(ComputePipeline);
    void (*querySetAddRef)(QuerySet);
    void (*querySetRelease)(QuerySet);

    ComputePassEncoder (*commandEncoderBeginComputePass)(CommandEncoder,
                                                         const ComputePassDescriptor*);
    void (*commandEncoderCopyBufferToBuffer)(CommandEncoder, Buffer, uint64_t, Buffer, uint64_t,
                                             uint64_t);
    CommandBuffer (*commandEncoderFinish)(CommandEncoder, const CommandBufferDescriptor*);
    void (*commandEncoderRelease)(CommandEncoder);
    void (*commandBufferRelease)(CommandBuffer);

    void (*computePassEncoderSetPipeline)(ComputePassEncoder, ComputePipeline);
    void (*computePassEncoderSetBindGroup)(ComputePassEncoder, uint32_t, BindGroup, size_t,
                                           const uint32_t*);
    void (*computePassEncoderDispatchWorkgroups)(ComputePassEncoder, uint32_t, uint32_t, uint32_t);
    void (*computePassEncoderEnd)(ComputePassEncoder);
    void (*computePassEncoderRelease)(ComputePassEncoder);
};

// A loaded implementation: the file it came from and its function table.
struct Library {
    std::string path;
    Api api{};
};

// The places tried, in order: the file named by VEMRIX_WEBGPU_LIB when it is
// set (and then only that file), else the copy in the folder "vemrix" beside
// the binary that holds this code (where an install puts it: lib/vemrix/
// beside lib/libvemrix.so), else the plain library name for the dynamic
// loader's own search (LD_LIBRARY_PATH, the calling binary's run path, which
// in the build tree names third_party/dawn, and the system folders).
std::vector<std::string> library_candidates();

// Loads one file and resolves every function; an error names the file and
// what was missing. Never unloads a library once loaded.
Result<Library> load_library(const std::string& path);

// The process-wide implementation, loaded once from the first candidate that
// works (the outcome, success or failure, is kept for the process).
Result<const Library*> library();

// The function table of the loaded implementation; stops when none is
// loaded (callers hold a context, which implies one).
const Api& api();

}  // namespace vemrix::wgpu
