// One table of kernels per weight kind, filled once per kernel form
// (kernel_form.h): the matrix products (engine/cpu/matmul) split the work and
// call what the table of the form in use names; none of them chooses an
// instruction set itself.
//
// Per kind, the entries a product needs:
// - `rows`: one activation row against many weight rows (decode);
// - `rows4` (Q4_K): four activation rows against many weight rows (a few
//   prompt rows);
// - `row_lanes`: sixteen activation rows per vector group against many
//   weight rows (prompts; null where the form has none, then the products
//   take the one-row entries row by row);
// - the dense kinds' one-row and tiled products (Highway kernels at the
//   form's target).
// Every entry computes its scalar reference's value bit for bit. The entries
// live with their weight kind: q4_k_rows.cpp and q6_k_rows.cpp (portable),
// q4_k_rows_x86.cpp and q6_k_rows_x86.cpp (decode rows), q4_k_, q6_k_ and
// q8_0_row_lanes.cpp (row lanes), lane_dot_simd.cpp (the dense kinds).
#pragma once

#include <cstddef>

#include "engine/base/half.h"
#include "engine/cpu/kernels/kernel_form.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

class RowLaneQ8K;
class RowLaneF32;

struct Q4KKernels {
    KernelForm form;
    const char* rows_name;  // the decode form, for reports
    // out[j] = vec_dot_q4_k_q8_k(bpr * 256, weight row j, y), rows of bpr blocks.
    void (*rows)(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);
    // out[r * ldo + j] for the four activation rows y[r] and nw weight rows.
    void (*rows4)(size_t bpr, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out,
                  size_t ldo);
    void (*row_lanes)(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw,
                      float* out, size_t ldo);
};

struct Q6KKernels {
    KernelForm form;
    const char* rows_name;
    void (*rows)(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);
    void (*row_lanes)(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ6_K* w, size_t nw,
                      float* out, size_t ldo);
};

// The one-row Q8_0 products (Q8_0Activation) are Highway kernels at the
// form's target.
struct Q8_0Kernels {
    KernelForm form;
    void (*row_lanes)(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw,
                      float* out, size_t ldo);
    void (*row_lanes_grouped)(const RowLaneF32& act, size_t r0, size_t r1,
                              const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1, float* out,
                              size_t ldo);
};

// The dense kinds: out[j] = lane_dot(x, weight row j) for rows rows of ldw
// values apart (lane_dot.h).
struct F32Kernels {
    KernelForm form;
    void (*rows)(const float* x, const float* w, size_t ldw, size_t rows, size_t k, float* out);
};
struct BF16Kernels {
    KernelForm form;
    void (*rows)(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out);
    // The same, requesting the first of next_rows rows at `next` while the
    // last rows run.
    void (*rows_then)(const float* x, const bf16* w, size_t ldw, size_t rows, size_t k, float* out,
                      const bf16* next, size_t next_rows);
};
struct F16Kernels {
    KernelForm form;
    void (*rows)(const float* x, const f16* w, size_t ldw, size_t rows, size_t k, float* out);
};

// The tables of the form in use (kernel_form()).
const Q4KKernels& q4_k_kernels();
const Q6KKernels& q6_k_kernels();
const Q8_0Kernels& q8_0_kernels();
const F32Kernels& f32_kernels();
const BF16Kernels& bf16_kernels();
const F16Kernels& f16_kernels();

// The tables of one form (stops when the processor lacks it).
const Q4KKernels& q4_k_kernels(KernelForm form);
const Q6KKernels& q6_k_kernels(KernelForm form);
const Q8_0Kernels& q8_0_kernels(KernelForm form);

}  // namespace vemrix
