// The AVX-512 row-lane form with VNNI (Ice Lake, Zen 4 and later):
// byte products through `vpdpbusd`.
#include <cstring>

#include "engine/base/error.h"
#include "engine/cpu/kernels/row_lane_parts.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#define VEMRIX_RL512_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#define VEMRIX_RL512_VNNI 1
#endif

namespace vemrix::row_lane {

#if VEMRIX_ROW_LANE_X86
namespace avx512_vnni_form {
#include "engine/cpu/kernels/row_lane_avx512-inl.h"
}  // namespace avx512_vnni_form

const RowLaneOps& avx512_vnni_ops() { return avx512_vnni_form::kRowLaneOps512; }
#else
const RowLaneOps& avx512_vnni_ops() { invariant_stop("row-lane kernels used off x86"); }
#endif

}  // namespace vemrix::row_lane

#undef VEMRIX_RL512_TARGET
#undef VEMRIX_RL512_VNNI
