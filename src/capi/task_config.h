// Intake of the fields that the task configuration records share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "capi/strings.h"
#include "engine/config/execution_plan.h"

namespace vemrix::capi {

// The device of a configuration record: its low 8 bits, 1 the GPU, any
// other value the CPU.
inline Device device_from_record(std::uint32_t device) noexcept {
    return (device & 0xFFu) == 1u ? Device::Wgpu : Device::Cpu;
}

// A record's optional string field: true when it is NULL (nothing set) or
// valid UTF-8 (copied into `into`); false when it is not UTF-8.
template <typename T>
bool take_optional_field(const char* field, std::optional<T>& into) {
    if (field == nullptr) return true;
    const auto text = take_cstr(field);
    if (!text) return false;
    into.emplace(T(std::string(*text)));
    return true;
}

}  // namespace vemrix::capi
