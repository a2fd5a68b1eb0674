// Row kernels behind LayerNorm and RMSNorm.
//
// The dispatching entry points use the widest instruction set of the machine
// (Highway dynamic dispatch); `plain` holds straightforward loops with the
// same per-element arithmetic, used as the reference in tests and benchmarks.
// Sums run lane-wise and are then reduced in a fixed order, so results never
// depend on threads; they may differ from a strict in-order sum in the last
// bits. The Welford variance keeps its exact sequential per-row form.
#pragma once

#include <cstddef>

namespace vemrix::norm_kernels {

// Sum of x[0..n) and sum of x[i]*x[i].
float sum(const float* x, size_t n);
float sum_squares(const float* x, size_t n);

// Welford's running update over each of `rows` rows of n values (row r at
// x + r*row_stride): d = v - m; m += d / k; q = fma(v - m, d, q). Writes q of
// row r to q_out[r] (the population variance is q / n).
void welford_q(const float* x, size_t row_stride, size_t rows, size_t n, float* q_out);

// out[h] = ((x[h] - mean) * inv) * w[h] + b[h].
void layer_norm_row(const float* x, size_t n, float mean, float inv, const float* w, const float* b,
                    float* out);

// out[h] = (x[h] / r) * w[h].
void rms_norm_row(const float* x, size_t n, float r, const float* w, float* out);

namespace plain {
float sum(const float* x, size_t n);
float sum_squares(const float* x, size_t n);
void welford_q(const float* x, size_t row_stride, size_t rows, size_t n, float* q_out);
void layer_norm_row(const float* x, size_t n, float mean, float inv, const float* w, const float* b,
                    float* out);
void rms_norm_row(const float* x, size_t n, float r, const float* w, float* out);
}  // namespace plain

// Name of the instruction set chosen on this machine.
const char* target_name();

}  // namespace vemrix::norm_kernels
