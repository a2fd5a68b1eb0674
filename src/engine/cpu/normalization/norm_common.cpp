/*
 * Turns arrays of various layouts into what the row kernels need: contiguous parameters of full
 * length and rows with unit column stride. Data is copied only when its layout or length doesn't
 * fit, and shape mismatches stop.
 */
#include "engine/cpu/normalization/norm_common.h"

#include <fmt/format.h>

namespace vemrix::norm_detail {

const float* param_row(const ArrayF32& p, size_t h, std::vector<float>& scratch, const char* what) {
    if (p.ndim() != 1) invariant_stopf("{} must be 1-D", what);
    // The stride of an array with at most one element is never stepped over, so it isn't tested.
    if (p.size() == h && (h <= 1 || p.stride(0) == 1)) return p.data();
    // Right length but strided: packed into scratch, since the kernels load neighbouring floats.
    if (p.size() == h) {
        scratch = p.to_vector();
        return scratch.data();
    }
    if (p.size() == 1) {
        scratch.assign(h, p.data()[0]);
        return scratch.data();
    }
    invariant_stopf("{} of length {} does not broadcast to hidden size {}", what, p.size(), h);
}

Rows2D input_rows(const ArrayF32& x, ArrayF32& keep) {
    if (x.ndim() != 2) invariant_stop("norm input must be 2-D");
    const size_t rows = x.dim(0), cols = x.dim(1);
    if (cols > 1 && x.stride(1) != 1) {
        keep = x.to_owned();
        return {keep.data(), static_cast<ptrdiff_t>(cols), rows, cols};
    }
    return {x.data(), x.stride(0), rows, cols};
}

Rows2D output_rows(const ArrayF32& out, size_t rows, size_t cols) {
    if (out.ndim() != 2) invariant_stop("norm output must be 2-D");
    if (out.dim(1) != cols)
        invariant_stopf("norm output has {} columns, expected {}", out.dim(1), cols);
    if (out.dim(0) < rows)
        invariant_stopf("norm output has {} rows, the input {}", out.dim(0), rows);
    if (cols > 1 && out.stride(1) != 1) invariant_stop("norm output rows must be contiguous");
    // A single row may carry an arbitrary stride, so the packed one replaces it.
    return {out.data(), out.dim(0) > 1 ? out.stride(0) : static_cast<ptrdiff_t>(cols), rows, cols};
}

}  // namespace vemrix::norm_detail
