// Multi-row products of bf16 weight rows (prompts): the activation rows are
// packed once, or read in place for few weight rows (lane_dot_block.h), and
// shared by every product of the same input (query, key and value; gate and
// up), whose units (bands of row blocks by bands of weight rows) run in one
// parallel region. At widths of one chunk, where a block's outputs are done
// in one pass, a thread left without units takes row blocks of the units
// still running instead of waiting for them.
//
// Every output is lane_dot_bf16 of its input row and weight row, then plus
// its bias when one is given: the same bits as the one-row products followed
// by adding the bias, whatever the thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"

namespace vemrix {

// The m rows of k values at x (rows ldx apart, read while the products run
// for the tail values past a multiple of 16, and for all values when they
// are read in place), packed on the pool unless the products that share them,
// `features` weight rows in all, read them in place (bf16_rows_in_place).
class Bf16PromptRows {
  public:
    Bf16PromptRows(const float* x, size_t ldx, size_t m, size_t k, size_t features);
    size_t rows() const { return m_; }
    size_t cols() const { return k_; }
    const float* x() const { return x_; }
    size_t ldx() const { return ldx_; }
    const std::vector<size_t>& blocks() const { return starts_; }
    // Null when the rows are read in place.
    const float* packed() const { return in_place_ ? nullptr : packed_.data(); }

  private:
    const float* x_;
    size_t ldx_, m_, k_;
    std::vector<size_t> starts_;
    bool in_place_;
    ArrayF32 packed_;
};

// One product: out [m, n] (rows ldo apart) = rows · wᵀ (+ bias), w [n, k]
// contiguous rows, bias null or n values.
struct Bf16Product {
    const bf16* w;
    size_t n;
    float* out;
    size_t ldo;
    const float* bias;
};

// The products of `rows` with every weight matrix of `products`, in one
// parallel region on the pool.
void bf16_prompt_products(const Bf16PromptRows& rows, std::span<const Bf16Product> products);

// The unit shape of such a region (for tests and benchmarks): bands of
// `band_blocks` row blocks by `features` weight rows, for `units` units of
// rows of k values on `threads` threads, over rows packed or read in place.
struct Bf16Units {
    size_t band_blocks = 0, features = 0, bands = 0, units = 0;
};
Bf16Units bf16_prompt_units(size_t blocks, std::span<const size_t> sizes, size_t k, size_t threads,
                            bool rows_in_place);

}  // namespace vemrix
