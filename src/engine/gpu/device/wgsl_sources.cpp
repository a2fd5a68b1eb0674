#include "engine/gpu/device/wgsl_sources.h"

#include "engine/base/error.h"
#include "engine/gpu/device/kernel.h"

namespace vemrix {

std::string_view wgsl_source(std::string_view path) {
    for (size_t i = 0; i < kWgslSourceCount; ++i)
        if (path == kWgslSources[i].path) return kWgslSources[i].source;
    invariant_stopf("WGSL source '{}' is not embedded in the library", path);
}

std::vector<std::string_view> wgsl_source_paths() {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < kWgslSourceCount; ++i) out.emplace_back(kWgslSources[i].path);
    return out;
}

}  // namespace vemrix
