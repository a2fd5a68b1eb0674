// Our declarations of the part of the standard WebGPU C interface (webgpu.h)
// that the GPU engine uses; only that subset is declared. The layouts and
// enum values follow the interface as the bundled Dawn build implements it
// (its revision of late spring 2025): compared with the webgpu.h of late
// April 2025 it already has `bindingArraySize` in bind-group-layout entries,
// `immediateSize` in pipeline-layout descriptors and `maxImmediateSize` in
// the limits (tests prove these layouts against the running library). The
// implementation is loaded at run time (webgpu_library.h), so nothing here
// links against it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemrix::wgpu {

using Flags = uint64_t;
using Bool = uint32_t;

// Used as a StringView length, this means the data ends at its null terminator.
inline constexpr size_t kStrlen = SIZE_MAX;
// Used as a binding size, this means everything from the offset to the end of the buffer.
inline constexpr uint64_t kWholeSize = UINT64_MAX;
// Used as a timestamp index, this means that no timestamp is written at that end of the pass.
inline constexpr uint32_t kQuerySetIndexUndefined = UINT32_MAX;

// Opaque object handles.
struct InstanceImpl;
// Each kind of handle points to its own incomplete type, so passing a Buffer where a Queue is
// expected does not compile.
struct AdapterImpl;
struct DeviceImpl;
struct QueueImpl;
struct BufferImpl;
struct ShaderModuleImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ComputePipelineImpl;
struct CommandEncoderImpl;
struct CommandBufferImpl;
struct ComputePassEncoderImpl;
struct QuerySetImpl;
// These last three get no handle alias; they appear only as pointer fields that keep the
// descriptors below at the right size.
struct SurfaceImpl;
struct SamplerImpl;
struct TextureViewImpl;

using Instance = InstanceImpl*;
using Adapter = AdapterImpl*;
using Device = DeviceImpl*;
using Queue = QueueImpl*;
using Buffer = BufferImpl*;
using ShaderModule = ShaderModuleImpl*;
using BindGroupLayout = BindGroupLayoutImpl*;
using BindGroup = BindGroupImpl*;
using PipelineLayout = PipelineLayoutImpl*;
using ComputePipeline = ComputePipelineImpl*;
using CommandEncoder = CommandEncoderImpl*;
using CommandBuffer = CommandBufferImpl*;
using ComputePassEncoder = ComputePassEncoderImpl*;
using QuerySet = QuerySetImpl*;

// ---- enums (all 32 bits wide) ------------------------------------------------
enum class AdapterType : uint32_t { DiscreteGPU = 1, IntegratedGPU = 2, CPU = 3, Unknown = 4 };
enum class BackendType : uint32_t {
    Undefined = 0,
    Null = 1,
    WebGPU = 2,
    D3D11 = 3,
    D3D12 = 4,
    Metal = 5,
    Vulkan = 6,
    OpenGL = 7,
    OpenGLES = 8
};
// Zero means that the binding is not a buffer, so a zero-filled layout switches it off. Undefined
// is 1 here, unlike the enums in which it is 0.
enum class BufferBindingType : uint32_t {
    BindingNotUsed = 0,
    Undefined = 1,
    Uniform = 2,
    Storage = 3,
    ReadOnlyStorage = 4
};
// The modes widen from a wait on the specific future, to event processing as well, to any moment.
// A spontaneous callback may arrive on another thread, so its userdata must allow for that. No
// mode has the value 0, so a zero-filled CallbackInfo still needs one set.
enum class CallbackMode : uint32_t {
    WaitAnyOnly = 1,
    AllowProcessEvents = 2,
    AllowSpontaneous = 3
};
enum class ErrorFilter : uint32_t { Validation = 1, OutOfMemory = 2, Internal = 3 };
// The numbering differs from ErrorFilter, where Validation is 1 rather than 2, so values must not
// be cast from one to the other.
enum class ErrorType : uint32_t {
    NoError = 1,
    Validation = 2,
    OutOfMemory = 3,
    Internal = 4,
    Unknown = 5
};
enum class FeatureLevel : uint32_t { Undefined = 0, Compatibility = 1, Core = 2 };
enum class FeatureName : uint32_t {
    TimestampQuery = 3,
    // Dawn's own extension (0x0005xxxx block): every API call but command
    // encoding takes the device's lock, so a device may be used from several
    // threads.
    ImplicitDeviceSynchronization = 0x00050004,
};
enum class MapAsyncStatus : uint32_t { Success = 1, CallbackCancelled = 2, Error = 3, Aborted = 4 };
enum class PopErrorScopeStatus : uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class PowerPreference : uint32_t { Undefined = 0, LowPower = 1, HighPerformance = 2 };
enum class QueryType : uint32_t { Occlusion = 1, Timestamp = 2 };
enum class RequestAdapterStatus : uint32_t {
    Success = 1,
    CallbackCancelled = 2,
    Unavailable = 3,
    Error = 4
};
// Error is 3 here but 4 in RequestAdapterStatus, where Unavailable takes 3; each status must be
// compared with its own enum.
enum class RequestDeviceStatus : uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class SType : uint32_t { ShaderSourceSPIRV = 1, ShaderSourceWGSL = 2 };
enum class Status : uint32_t { Success = 1, Error = 2 };
enum class DeviceLostReason : uint32_t {
    Unknown = 1,
    Destroyed = 2,
    CallbackCancelled = 3,
    FailedCreation = 4
};
enum class OptionalBool : uint32_t { False = 0, True = 1, Undefined = 2 };

namespace BufferUsage {
// The values are bits to be combined: Storage with CopySrc is 0x84. WebGPU lets MapRead be paired
// only with CopyDst, so storage results are read back through a second buffer.
inline constexpr Flags None = 0x0;
inline constexpr Flags MapRead = 0x1;
inline constexpr Flags MapWrite = 0x2;
inline constexpr Flags CopySrc = 0x4;
inline constexpr Flags CopyDst = 0x8;
inline constexpr Flags Uniform = 0x40;
inline constexpr Flags Storage = 0x80;
inline constexpr Flags QueryResolve = 0x200;
}  // namespace BufferUsage
namespace MapMode {
inline constexpr Flags Read = 0x1;
inline constexpr Flags Write = 0x2;
}  // namespace MapMode
namespace ShaderStage {
inline constexpr Flags Compute = 0x4;
}  // namespace ShaderStage

// ---- plain structs -----------------------------------------------------------
struct StringView {
    // The length governs, so the data need not be null-terminated. A null pointer with length 0 is
    // an empty string, while a null pointer with kStrlen means that no string was given. Text
    // handed to a callback must be copied if it is needed after the callback returns.
    const char* data;
    size_t length;
};

// Extension structs place this first, so a pointer to it is also a pointer to the whole struct;
// sType tells the implementation which struct that is.
struct ChainedStruct {
    ChainedStruct* next;
    SType sType;
};

struct Future {
    uint64_t id;
};

using BufferMapCallback = void (*)(MapAsyncStatus status, StringView message, void* userdata1,
                                   void* userdata2);
using PopErrorScopeCallback = void (*)(PopErrorScopeStatus status, ErrorType type,
                                       StringView message, void* userdata1, void* userdata2);
using RequestAdapterCallback = void (*)(RequestAdapterStatus status, Adapter adapter,
                                        StringView message, void* userdata1, void* userdata2);
using RequestDeviceCallback = void (*)(RequestDeviceStatus status, Device device,
                                       StringView message, void* userdata1, void* userdata2);
using DeviceLostCallback = void (*)(const Device* device, DeviceLostReason reason,
                                    StringView message, void* userdata1, void* userdata2);
using UncapturedErrorCallback = void (*)(const Device* device, ErrorType type, StringView message,
                                         void* userdata1, void* userdata2);

// Function pointers share one size, so every instantiation has the same layout: 40 bytes,
// including four bytes of padding after `mode`.
template <typename Callback>
struct CallbackInfo {
    ChainedStruct* nextInChain;
    CallbackMode mode;
    Callback callback;
    void* userdata1;
    void* userdata2;
};
using BufferMapCallbackInfo = CallbackInfo<BufferMapCallback>;
using PopErrorScopeCallbackInfo = CallbackInfo<PopErrorScopeCallback>;
using RequestAdapterCallbackInfo = CallbackInfo<RequestAdapterCallback>;
using RequestDeviceCallbackInfo = CallbackInfo<RequestDeviceCallback>;
using DeviceLostCallbackInfo = CallbackInfo<DeviceLostCallback>;

// There is no mode field, so the five-field CallbackInfo cannot stand in for this: the callback
// would land in the wrong slot.
struct UncapturedErrorCallbackInfo {
    ChainedStruct* nextInChain;
    UncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

struct InstanceCapabilities {
    ChainedStruct* nextInChain;
    Bool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
};

// The capabilities are embedded by value, not pointed to: 8 bytes of chain pointer plus 24 make
// the 32 asserted below.
struct InstanceDescriptor {
    ChainedStruct* nextInChain;
    InstanceCapabilities capabilities;
};

struct RequestAdapterOptions {
    ChainedStruct* nextInChain;
    FeatureLevel featureLevel;
    PowerPreference powerPreference;
    Bool forceFallbackAdapter;
    BackendType backendType;
    SurfaceImpl* compatibleSurface;
};

struct AdapterInfo {
    ChainedStruct* nextInChain;
    StringView vendor;
    StringView architecture;
    StringView device;
    StringView description;
    BackendType backendType;
    AdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
};

// The implementation reads and writes this record by offset, so a field that is inserted, dropped
// or reordered shifts the ones after it, even those the engine does not use.
struct Limits {
    ChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    // Binding offsets must be multiples of these two values: with an alignment of 256, offset 512
    // is accepted and 300 is rejected.
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    // maxVertexBuffers ends at byte 92, and the 64-bit alignment puts this field at 96, as
    // asserted below.
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    // This bounds the workgroup count along each axis of a dispatch, so a longer run has to be
    // split or spread over a second axis.
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
    // Builds of this period either carry the four compatibility-mode limits
    // here or in an extension struct; declaring them makes the record large
    // enough for both (the implementation writes or reads only its own
    // fields, and required limits copy the adapter's values).
    uint32_t maxStorageBuffersInVertexStage;
    uint32_t maxStorageTexturesInVertexStage;
    uint32_t maxStorageBuffersInFragmentStage;
    uint32_t maxStorageTexturesInFragmentStage;
};

struct QueueDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
};

struct DeviceDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    size_t requiredFeatureCount;
    const FeatureName* requiredFeatures;
    // Null requests the default limits, not the adapter's best, so larger buffers or bindings have
    // to be asked for here.
    const Limits* requiredLimits;
    QueueDescriptor defaultQueue;
    DeviceLostCallbackInfo deviceLostCallbackInfo;
    UncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct BufferDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    Flags usage;
    uint64_t size;
    Bool mappedAtCreation;
};

// The source text is not a field: a ShaderSourceWGSL is linked through nextInChain, with its sType
// set to ShaderSourceWGSL.
struct ShaderModuleDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
};

struct ShaderSourceWGSL {
    ChainedStruct chain;
    StringView code;
};

struct BufferBindingLayout {
    ChainedStruct* nextInChain;
    BufferBindingType type;
    Bool hasDynamicOffset;
    // Zero sets no minimum when the pipeline is created and leaves the size check to dispatch
    // time.
    uint64_t minBindingSize;
};

// This and the two texture layouts are needed for the size of BindGroupLayoutEntry even when only
// buffers are bound; filled with zeros, they count as unused.
struct SamplerBindingLayout {
    ChainedStruct* nextInChain;
    uint32_t type;  // sampler binding type; 0 = not used
};

struct TextureBindingLayout {
    ChainedStruct* nextInChain;
    uint32_t sampleType;  // 0 = not used
    uint32_t viewDimension;
    Bool multisampled;
};

struct StorageTextureBindingLayout {
    ChainedStruct* nextInChain;
    uint32_t access;  // 0 = not used
    uint32_t format;
    uint32_t viewDimension;
};

// `binding` and bindingArraySize are each followed by four bytes of padding, which puts `buffer`
// at 32. The four layouts then take 24, 16, 24 and 24 bytes, reaching the asserted 120.
struct BindGroupLayoutEntry {
    ChainedStruct* nextInChain;
    uint32_t binding;
    Flags visibility;
    uint32_t bindingArraySize;
    BufferBindingLayout buffer;
    SamplerBindingLayout sampler;
    TextureBindingLayout texture;
    StorageTextureBindingLayout storageTexture;
};

struct BindGroupLayoutDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    size_t entryCount;
    const BindGroupLayoutEntry* entries;
};

struct PipelineLayoutDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    size_t bindGroupLayoutCount;
    // The position in this array is the group number the shader uses, so the order matters.
    const BindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
};

// The value is passed as a double whatever type the shader constant has, and is converted to that
// type when the pipeline is created.
struct ConstantEntry {
    ChainedStruct* nextInChain;
    StringView key;
    double value;
};

struct ComputeState {
    ChainedStruct* nextInChain;
    ShaderModule module;
    StringView entryPoint;
    size_t constantCount;
    const ConstantEntry* constants;
};

struct ComputePipelineDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    PipelineLayout layout;
    ComputeState compute;
};

// One entry supplies one resource, so a buffer entry leaves `sampler` and `textureView` null.
// Offset and size are in bytes.
struct BindGroupEntry {
    ChainedStruct* nextInChain;
    uint32_t binding;
    Buffer buffer;
    uint64_t offset;
    uint64_t size;
    SamplerImpl* sampler;
    TextureViewImpl* textureView;
};

struct BindGroupDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    BindGroupLayout layout;
    size_t entryCount;
    const BindGroupEntry* entries;
};

struct CommandEncoderDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
};

struct CommandBufferDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
};

// Both indices select slots in querySet. Timing ten passes at both ends takes twenty slots, with
// pass i using 2i and 2i + 1.
struct PassTimestampWrites {
    ChainedStruct* nextInChain;
    QuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
};

struct ComputePassDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    // Null records the pass without timestamps.
    const PassTimestampWrites* timestampWrites;
};

struct QuerySetDescriptor {
    ChainedStruct* nextInChain;
    StringView label;
    QueryType type;
    uint32_t count;
};

// Layout checks (LP64).
static_assert(sizeof(StringView) == 16);
// The sums behind these checks assume 8-byte pointers and size_t, so a 32-bit build stops here
// instead of passing misplaced fields to the library.
static_assert(sizeof(Limits) == 168);
static_assert(offsetof(Limits, maxImmediateSize) == 148);
static_assert(sizeof(BufferBindingLayout) == 24);
static_assert(sizeof(BindGroupLayoutEntry) == 120);
static_assert(offsetof(BindGroupLayoutEntry, buffer) == 32);
static_assert(sizeof(PipelineLayoutDescriptor) == 48);
static_assert(sizeof(BindGroupEntry) == 56);
static_assert(sizeof(DeviceDescriptor) == 144);
static_assert(sizeof(BufferDescriptor) == 48);
static_assert(sizeof(ComputePipelineDescriptor) == 80);
static_assert(sizeof(RequestAdapterOptions) == 32);
static_assert(offsetof(Limits, maxBufferSize) == 96);
static_assert(sizeof(AdapterInfo) == 96);
static_assert(sizeof(InstanceDescriptor) == 32);
static_assert(sizeof(ComputePassDescriptor) == 32);

// The view does not own its text, so the string must outlive the call that receives the view.
inline StringView sv(const char* s) { return StringView{s, kStrlen}; }
// For text of known length, which may lack a terminator or contain null bytes.
inline StringView sv(const char* s, size_t n) { return StringView{s, n}; }

}  // namespace vemrix::wgpu
