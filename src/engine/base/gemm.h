// The dense f32 matrix product C = A · B over strided operands.
#pragma once

#include <cstddef>

namespace vemrix {

// A read-only matrix view: element (i, j) is data[i * row_stride + j * col_stride].
struct MatRef {
    const float* data;
    size_t rows;
    size_t cols;
    ptrdiff_t row_stride;
    ptrdiff_t col_stride;
};

enum class GemmThreads { Pool, Caller };

// C[m, n] = A[m, k] · B[k, n], overwriting C (row stride ldc, column stride 1).
// The work is cut into tiles fixed by the shape alone, so the result is the
// same whatever the pool's thread count and whichever `threads` is chosen.
void gemm_f32(const MatRef& a, const MatRef& b, float* c, ptrdiff_t ldc, GemmThreads threads);

}  // namespace vemrix
