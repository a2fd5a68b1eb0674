// Row scan for cosine search: for each row of a row-major matrix, its dot
// product with a query and its squared norm, in one pass over the rows.
#pragma once

#include <cstddef>

namespace vemrix {

// SIMD form (runtime-dispatched). dots[r] = q . row_r, sqnorms[r] = row_r . row_r.
void dot_and_sqnorm_rows(const float* q, const float* rows, size_t n_rows, size_t dim, float* dots,
                         float* sqnorms);

// Plain reference: sums in index order.
void dot_and_sqnorm_rows_scalar(const float* q, const float* rows, size_t n_rows, size_t dim,
                                float* dots, float* sqnorms);

}  // namespace vemrix
