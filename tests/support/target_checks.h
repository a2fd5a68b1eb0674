// Helpers for tests that hold kernels to their scalar references bit for bit
// under every instruction set compiled in.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "support/float_bits.h"

namespace vemrix::testing {

// Both NaN (payloads may differ between instruction orders), or the same bits.
inline ::testing::AssertionResult same_float_bits(float got, float want) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (float_bits(got) == float_bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (0x" << std::hex << float_bits(got) << ") != " << want
                                         << " (0x" << float_bits(want) << ")";
}

// Runs f once under every instruction set compiled in and usable here,
// passing the set's name, then restores the normal choice.
template <typename F>
void for_each_hwy_target(F&& f) {
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        f(std::string(hwy::TargetName(target)));
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace vemrix::testing
