// Intake of the fields that the task configuration records share.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capi/task_config.h"

namespace vemrix::capi {
namespace {

// Checks how raw configuration values arriving through the C interface become C++ ones: a device
// number is judged by its low byte alone, and an optional text field is left out, copied or
// rejected.
TEST(CapiTaskConfig, DeviceIsTheLowByteOneForTheGpu) {
    const struct {
        std::uint32_t device;
        Device expected;
    } cases[] = {
        {0, Device::Cpu},    {1, Device::Wgpu},   {2, Device::Cpu},
        {255, Device::Cpu},  {256, Device::Cpu},  {257, Device::Wgpu},
        {0xFFFFFF01u, Device::Wgpu},
    };
    // 257 is 0x101, so its low byte is 1 and selects the GPU; 256 is 0x100, whose low byte 0 means
    // the CPU.
    for (const auto& c : cases) EXPECT_EQ(device_from_record(c.device), c.expected) << c.device;
}

TEST(CapiTaskConfig, OptionalFieldsAreSkippedCopiedOrRefused) {
    std::optional<std::filesystem::path> path;
    EXPECT_TRUE(take_optional_field(nullptr, path));
    EXPECT_FALSE(path.has_value());

    std::string owned = "/tmp/caché";
    EXPECT_TRUE(take_optional_field(owned.c_str(), path));
    owned.assign(owned.size(), 'x');  // the field is a copy, not a view
    EXPECT_EQ(path, std::filesystem::path("/tmp/caché"));

    std::optional<std::string> key;
    const char bad[] = {'k', char(0xFF), 0};
    // The byte 0xFF never occurs in UTF-8 text, and a refusal must leave the output empty.
    EXPECT_FALSE(take_optional_field(bad, key));
    EXPECT_FALSE(key.has_value());
}

}  // namespace
}  // namespace vemrix::capi
