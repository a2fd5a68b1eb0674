// The bit pattern of a float, for tests that compare results bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

namespace vemrix::testing {

inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace vemrix::testing
