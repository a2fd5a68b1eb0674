// Pool-parallel drivers of the block kernels over whole matrices, and the
// pieces they are made of: an activation matrix prepared once for the block
// kinds that read it, and the product of a tile of it with block weight rows.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/cpu/kernels/kernel_form.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/tensor/quantized_matrix.h"

namespace vemrix {

class Q8_0Activation;
class RowLaneQ8K;
class RowLaneF32;
struct Q4KKernels;
struct Q6KKernels;
struct Q8_0Kernels;

// Activation rows a[m, k] (row stride lda) prepared for block weights: Q8_K
// rows for Q4_K / Q6_K weights and / or the Q8_0 row layout. The rows are
// read in place by the Q8_0 form: `a` must outlive this object. Preparing
// several rows runs on the pool; one row runs on the calling thread. The
// kernels are those of the weight kinds' tables for the form in use when the
// activation is made (kernel_tables.h), read once here: from sixteen rows on
// (eight with the AVX2 form), where the form has row-lane kernels, the rows
// are also (Q8_K) or instead (Q8_0) regrouped sixteen to a group for them.
class QuantActivation {
public:
    QuantActivation(const float* a, size_t m, size_t k, size_t lda, bool for_kquant, bool for_q8_0);
    ~QuantActivation();
    QuantActivation(const QuantActivation&) = delete;
    QuantActivation& operator=(const QuantActivation&) = delete;

    size_t rows() const { return m_; }
    size_t cols() const { return k_; }
    // Row and feature block of one unit of a multi-row product.
    size_t tile_rows() const;
    size_t tile_features(size_t row_bytes) const;

    // out[r * ldo + j] for rows r0 .. r1-1 and weight rows j0 .. j1-1 of w
    // (k / block values blocks per weight row); each value is exactly the
    // one-row kernel's product of that pair.
    // With one activation row, `then` (when not null) names the Q8_0 weight
    // rows the caller reads next, requested while the last rows run.
    void tile(std::span<const BlockQ8_0> w, size_t r0, size_t r1, size_t j0, size_t j1, float* out,
              size_t ldo, const BlockQ8_0* then = nullptr) const;
    // The same for weight rows held in row groups or row order.
    void tile(const QuantizedMatrix<BlockQ8_0>& w, size_t r0, size_t r1, size_t j0, size_t j1, float* out,
              size_t ldo, const BlockQ8_0* then = nullptr) const;
    void tile(std::span<const BlockQ4_K> w, size_t r0, size_t r1, size_t j0, size_t j1, float* out,
              size_t ldo) const;
    void tile(std::span<const BlockQ6_K> w, size_t r0, size_t r1, size_t j0, size_t j1, float* out,
              size_t ldo) const;

private:
    QuantActivation(const float* a, size_t m, size_t k, size_t lda, bool for_kquant, bool for_q8_0,
                    KernelForm form);

    size_t m_ = 0, k_ = 0;
    const Q4KKernels* q4_k_;
    const Q6KKernels* q6_k_;
    const Q8_0Kernels* q8_0k_;
    BlockVec<BlockQ8_K> q8k_;                     // m * k/256 blocks, row after row
    std::vector<std::unique_ptr<Q8_0Activation>> q8_0_;  // one per row
    std::unique_ptr<RowLaneQ8K> lanes_q8k_;
    std::unique_ptr<RowLaneF32> lanes_f32_;
};

// Where weight row j of w lies in a file's row order (the rows a one-row
// product reads next), or null when w holds its rows in row groups.
const BlockQ8_0* q8_0_row_order_row(const QuantizedMatrix<BlockQ8_0>& w, size_t j);

// Feature block of a multi-row tile: weight rows of `row_bytes` bytes each
// that stay in L2 together.
size_t quant_feature_block(size_t row_bytes);

// Rows per multi-row tile.
inline constexpr size_t kQuantTileRows = 16;

// out[m, n] (row stride n) = a[m, k] (row stride k) x Q8_0 rows.
void q8_0_matmul(const float* a, size_t m, size_t k, std::span<const BlockQ8_0> blocks, size_t n,
                 float* out);

// out[m, w.rows] = a[m, w.cols] x the rows of w, whichever layout holds them.
void q8_0_matmul(const float* a, size_t m, const QuantizedMatrix<BlockQ8_0>& w, float* out);

// out[m, n] = a[m, k] (row stride lda) x K-quant rows; activations become Q8_K
// once per row. Stops when k is not a multiple of 256.
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ4_K> blocks,
                   size_t n, float* out);
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ6_K> blocks,
                   size_t n, float* out);

}  // namespace vemrix
