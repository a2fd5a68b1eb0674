// The kernel form a benchmark runs with, set from the environment, and the
// report of which form each weight kind runs (printed on stderr):
//   VEMRIX_BENCH_FORM=portable|avx2|avx512|avx512vnni  that form (the
//                                  processor must have it);
//   VEMRIX_BENCH_AVX2=1            the same as avx2 (the AVX2 forms on a
//                                  machine that has more);
//   VEMRIX_BENCH_PORTABLE_DECODE=1 the same as portable (the Highway kernels
//                                  only: no four-row decode forms, no row
//                                  lanes), for before/after runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/cpu/kernels/kernel_form.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"

namespace vemrix_bench {

// "Q4_K: AVX2 four-row decode, AVX2 row lanes; ..." for the form in use.
inline std::string kernel_forms_report() {
    using namespace vemrix;
    const KernelForm form = kernel_form();
    const std::string hwy = std::string("Highway ") + quant_kernels_target();
    const std::string lanes = q8_0_kernels().row_lanes
                                  ? std::string(kernel_form_name(form)) + " row lanes"
                                  : std::string("no row lanes");
    return std::string("kernel form ") + kernel_form_name(form) + ": Q4_K " +
           q4_k_kernels().rows_name + " decode, " + lanes + "; Q6_K " + q6_k_kernels().rows_name +
           " decode, " + lanes + "; Q8_0 " + hwy + " decode, " + lanes + "; F32/BF16/F16 " + hwy;
}

inline void choose_kernels_from_environment() {
    using vemrix::KernelForm;
    const char* name = std::getenv("VEMRIX_BENCH_FORM");
    if (const char* e = std::getenv("VEMRIX_BENCH_AVX2"); e && *e == '1') name = "avx2";
    if (const char* e = std::getenv("VEMRIX_BENCH_PORTABLE_DECODE"); e && *e == '1')
        name = "portable";
    if (name && *name) {
        const struct {
            const char* name;
            KernelForm form;
        } forms[] = {{"portable", KernelForm::kPortable},
                     {"avx2", KernelForm::kAvx2},
                     {"avx512", KernelForm::kAvx512},
                     {"avx512vnni", KernelForm::kAvx512Vnni}};
        bool known = false;
        for (const auto& f : forms)
            if (std::strcmp(f.name, name) == 0) {
                vemrix::force_kernel_form(f.form);
                known = true;
            }
        if (!known)
            std::fprintf(stderr, "unknown kernel form '%s' (portable, avx2, avx512, avx512vnni)\n",
                         name);
    }
    std::fprintf(stderr, "%s\n", kernel_forms_report().c_str());
}

}  // namespace vemrix_bench
