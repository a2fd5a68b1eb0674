// Whether figures of resident memory mean anything in this build: under
// AddressSanitizer freed blocks stay resident in its quarantine and its
// allocator keeps what it mapped, so tests of resident memory skip there.
#pragma once

namespace vemrix::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryMeaningful = false;
#else
inline constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
inline constexpr bool kResidentMemoryMeaningful = true;
#endif

}  // namespace vemrix::testing
