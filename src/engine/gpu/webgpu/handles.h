// Shared, reference-counted owners of WebGPU objects. Copying a handle adds a
// reference (the implementation's own count); the last owner releases it.
#pragma once

#include <utility>

#include "engine/gpu/webgpu/webgpu_library.h"

namespace vemrix::wgpu {

// Declared but not defined, so a Ref of a handle type without a specialisation fails to compile
// once its release is needed.
template <typename T>
struct RefTraits;

// Both calls go through the function table returned by api(), so the table must still be usable
// when the last handle is destroyed.
#define VEMRIX_WGPU_REF_TRAITS(Type, add, rel)        \
    template <>                                       \
    struct RefTraits<Type> {                          \
        static void add_ref(Type h) { api().add(h); } \
        static void release(Type h) { api().rel(h); } \
    };

VEMRIX_WGPU_REF_TRAITS(Instance, instanceAddRef, instanceRelease)
VEMRIX_WGPU_REF_TRAITS(Adapter, adapterAddRef, adapterRelease)
VEMRIX_WGPU_REF_TRAITS(Device, deviceAddRef, deviceRelease)
VEMRIX_WGPU_REF_TRAITS(Queue, queueAddRef, queueRelease)
VEMRIX_WGPU_REF_TRAITS(Buffer, bufferAddRef, bufferRelease)
VEMRIX_WGPU_REF_TRAITS(BindGroupLayout, bindGroupLayoutAddRef, bindGroupLayoutRelease)
VEMRIX_WGPU_REF_TRAITS(ComputePipeline, computePipelineAddRef, computePipelineRelease)
VEMRIX_WGPU_REF_TRAITS(QuerySet, querySetAddRef, querySetRelease)
#undef VEMRIX_WGPU_REF_TRAITS

// Objects that are never shared: release only.
#define VEMRIX_WGPU_UNIQUE_TRAITS(Type, rel)          \
    template <>                                       \
    struct RefTraits<Type> {                          \
        static void add_ref(Type) = delete;           \
        static void release(Type h) { api().rel(h); } \
    };
VEMRIX_WGPU_UNIQUE_TRAITS(ShaderModule, shaderModuleRelease)
VEMRIX_WGPU_UNIQUE_TRAITS(BindGroup, bindGroupRelease)
VEMRIX_WGPU_UNIQUE_TRAITS(PipelineLayout, pipelineLayoutRelease)
VEMRIX_WGPU_UNIQUE_TRAITS(CommandEncoder, commandEncoderRelease)
VEMRIX_WGPU_UNIQUE_TRAITS(CommandBuffer, commandBufferRelease)
VEMRIX_WGPU_UNIQUE_TRAITS(ComputePassEncoder, computePassEncoderRelease)
#undef VEMRIX_WGPU_UNIQUE_TRAITS

template <typename T>
class Ref {
  public:
    Ref() = default;
    // Takes over one reference (as returned by a create or get call).
    static Ref adopt(T raw) {
        // No reference is added, because the destructor will give back the one taken over. Passing
        // a borrowed handle would release a reference that belongs to someone else.
        Ref r;
        r.raw_ = raw;
        return r;
    }
    // For types whose add_ref is deleted, using this constructor is a compile error, which leaves
    // those handles movable but not copyable.
    Ref(const Ref& o) : raw_(o.raw_) {
        if (raw_ != nullptr) RefTraits<T>::add_ref(raw_);
    }
    Ref(Ref&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
    Ref& operator=(const Ref& o) {
        if (this != &o) {
            // The new reference is taken before the old one is released by tmp's destructor. If
            // both handles name the same object, its count therefore cannot drop to zero in
            // between.
            Ref tmp(o);
            swap(tmp);
        }
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        // Without this test a self-move would release the object in reset() and leave the handle
        // empty.
        if (this != &o) {
            reset();
            raw_ = std::exchange(o.raw_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        // raw_ is cleared before release is called, so a second reset, or the destructor after a
        // reset, does nothing.
        if (raw_ != nullptr) RefTraits<T>::release(std::exchange(raw_, nullptr));
    }
    void swap(Ref& o) noexcept { std::swap(raw_, o.raw_); }
    // The count is unchanged, so the raw handle is only good while some owner keeps its reference.
    T get() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    bool operator==(const Ref& o) const { return raw_ == o.raw_; }

  private:
    T raw_ = nullptr;
};

using InstanceRef = Ref<Instance>;
using AdapterRef = Ref<Adapter>;
using DeviceRef = Ref<Device>;
using QueueRef = Ref<Queue>;
using BufferRef = Ref<Buffer>;
using ShaderModuleRef = Ref<ShaderModule>;
using BindGroupLayoutRef = Ref<BindGroupLayout>;
using BindGroupRef = Ref<BindGroup>;
using PipelineLayoutRef = Ref<PipelineLayout>;
using ComputePipelineRef = Ref<ComputePipeline>;
using CommandEncoderRef = Ref<CommandEncoder>;
using CommandBufferRef = Ref<CommandBuffer>;
using ComputePassEncoderRef = Ref<ComputePassEncoder>;
using QuerySetRef = Ref<QuerySet>;

}  // namespace vemrix::wgpu
