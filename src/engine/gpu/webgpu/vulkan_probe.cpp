/*
 * Loads the Vulkan loader, creates an instance and asks it for the number of devices, turning a
 * failure at each stage into a message. The stages run in order because each needs a pointer
 * obtained by the one before. The outcome is computed once and shared by reference with later
 * callers.
 */
#include "engine/gpu/webgpu/vulkan_probe.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

#include "engine/base/error.h"

namespace vemrix::wgpu {

namespace {

// The few pieces of the Vulkan interface the probe calls (the layout of
// VkInstanceCreateInfo; every handle is a pointer).
constexpr int kInstanceCreateInfoType = 1;
// Passed straight to the driver interface, so field order and types must match the C struct
// exactly.
struct InstanceCreateInfo {
    int type;
    const void* next;
    uint32_t flags;
    const void* application;
    uint32_t layer_count;
    const char* const* layers;
    uint32_t extension_count;
    const char* const* extensions;
};
using Instance = void*;
using GetInstanceProcAddr = void* (*)(Instance, const char*);
using CreateInstance = int32_t (*)(const InstanceCreateInfo*, const void*, Instance*);
using EnumeratePhysicalDevices = int32_t (*)(Instance, uint32_t*, void**);
using DestroyInstance = void (*)(Instance, const void*);

// Vulkan's VK_ERROR_INCOMPATIBLE_DRIVER, singled out so that a missing driver gets a plain message
// instead of a bare number.
constexpr int32_t kIncompatibleDriver = -9;

// The loader is never unloaded: the drivers it brought in may have left
// handlers behind, and the WebGPU library loads it again anyway.
VulkanProbe run_probe() {
    VulkanProbe out;
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        const char* why = dlerror();
        out.reason = fmt::format("the Vulkan loader could not be loaded: {}",
                                 why != nullptr ? why : "unknown error");
        return out;
    }
    // vkCreateInstance is looked up with a null instance because none exists yet. If the lookup
    // function itself is missing, `create` is null too and the same message covers both cases.
    auto get = reinterpret_cast<GetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    auto create =
        get != nullptr ? reinterpret_cast<CreateInstance>(get(nullptr, "vkCreateInstance")) : nullptr;
    if (create == nullptr) {
        out.reason = "the Vulkan loader libvulkan.so.1 lacks vkCreateInstance";
        return out;
    }
    InstanceCreateInfo info{kInstanceCreateInfoType, nullptr, 0, nullptr, 0, nullptr, 0, nullptr};
    Instance instance = nullptr;
    const int32_t created = create(&info, nullptr, &instance);
    if (created != 0 || instance == nullptr) {
        out.reason = created == kIncompatibleDriver
                         ? "the Vulkan loader found no driver (no Vulkan driver is installed or "
                           "none is usable)"
                         : fmt::format("the Vulkan loader could not create an instance (result {})",
                                       created);
        return out;
    }
    auto enumerate = reinterpret_cast<EnumeratePhysicalDevices>(
        get(instance, "vkEnumeratePhysicalDevices"));
    auto destroy = reinterpret_cast<DestroyInstance>(get(instance, "vkDestroyInstance"));
    uint32_t count = 0;
    // A null array asks for the count alone. If the function is missing, -1 sends the result into
    // the error branch below.
    const int32_t listed = enumerate != nullptr ? enumerate(instance, &count, nullptr) : -1;
    // Destroying the instance before judging the result covers all three outcomes; `count` is a
    // plain number and outlives it.
    if (destroy != nullptr) destroy(instance, nullptr);
    if (listed < 0)
        out.reason = fmt::format("the Vulkan driver could not list its devices (result {})", listed);
    else if (count == 0)
        out.reason = "the Vulkan driver offered no adapter (no physical device)";
    else
        out.has_device = true;
    return out;
}

}  // namespace

const VulkanProbe& vulkan_probe() {
    static std::once_flag once;
    static VulkanProbe result;
    // Callers arriving during the first probe wait for it to finish, so the returned reference
    // never shows a half-filled result.
    std::call_once(once, [] { result = run_probe(); });
    return result;
}

}  // namespace vemrix::wgpu
