// Process-wide settings of the model hub client: the hub's base address, the
// pause unit between download attempts and the progress-line step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vemrix {

// The default hub base address (scheme and host, no trailing "/").
inline constexpr const char* kDefaultHubBaseUrl = "https://huggingface.co";

// Base address of the hub: the programmatic override when set, else the
// environment variable VEMRIX_HUB_URL when set and not empty, else the
// default. A trailing "/" is dropped.
std::string hub_base_url();
// Sets (or with nullopt clears) the programmatic override.
void set_hub_base_url(std::optional<std::string> url);

// Attempt n (1-based) of a download is followed, on failure, by a pause of
// n x this unit. Default 2 s.
std::chrono::milliseconds download_retry_unit();
void set_download_retry_unit(std::chrono::milliseconds unit);

// A progress line is printed each time this many more bytes arrived.
// Default 64 MiB.
std::uint64_t download_progress_step();
void set_download_progress_step(std::uint64_t bytes);

}  // namespace vemrix
