/*
 * Finds a WebGPU implementation at run time, binds its exported C functions into a table of
 * pointers and hands that table to the callers. A list of candidate paths comes from the
 * environment or from where this binary sits; the candidates are opened and bound in turn, and the
 * first that exports every listed function is kept. The outcome, a library or an error, lives in
 * one process-wide record filled under a once-flag. Reporting callers go through library(), while
 * api() reads the same record and treats a failed load as a broken precondition.
 */
#include "engine/gpu/webgpu/webgpu_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/base/error.h"

namespace vemrix::wgpu {

namespace {

constexpr const char* kLibraryFile = "libwebgpu_wrapper.so";
// The private folder beside the binary that holds this code, where an
// installed copy keeps the implementation it was built with.
constexpr const char* kPrivateFolder = "vemrix";

// The folder of the binary (shared library or program) this code was linked
// into, with links resolved; empty when the loader reports no absolute path
// (a name relative to the working directory is never trusted).
std::filesystem::path own_folder() {
    // dladdr maps an address to the loaded object that contains it, so the address of a function
    // defined in this file identifies this binary. A return of 0 means failure.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&library_candidates), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    std::filesystem::path self(info.dli_fname);
    if (!self.is_absolute()) return {};
    std::error_code ec;
    // The error_code overload reports failure without throwing, and the unresolved absolute path
    // then serves instead. Resolving matters when the binary is reached through a link:
    // /usr/lib/a.so pointing to /opt/a/lib/a.so yields /opt/a/lib, where the private folder is
    // looked for.
    std::filesystem::path real = std::filesystem::canonical(self, ec);
    return (ec ? self : real).parent_path();
}

// F is deduced from the table field, so the field's declared type alone decides the signature the
// symbol is called with. On failure the field keeps its value and the name joins the
// comma-separated list, which lets one error name all absent functions.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += name;
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

// An empty variable counts as unset. Without the override, a binary in /opt/a/lib gives
// /opt/a/lib/vemrix/libwebgpu_wrapper.so and then the bare name, so the list holds at least one
// entry.
std::vector<std::string> library_candidates() {
    const char* env = std::getenv("VEMRIX_WEBGPU_LIB");
    if (env != nullptr && env[0] != '\0') return {std::string(env)};
    std::vector<std::string> out;
    const std::filesystem::path folder = own_folder();
    if (!folder.empty()) out.push_back((folder / kPrivateFolder / kLibraryFile).string());
    // The name has no slash, which is what makes dlopen search for it instead of opening it as a
    // path.
    out.emplace_back(kLibraryFile);
    return out;
}

Result<Library> load_library(const std::string& path) {
    // RTLD_NOW binds the library's own undefined functions here, so an unusable file fails now and
    // not at some later call. RTLD_LOCAL keeps its symbols out of the lookups of other libraries;
    // they are reached through this handle.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so the result is stored once and then tested and
        // printed.
        const char* why = dlerror();
        return make_error("cannot load WebGPU library '{}': {}", path,
                          why != nullptr ? why : "unknown error");
    }
    Library lib;
    lib.path = path;
    Api& a = lib.api;
    std::string missing;
// The boolean result is dropped on purpose of the list: a non-empty missing string is the verdict
// after the last binding. A new function needs both its field in Api and a line here, or its
// pointer stays null.
#define VEMRIX_WGPU_FN(field, name) resolve(handle, name, a.field, missing)
    VEMRIX_WGPU_FN(createInstance, "wgpuCreateInstance");
    VEMRIX_WGPU_FN(instanceRequestAdapter, "wgpuInstanceRequestAdapter");
    VEMRIX_WGPU_FN(instanceProcessEvents, "wgpuInstanceProcessEvents");
    VEMRIX_WGPU_FN(instanceAddRef, "wgpuInstanceAddRef");
    VEMRIX_WGPU_FN(instanceRelease, "wgpuInstanceRelease");
    VEMRIX_WGPU_FN(adapterGetLimits, "wgpuAdapterGetLimits");
    VEMRIX_WGPU_FN(adapterHasFeature, "wgpuAdapterHasFeature");
    VEMRIX_WGPU_FN(adapterGetInfo, "wgpuAdapterGetInfo");
    VEMRIX_WGPU_FN(adapterInfoFreeMembers, "wgpuAdapterInfoFreeMembers");
    VEMRIX_WGPU_FN(adapterRequestDevice, "wgpuAdapterRequestDevice");
    VEMRIX_WGPU_FN(adapterAddRef, "wgpuAdapterAddRef");
    VEMRIX_WGPU_FN(adapterRelease, "wgpuAdapterRelease");
    VEMRIX_WGPU_FN(deviceGetLimits, "wgpuDeviceGetLimits");
    VEMRIX_WGPU_FN(deviceHasFeature, "wgpuDeviceHasFeature");
    VEMRIX_WGPU_FN(deviceGetQueue, "wgpuDeviceGetQueue");
    VEMRIX_WGPU_FN(deviceCreateBuffer, "wgpuDeviceCreateBuffer");
    VEMRIX_WGPU_FN(deviceCreateShaderModule, "wgpuDeviceCreateShaderModule");
    VEMRIX_WGPU_FN(deviceCreateBindGroupLayout, "wgpuDeviceCreateBindGroupLayout");
    VEMRIX_WGPU_FN(deviceCreatePipelineLayout, "wgpuDeviceCreatePipelineLayout");
    VEMRIX_WGPU_FN(deviceCreateComputePipeline, "wgpuDeviceCreateComputePipeline");
    VEMRIX_WGPU_FN(deviceCreateBindGroup, "wgpuDeviceCreateBindGroup");
    VEMRIX_WGPU_FN(deviceCreateCommandEncoder, "wgpuDeviceCreateCommandEncoder");
    VEMRIX_WGPU_FN(deviceCreateQuerySet, "wgpuDeviceCreateQuerySet");
    VEMRIX_WGPU_FN(devicePushErrorScope, "wgpuDevicePushErrorScope");
    VEMRIX_WGPU_FN(devicePopErrorScope, "wgpuDevicePopErrorScope");
    VEMRIX_WGPU_FN(deviceDestroy, "wgpuDeviceDestroy");
    VEMRIX_WGPU_FN(deviceAddRef, "wgpuDeviceAddRef");
    VEMRIX_WGPU_FN(deviceRelease, "wgpuDeviceRelease");
    VEMRIX_WGPU_FN(queueSubmit, "wgpuQueueSubmit");
    VEMRIX_WGPU_FN(queueWriteBuffer, "wgpuQueueWriteBuffer");
    VEMRIX_WGPU_FN(queueAddRef, "wgpuQueueAddRef");
    VEMRIX_WGPU_FN(queueRelease, "wgpuQueueRelease");
    VEMRIX_WGPU_FN(bufferMapAsync, "wgpuBufferMapAsync");
    VEMRIX_WGPU_FN(bufferGetConstMappedRange, "wgpuBufferGetConstMappedRange");
    VEMRIX_WGPU_FN(bufferGetMappedRange, "wgpuBufferGetMappedRange");
    VEMRIX_WGPU_FN(bufferUnmap, "wgpuBufferUnmap");
    VEMRIX_WGPU_FN(bufferGetSize, "wgpuBufferGetSize");
    VEMRIX_WGPU_FN(bufferGetUsage, "wgpuBufferGetUsage");
    VEMRIX_WGPU_FN(bufferDestroy, "wgpuBufferDestroy");
    VEMRIX_WGPU_FN(bufferAddRef, "wgpuBufferAddRef");
    VEMRIX_WGPU_FN(bufferRelease, "wgpuBufferRelease");
    VEMRIX_WGPU_FN(shaderModuleRelease, "wgpuShaderModuleRelease");
    VEMRIX_WGPU_FN(bindGroupLayoutAddRef, "wgpuBindGroupLayoutAddRef");
    VEMRIX_WGPU_FN(bindGroupLayoutRelease, "wgpuBindGroupLayoutRelease");
    VEMRIX_WGPU_FN(bindGroupRelease, "wgpuBindGroupRelease");
    VEMRIX_WGPU_FN(pipelineLayoutRelease, "wgpuPipelineLayoutRelease");
    VEMRIX_WGPU_FN(computePipelineAddRef, "wgpuComputePipelineAddRef");
    VEMRIX_WGPU_FN(computePipelineRelease, "wgpuComputePipelineRelease");
    VEMRIX_WGPU_FN(querySetAddRef, "wgpuQuerySetAddRef");
    VEMRIX_WGPU_FN(querySetRelease, "wgpuQuerySetRelease");
    VEMRIX_WGPU_FN(commandEncoderBeginComputePass, "wgpuCommandEncoderBeginComputePass");
    VEMRIX_WGPU_FN(commandEncoderCopyBufferToBuffer, "wgpuCommandEncoderCopyBufferToBuffer");
    VEMRIX_WGPU_FN(commandEncoderFinish, "wgpuCommandEncoderFinish");
    VEMRIX_WGPU_FN(commandEncoderRelease, "wgpuCommandEncoderRelease");
    VEMRIX_WGPU_FN(commandBufferRelease, "wgpuCommandBufferRelease");
    VEMRIX_WGPU_FN(computePassEncoderSetPipeline, "wgpuComputePassEncoderSetPipeline");
    VEMRIX_WGPU_FN(computePassEncoderSetBindGroup, "wgpuComputePassEncoderSetBindGroup");
    VEMRIX_WGPU_FN(computePassEncoderDispatchWorkgroups,
                   "wgpuComputePassEncoderDispatchWorkgroups");
    VEMRIX_WGPU_FN(computePassEncoderEnd, "wgpuComputePassEncoderEnd");
    VEMRIX_WGPU_FN(computePassEncoderRelease, "wgpuComputePassEncoderRelease");
#undef VEMRIX_WGPU_FN
    // One absent function rejects the whole file, since callers use the pointers without testing
    // them. The close invalidates the pointers already stored, and the local table holding them is
    // discarded with the return.
    if (!missing.empty()) {
        dlclose(handle);
        return make_error("WebGPU library '{}' lacks {}", path, missing);
    }
    // The handle is not kept and not closed, so the library stays mapped and the pointers in the
    // table remain valid for the life of the process.
    return lib;
}

namespace {

// Written only inside the call_once body. The ok flag tells which of library and error has
// meaning.
struct LoadedState {
    std::once_flag once;
    Library library;
    Error error;
    bool ok = false;
};

// A local static is constructed on first use, under the language's own thread guard, so a call
// during static initialization of another file still finds it built.
LoadedState& state() {
    static LoadedState s;
    return s;
}

}  // namespace

// Threads arriving during the first load wait in call_once, and its ordering guarantee lets them
// read the record afterwards without a lock. The returned pointer refers into the static record
// and is not the caller's to free.
Result<const Library*> library() {
    LoadedState& s = state();
    std::call_once(s.once, [&] {
        std::string reasons;
        for (const std::string& path : library_candidates()) {
            auto lib = load_library(path);
            if (lib.ok()) {
                s.library = std::move(lib).value();
                s.ok = true;
                return;
            }
            if (!reasons.empty()) reasons += "; ";
            reasons += lib.error().to_string();
        }
        // The two ways to miss: the file the environment names, or every
        // place searched; each message names the files tried and why.
        const char* env = std::getenv("VEMRIX_WEBGPU_LIB");
        // Same test as in library_candidates(), so the message matches the list that was actually
        // tried.
        if (env != nullptr && env[0] != '\0')
            s.error = Error(fmt::format("VEMRIX_WEBGPU_LIB='{}' names no usable WebGPU library: {}",
                                        env, reasons));
        else
            s.error = Error("no WebGPU library could be loaded: " + reasons);
    });
    if (!s.ok) return s.error;
    return &s.library;
}

// The first call may itself perform the load. Later calls still pass through the once-flag, so
// code making several calls can hold the reference.
const Api& api() {
    auto lib = library();
    if (!lib.ok()) invariant_stop("WebGPU library used before it was loaded");
    return (*lib)->api;
}

}  // namespace vemrix::wgpu
