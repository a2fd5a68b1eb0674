// Shared checks and views of the norm implementations (internal).
#pragma once

#include <vector>

#include "engine/base/ndarray.h"

namespace vemrix::norm_detail {

// A length-H contiguous parameter: the array itself, or its one value
// repeated into `scratch`. Stops for any other length.
const float* param_row(const ArrayF32& p, size_t h, std::vector<float>& scratch, const char* what);

// Row r of a 2-D view with unit column stride (or one column).
struct Rows2D {
    float* base;
    ptrdiff_t row_stride;
    size_t rows, cols;
    float* row(size_t r) const { return base + static_cast<ptrdiff_t>(r) * row_stride; }
};

// The input as rows with unit column stride (a standard-layout copy when its
// columns are strided). `keep` holds the copy alive.
Rows2D input_rows(const ArrayF32& x, ArrayF32& keep);

// The output rows; stops unless out is 2-D with `cols` columns, at least
// `rows` rows and contiguous rows.
Rows2D output_rows(const ArrayF32& out, size_t rows, size_t cols);

}  // namespace vemrix::norm_detail
