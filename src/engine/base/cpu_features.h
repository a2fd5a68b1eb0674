// Processor features the SIMD dispatch cannot name itself.
#pragma once

namespace vemrix {

// F16C (half <-> float conversion). Read through cpuid: clang has no name for
// it in __builtin_cpu_supports. False off x86-64.
bool cpu_has_f16c();

}  // namespace vemrix
