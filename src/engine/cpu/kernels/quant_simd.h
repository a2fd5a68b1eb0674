// Internal forms of the block kernels for the matrix drivers: several weight
// rows per call and a Q8_0 activation row prepared once and shared.
#pragma once

#include <hwy/aligned_allocator.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

// The portable (Highway) forms of the K-quant tables' entries
// (kernel_tables.h), without checks: rows of bpr blocks.
namespace portable {
void q4_k_rows(size_t bpr, const BlockQ4_K* w, size_t rows, const BlockQ8_K* y, float* out);
void q6_k_rows(size_t bpr, const BlockQ6_K* w, size_t rows, const BlockQ8_K* y, float* out);
void q4_k_rows4(size_t bpr, const BlockQ4_K* w, size_t nw, const BlockQ8_K* const* y, float* out,
                size_t ldo);
}  // namespace portable

// out[j] = vec_dot(n, weight row j, y) for `rows` consecutive rows of n/256
// blocks, with the decode form of the form in use.
void vec_dot_q4_k_rows(size_t n, std::span<const BlockQ4_K> w, size_t rows, std::span<const BlockQ8_K> y,
                       float* out);
void vec_dot_q6_k_rows(size_t n, std::span<const BlockQ6_K> w, size_t rows, std::span<const BlockQ8_K> y,
                       float* out);

// One f32 activation row laid out for the Q8_0 row kernel (blocks in vector
// lanes). matvec gives exactly matvec_q8_0(out, x, w, k).
// Four activation rows against nw Q4_K weight rows: out[r * ldo + j]; each
// value equals vec_dot_q4_k_q8_k of that pair.
void vec_dot_q4_k_rows4(size_t n, std::span<const BlockQ4_K> w, size_t nw,
                        const std::array<std::span<const BlockQ8_K>, 4>& y, float* out, size_t ldo);

class Q8_0Activation;

// out[j - j0] = the product of act's row with weight row j, for rows j0 .. j1-1
// of w, whichever layout holds them (row groups or row order); each value is
// exactly matvec_q8_0's.
void q8_0_grouped_matvec(const Q8_0Activation& act, const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1,
                         float* out);

// The Highway target the run-time dispatch chooses now (HWY_AVX3, HWY_AVX2,
// ...); follows the targets tests and benchmarks allow.
int64_t q8_0_dispatched_target();

// out[r * ldo + j] = acts[r].matvec over weight rows j = 0 .. nw-1 (all
// activation rows of one length); each weight group is decoded once per call.
void q8_0_matmul_rows(std::span<const Q8_0Activation* const> acts, std::span<const BlockQ8_0> w, size_t k,
                      size_t nw, float* out, size_t ldo);

class Q8_0Activation {
public:
    friend void q8_0_matmul_rows(std::span<const Q8_0Activation* const>, std::span<const BlockQ8_0>, size_t,
                                 size_t, float*, size_t);
    friend void q8_0_grouped_matvec(const Q8_0Activation&, const QuantizedMatrix<BlockQ8_0>&, size_t, size_t,
                                    float*);
    explicit Q8_0Activation(std::span<const float> x);
    // `then`: the weight rows (k / 32 blocks apart) the caller reads next,
    // requested while the last rows run (a thread's next unit of rows lies
    // elsewhere than the rows after these); the same values either way.
    void matvec(std::span<float> out, std::span<const BlockQ8_0> w, size_t k,
                const BlockQ8_0* then = nullptr) const;
    // Blocks per group of the layout (the instruction set's lane count).
    size_t lanes_for_test() const { return lanes_; }

private:
    // Stops when the instruction set in use groups blocks differently from
    // the one this row was laid out for.
    void check_lanes() const;

    std::span<const float> x_;
    size_t lanes_ = 0;
    size_t groups_ = 0;
    struct Buf {
        hwy::AlignedFreeUniquePtr<float[]> p;
        size_t n = 0;
        void resize(size_t len) {
            p = hwy::AllocateAligned<float>(len == 0 ? 1 : len);
            n = len;
        }
        float* data() const { return p.get(); }
    } xt_;
};

}  // namespace vemrix
