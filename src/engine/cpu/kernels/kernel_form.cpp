/*
 * Finds once which kernel forms the processor can run and holds the process-wide choice among
 * them. The detected set is fixed after the first call, while an atomic holds a forced form or the
 * value kKernelForms for none; kernel_form reads the atomic first and falls back to the best
 * detected form. Forcing and unforcing update both this atomic and Highway's target restriction,
 * so that the hand-written and Highway kernels change together.
 */
#include "engine/cpu/kernels/kernel_form.h"

#include <hwy/targets.h>

#include <atomic>

#include "engine/base/cpu_features.h"
#include "engine/base/error.h"

namespace vemrix {

namespace {

// The defaults are the complete answer for builds without the x86 checks: only the portable form,
// which is also the best.
struct FormsFound {
    bool has[kKernelForms] = {true, false, false, false};
    KernelForm best = KernelForm::kPortable;
};

// The processor's forms. Highway's own detection is asked too, so that a
// form is offered only where Highway runs its target (the Highway kernels of
// a forced form run there); this first runs while the library loads, before
// any test restricts Highway.
FormsFound find_forms() {
    FormsFound f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const int64_t hwy_targets = hwy::SupportedTargets();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      cpu_has_f16c() && (hwy_targets & HWY_AVX2) != 0;
    // Each form requires the one before it, so a processor that has a later form has the earlier
    // ones too.
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl") && (hwy_targets & HWY_AVX3) != 0;
    // No further Highway target is asked for, because forcing the VNNI form restricts Highway to
    // HWY_AVX3, already checked for AVX-512.
    const bool vnni = avx512 && __builtin_cpu_supports("avx512vnni");
    f.has[static_cast<size_t>(KernelForm::kAvx2)] = avx2;
    f.has[static_cast<size_t>(KernelForm::kAvx512)] = avx512;
    f.has[static_cast<size_t>(KernelForm::kAvx512Vnni)] = vnni;
    f.best = vnni     ? KernelForm::kAvx512Vnni
             : avx512 ? KernelForm::kAvx512
             : avx2   ? KernelForm::kAvx2
                      : KernelForm::kPortable;
#endif
    return f;
}

const FormsFound& forms_found() {
    // A function-local static is initialized on first use and by one thread only, so calls from
    // other static initializers also find it filled.
    static const FormsFound f = find_forms();
    return f;
}

// Detected as the library loads.
[[maybe_unused]] const bool kFormsFoundAtLoad = (forms_found(), true);

// kKernelForms: not forced.
std::atomic<uint8_t> forced_form{static_cast<uint8_t>(kKernelForms)};

}  // namespace

bool kernel_form_available(KernelForm form) {
    const auto i = static_cast<size_t>(form);
    // The range test comes first, so a value such as kKernelForms yields false instead of reading
    // past the array.
    return i < kKernelForms && forms_found().has[i];
}

KernelForm kernel_form_best() { return forms_found().best; }

KernelForm kernel_form() {
    // Loaded once into a local, so the value tested is the value returned even if another thread
    // changes the form in between.
    const uint8_t f = forced_form.load(std::memory_order_relaxed);
    return f < kKernelForms ? static_cast<KernelForm>(f) : forms_found().best;
}

const char* kernel_form_name(KernelForm form) {
    switch (form) {
        case KernelForm::kPortable:
            return "portable";
        case KernelForm::kAvx2:
            return "AVX2";
        case KernelForm::kAvx512:
            return "AVX-512";
        case KernelForm::kAvx512Vnni:
            return "AVX-512 VNNI";
    }
    return "unknown";
}

void force_kernel_form(KernelForm form) {
    // Checked before anything is changed, so an unavailable form alters neither Highway nor the
    // forced value.
    if (!kernel_form_available(form))
        invariant_stopf("kernel form {} forced on a processor without it", kernel_form_name(form));
    if (form == KernelForm::kAvx2) hwy::SetSupportedTargetsForTest(HWY_AVX2);
    if (form == KernelForm::kAvx512 || form == KernelForm::kAvx512Vnni)
        hwy::SetSupportedTargetsForTest(HWY_AVX3);
    forced_form.store(static_cast<uint8_t>(form), std::memory_order_relaxed);
}

bool kernel_form_forced() { return forced_form.load(std::memory_order_relaxed) < kKernelForms; }

void unforce_kernel_form() {
    forced_form.store(static_cast<uint8_t>(kKernelForms), std::memory_order_relaxed);
    // Zero lifts the restriction, and Highway goes back to the targets it detects.
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace vemrix
