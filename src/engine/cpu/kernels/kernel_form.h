// The instruction-set form the CPU products run, chosen once per process from
// the processor's features.
//
// Every block and row kernel with hand-written forms is reached through its
// weight kind's table (kernel_tables.h), filled once per form; the Highway
// kernels follow the same choice (a forced form restricts them to its
// target). Every form computes the scalar references' values bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemrix {

enum class KernelForm : uint8_t {
    kPortable,    // Highway kernels only, at the processor's best target
    kAvx2,        // AVX2 with FMA and F16C
    kAvx512,      // AVX-512 F, BW, DQ and VL (Skylake-SP and later)
    kAvx512Vnni,  // the same with VNNI (Ice Lake, Zen 4 and later)
};
inline constexpr size_t kKernelForms = 4;
inline constexpr std::array<KernelForm, kKernelForms> kAllKernelForms = {
    KernelForm::kPortable, KernelForm::kAvx2, KernelForm::kAvx512, KernelForm::kAvx512Vnni};

// True when this processor has the form's instructions (detected once).
bool kernel_form_available(KernelForm form);
// The best form this processor has.
KernelForm kernel_form_best();
// The form in use: the best one, or the one forced by force_kernel_form.
KernelForm kernel_form();
// "portable", "AVX2", "AVX-512", "AVX-512 VNNI".
const char* kernel_form_name(KernelForm form);

// For tests and benchmarks: every product after this call runs `form`
// (stops when the processor lacks it), and the Highway kernels run its
// target (AVX2 or AVX-512; the portable form leaves Highway as it is, so that
// a test can run it under each Highway target).
void force_kernel_form(KernelForm form);
// Back to the best form and Highway's own choice.
void unforce_kernel_form();
// True while a form is forced.
bool kernel_form_forced();

// Forces a form for one scope, then restores what was forced before.
class ScopedKernelForm {
  public:
    explicit ScopedKernelForm(KernelForm form)
        : was_forced_(kernel_form_forced()), before_(kernel_form()) {
        force_kernel_form(form);
    }
    ~ScopedKernelForm() {
        if (was_forced_)
            force_kernel_form(before_);
        else
            unforce_kernel_form();
    }
    ScopedKernelForm(const ScopedKernelForm&) = delete;
    ScopedKernelForm& operator=(const ScopedKernelForm&) = delete;

  private:
    bool was_forced_;
    KernelForm before_;
};

}  // namespace vemrix
