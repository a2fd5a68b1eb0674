// Row scan for cosine search: for each row of a row-major matrix, its dot
// product with a query and its squared norm, in one pass over the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vemrix {

// SIMD form (runtime-dispatched). dots[r] = q . row_r, sqnorms[r] = row_r . row_r.
void dot_and_sqnorm_rows(const float* q, const float* rows, size_t n_rows, size_t dim, float* dots,
                         float* sqnorms);

// Plain reference: sums in index order.
void dot_and_sqnorm_rows_scalar(const float* q, const float* rows, size_t n_rows, size_t dim,
                                float* dots, float* sqnorms);

// The k rows of highest cosine similarity with q (whose norm is qn), best
// first: score dots / (qn * norm), 0 for rows of norm below 1e-9; equal
// scores rank by row index, NaN after every number. Units of rows are read in
// place and scanned on the worker pool, each thread keeping the best k of the
// rows it scanned; scores and order do not depend on the thread count.
std::vector<std::pair<uint64_t, float>> cosine_top_k(const float* q, float qn, const float* rows,
                                                     size_t n_rows, size_t dim, size_t k);

}  // namespace vemrix
