// Asks the Vulkan loader, before the WebGPU library is given the chance,
// whether this machine offers any Vulkan device. The WebGPU implementation
// prints its own lines to standard error when it finds no driver; asking
// first keeps those lines away and names the cause plainly.
#pragma once

#include <string>

namespace vemrix::wgpu {

struct VulkanProbe {
    bool has_device = false;
    // Why there is none, for a message: the loader missing, the instance
    // refused (no driver), or no physical device listed.
    std::string reason;
};

// Loads the Vulkan loader (libvulkan.so.1), creates a bare instance, counts
// the physical devices and lets both go. The result is kept for the
// process; the loader prints nothing at its default settings.
const VulkanProbe& vulkan_probe();

}  // namespace vemrix::wgpu
