// The kernel choices a decode or prefill benchmark runs with, set from the
// environment and reported on stderr:
//   VEMRIX_BENCH_AVX2=1            the AVX2 forms on a machine that has more;
//   VEMRIX_BENCH_PORTABLE_DECODE=1 decode products on the portable SIMD kernels
//                                  (the four-row decode forms off), for
//                                  before/after runs.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <hwy/targets.h>

#include "engine/cpu/kernels/kquant_rows_avx2.h"
#include "engine/cpu/kernels/kquant_rows_avx512.h"

namespace vemrix_bench {

inline void choose_kernels_from_environment() {
    if (const char* e = std::getenv("VEMRIX_BENCH_AVX2"); e && *e == '1') hwy::SetSupportedTargetsForTest(HWY_AVX2);
    if (const char* e = std::getenv("VEMRIX_BENCH_PORTABLE_DECODE"); e && *e == '1') {
        vemrix::set_kquant_rows_avx512_allowed(false);
        vemrix::set_kquant_rows_avx2_allowed(false);
    }
    std::fprintf(stderr, "decode products: %s\n",
                 vemrix::kquant_rows_avx512_active() ? "AVX-512 VNNI"
                 : vemrix::kquant_rows_avx2_enabled() ? "AVX2 four-row form"
                                                      : "portable SIMD");
}

}  // namespace vemrix_bench
