/*
 * Multiplies two 2-D arrays by checking their shapes, bringing both to row-major order and passing
 * them to the shared dense routine, which fills a newly allocated result.
 */
#include "engine/cpu/kernels/tensor_ops.h"

#include "engine/base/gemm.h"

namespace vemrix {

ArrayF32 tensor_matmul(const ArrayF32& a, const ArrayF32& b) {
    if (a.ndim() != 2 || b.ndim() != 2)
        invariant_stopf("tensor_matmul: operands must be 2-D, got {} and {} axes", a.ndim(), b.ndim());
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
    if (b.dim(0) != k) invariant_stopf("Matmul dimension mismatch: A[{}] != B[{}]", k, b.dim(0));
    ArrayF32 out = ArrayF32::zeros({m, n});
    const ArrayF32 as = a.as_standard_layout(), bs = b.as_standard_layout();
    // The row strides k and n hold only for the row-major copies, so pass as and bs here, not a
    // and b.
    gemm_f32(MatRef{as.data(), m, k, static_cast<ptrdiff_t>(k), 1}, MatRef{bs.data(), k, n, static_cast<ptrdiff_t>(n), 1},
             out.data(), static_cast<ptrdiff_t>(n), GemmThreads::Pool);
    return out;
}

}  // namespace vemrix
