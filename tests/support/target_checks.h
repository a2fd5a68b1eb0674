// Helpers for tests that hold kernels to their scalar references bit for bit
// under every instruction set compiled in.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/cpu/kernels/kernel_form.h"
#include "support/float_bits.h"

namespace vemrix::testing {

// Both NaN (payloads may differ between instruction orders), or the same bits.
inline ::testing::AssertionResult same_float_bits(float got, float want) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (float_bits(got) == float_bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (0x" << std::hex << float_bits(got)
                                         << ") != " << want << " (0x" << float_bits(want) << ")";
}

// Runs f once under every Highway instruction set compiled in and usable
// here, passing the set's name, then restores the normal choice. The kernel
// form is the portable one meanwhile, so that every product runs its Highway
// kernels at that set.
template <typename F>
void for_each_hwy_target(F&& f) {
    const ScopedKernelForm portable(KernelForm::kPortable);
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        f(std::string(hwy::TargetName(target)));
    }
    hwy::SetSupportedTargetsForTest(0);
}

// Runs f once under every kernel form this processor has (forced), passing
// its name: the portable form under each Highway set, then the x86 forms.
template <typename F>
void for_each_kernel_form(F&& f) {
    for_each_hwy_target([&](const std::string& target) { f("portable/" + target); });
    for (KernelForm form : kAllKernelForms) {
        if (form == KernelForm::kPortable || !kernel_form_available(form)) continue;
        const ScopedKernelForm forced(form);
        f(std::string(kernel_form_name(form)));
    }
}

// What a form needs of the processor, for the messages of skipped tests.
inline const char* kernel_form_needs(KernelForm form) {
    switch (form) {
        case KernelForm::kPortable:
            return "nothing";
        case KernelForm::kAvx2:
            return "x86-64 with AVX2, FMA and F16C";
        case KernelForm::kAvx512:
            return "AVX-512 F, BW, DQ and VL";
        case KernelForm::kAvx512Vnni:
            return "AVX-512 F, BW, DQ, VL and VNNI";
    }
    return "?";
}

// A parameterised suite run once per kernel form (TEST_P), the form forced
// for each test; a form this processor lacks is skipped, naming what it needs.
class KernelFormTest : public ::testing::TestWithParam<KernelForm> {
protected:
    void SetUp() override {
        if (!kernel_form_available(GetParam()))
            GTEST_SKIP() << "no " << kernel_form_name(GetParam()) << " here (" << kernel_form_needs(GetParam())
                         << ")";
        form_.emplace(GetParam());
    }
    void TearDown() override { form_.reset(); }

private:
    std::optional<ScopedKernelForm> form_;
};

// A test-name suffix for a form.
inline std::string kernel_form_test_name(KernelForm form) {
    switch (form) {
        case KernelForm::kPortable:
            return "Portable";
        case KernelForm::kAvx2:
            return "Avx2";
        case KernelForm::kAvx512:
            return "Avx512";
        case KernelForm::kAvx512Vnni:
            return "Avx512Vnni";
    }
    return "Unknown";
}

}  // namespace vemrix::testing
