// Batched matrix helpers for activations and attention, and row-wise L2
// normalisation. Results are new row-major arrays; broken shape contracts stop
// the operation (InvariantError) before any work starts.
#pragma once

#include <cstddef>

#include "engine/base/ndarray.h"

namespace vemrix {

// out [batch, seq, n], out[b][s] = x[b][s] · w, for x [batch, seq, k] in
// standard layout (any other layout stops: it cannot be viewed as
// [batch·seq, k]) and w [k, n] of any layout. Dense routine on the pool.
ArrayF32 matmul_3d_2d(const ArrayF32& x, const ArrayF32& w);

// One-position-per-head products with grouped key/value heads:
// x [B, H, 1, D], y [B', KVH, D', C] (any strides, e.g. a view of a cache),
// out [B, H, 1, C] with out[i][h][0][c] = Σ_d x[i][h][0][d] · y[i][h / n_rep][d][c],
// each sum taken over d in order with every product rounded to f32 first, so
// the result does not depend on the thread count or the vector width.
// Stops unless: n_rep > 0, H == KVH · n_rep (so KVH ≤ H and H is a multiple of
// KVH), B ≤ B', D ≤ D' and x has one position per head.
ArrayF32 matmul_4d_rows(const ArrayF32& x, const ArrayF32& y, size_t n_rep);
// The same operation under the name the attention context step uses
// (x = probabilities [B, H, 1, T], y = values [B, KVH, T, D]).
ArrayF32 matmul_4d_rows_t(const ArrayF32& x, const ArrayF32& y, size_t n_rep);
// The same product entirely on the calling thread (for a caller that already
// runs inside a pool unit); the same values bit for bit.
ArrayF32 matmul_4d_rows_here(const ArrayF32& x, const ArrayF32& y, size_t n_rep);

// out [B, H, M, N], out[i][h] = a[i][h] · b[i][h], for a [B, H, M, K] and
// b [B, H, K, N]. Each (batch, head) pair is one unit of pool work, running
// the dense routine on its own thread; an operand block that is not
// row-major contiguous is copied first. Mismatched B, H or K stops.
ArrayF32 batched_matmul_par(const ArrayF32& a, const ArrayF32& b);

// Divides every row of a 2-D array by its L2 norm (sum of squares in element
// order, then a division by the square root). A row whose sum of squares is
// not above zero (all zeros, or NaN) is left unchanged; no epsilon.
void l2_normalize_rows(ArrayF32& matrix);

}  // namespace vemrix
