// The AVX-512 row-lane form for processors without VNNI (AVX-512 F and BW:
// Skylake-SP and its successors without VNNI).
#include <cstring>

#include "engine/base/error.h"
#include "engine/cpu/kernels/row_lane_parts.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#define VEMRIX_RL512_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")))
#define VEMRIX_RL512_VNNI 0
#endif

namespace vemrix::row_lane {

#if VEMRIX_ROW_LANE_X86
namespace avx512_form {
#include "engine/cpu/kernels/row_lane_avx512-inl.h"
}  // namespace avx512_form

const RowLaneOps& avx512_ops() { return avx512_form::kRowLaneOps512; }
#else
const RowLaneOps& avx512_ops() { invariant_stop("row-lane kernels used off x86"); }
#endif

}  // namespace vemrix::row_lane

#undef VEMRIX_RL512_TARGET
#undef VEMRIX_RL512_VNNI
