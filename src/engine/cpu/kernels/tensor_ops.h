// The plain 2-D product of f32 arrays.
#pragma once

#include "engine/base/ndarray.h"

namespace vemrix {

// [m, n] = a [m, k] · b [k, n] through the dense routine on the worker pool.
// Operands of any layout are accepted (copied to row-major when needed).
// A column count of a that differs from b's row count stops with
// "Matmul dimension mismatch: A[ka] != B[kb]".
ArrayF32 tensor_matmul(const ArrayF32& a, const ArrayF32& b);

}  // namespace vemrix
