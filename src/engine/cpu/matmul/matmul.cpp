/*
 * Multiplies a batch of float rows by weights held one row per output feature, for float,
 * half-precision and block-quantised weights. The public functions check shapes, bring the
 * operands into contiguous layout or insist on it, then hand raw pointers to kernels whose work is
 * split over the thread pool. In the native float paths a single input row is split by output
 * features, while larger batches are cut over both rows and features, so units write disjoint
 * parts of the output. One group of functions allocates its result; the into group writes through
 * a caller's array and so depends on that array's strides.
 */
#include "engine/cpu/matmul/matmul.h"

#include <fmt/format.h>

#include <vector>

#include "engine/base/error.h"
#include "engine/base/gemm.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/matmul/bf16_prompt_products.h"
#include "engine/cpu/matmul/quant_matmul.h"
#include "engine/cpu/matmul/tiled.h"
#include "engine/cpu/matmul/work_split.h"

namespace vemrix {

// Callers pass the value found first and the value wanted second, as in k % QK8_0 against 0. The
// declaration is noreturn, so code after a failed check may rely on the check having held.
void assert_eq_failed(const char* message, size_t left, size_t right) {
    invariant_stopf("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left,
                    right);
}

namespace {

using matmul_split::for_each_feature_chunk;
using matmul_split::for_each_tile;

constexpr size_t kMatmulTileRows = 64;

void matmul_require_2d(const ArrayF32& a, const char* what) {
    if (a.ndim() != 2) invariant_stopf("{} must be a 2-D array, got {} dimensions", what, a.ndim());
}
template <typename T>
void matmul_require_2d(const Array<T>& a, const char* what) {
    if (a.ndim() != 2) invariant_stopf("{} must be a 2-D array, got {} dimensions", what, a.ndim());
}

// Feature block so that one block of weight rows stays in L2 (~256 KiB).
size_t feature_block_for(size_t row_bytes) {
    // With k = 1000 floats a row takes 4000 bytes, which gives 65 rows, rounded down to 64. Very
    // long rows are raised to 16 rows, so the block then exceeds the 256 KiB target. The inner max
    // keeps a zero-length row from dividing by zero.
    const size_t fb = (256 * 1024) / std::max<size_t>(1, row_bytes);
    return std::max<size_t>(16, fb - fb % 4);
}

template <typename W, typename RowsFn>
ArrayF32 dense_native(const ArrayF32& a, const Array<W>& b, RowsFn rows_fn) {
    // The weight type only sets the element size and the pointer type; rows_fn does the
    // arithmetic. It takes one input row, a run of weight rows k apart, and writes one output per
    // weight row.
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    ArrayF32 out = ArrayF32::zeros({m, n});
    // x and w point into as and bs, so both arrays have to stay in scope until the parallel loops
    // have returned.
    const ArrayF32 as = a.as_standard_layout();
    const Array<W> bs = b.as_standard_layout();
    const float* x = as.data();
    const W* w = bs.data();
    float* o = out.data();
    if (m == 1) {
        for_each_feature_chunk(n, [&](size_t lo, size_t hi) { rows_fn(x, w + lo * k, k, hi - lo, k, o + lo); });
        return out;
    }
    // Each tile pairs a few input rows with one block of weight rows, so the block is reused from
    // cache for every row of the tile before the next block is loaded. Tiles cover separate row
    // and feature ranges of o, so no locking is needed.
    for_each_tile(m, n, 8, feature_block_for(k * sizeof(W)), [&](size_t r0, size_t r1, size_t j0, size_t j1) {
        for (size_t r = r0; r < r1; ++r) rows_fn(x + r * k, w + j0 * k, k, j1 - j0, k, o + r * n + j0);
    });
    return out;
}

// Runs the tiled kernel over pieces of 64 rows. A piece is further cut into
// bands of features so that a few pieces still occupy every thread; each
// output element keeps its single in-order sum, so the cut changes no value.
template <typename W, typename Block>
void run_tiled(const float* a, size_t m, size_t k, const W* b, size_t n, const float* bias, float* out,
               Block block) {
    // An empty feature or input dimension stops here, even when m is zero. Callers that want an
    // empty or zero result have to return before this call.
    if (n == 0 || k == 0) invariant_stop("chunk_size must not be zero");
    const size_t pieces = (m + kMatmulTileRows - 1) / kMatmulTileRows;
    const size_t t = std::max<size_t>(1, pool::num_threads());
    // Doubles the bands until there are about four units per thread or a further split would leave
    // fewer than 32 features per band. With m = 100, n = 4096 and 8 threads there are 2 pieces,
    // and bands grows to 16, giving 32 units of 256 features each. With m = 0 the feature limit is
    // what ends the loop.
    size_t bands = 1;
    while (pieces * bands < 4 * t && n / (bands * 2) >= 32) bands *= 2;
    const size_t band = (n + bands - 1) / bands;
    pool::parallel_for(0, pieces * bands, [&](size_t u) {
        // Units number the bands within a piece first. With 16 bands of 256 features, u = 17 is
        // piece 1, band 1: rows from 64 and features 256 to 511.
        const size_t p = u / bands, j0 = (u % bands) * band;
        // Rounding the band width up can leave trailing bands with nothing to do. With n = 2049
        // and 64 bands the width is 33, so the last band would start at 2079, past the end.
        if (j0 >= n) return;
        const size_t j1 = std::min(n, j0 + band);
        const size_t r0 = p * kMatmulTileRows, r1 = std::min(m, r0 + kMatmulTileRows);
        // Weights, bias and output are all shifted to j0, so the block sees its band as if it
        // began at feature zero. The last argument is the distance between output rows, which is n
        // because the output is packed.
        block(a + r0 * k, r1 - r0, k, b + j0 * k, j1 - j0, bias ? bias + j0 : nullptr, out + r0 * n + j0, n);
    });
}

void run_tiled(const float* a, size_t m, size_t k, const float* b, size_t n, const float* bias, float* out) {
    run_tiled(a, m, k, b, n, bias, out, tiled_f32_block);
}

// Covers ranks and dimensions only. The bias length is left to the callers, whose rules for it
// differ.
void check_into_shapes(const ArrayF32& a, const ArrayF32& b, OptBias bias, const ArrayF32& out) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    matmul_require_2d(out, "output");
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (b.dim(1) != k) invariant_stopf("Matmul dimension mismatch: A[k]={} != B[k]={}", k, b.dim(1));
    if (out.dim(0) != m || out.dim(1) != n)
        invariant_stopf("output shape [{}, {}] does not match [{}, {}]", out.dim(0), out.dim(1), m, n);
    (void)bias;
}

// Looks at the step between neighbours within a row, not between rows, so a view with gaps after
// each row passes. With at most one column there is no neighbour, and the stride does not matter.
bool row_contiguous(const ArrayF32& out) { return out.dim(1) <= 1 || out.stride(1) == 1; }

}  // namespace

ArrayF32 matmul_f32_native(const ArrayF32& a, const ArrayF32& b) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    if (a.dim(1) != b.dim(1)) assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", a.dim(1), b.dim(1));
    return dense_native(a, b, f32_kernels().rows);
}

ArrayF32 matmul_bf16_native(const ArrayF32& a, const Array<bf16>& b) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    if (a.dim(1) != b.dim(1)) assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", a.dim(1), b.dim(1));
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (m == 1) {
        // One row: units of weight rows, each requesting the thread's next
        // unit as it ends.
        ArrayF32 out = ArrayF32::zeros({1, n});
        const ArrayF32 as = a.as_standard_layout();
        const Array<bf16> bs = b.as_standard_layout();
        const float* x = as.data();
        const bf16* w = bs.data();
        float* o = out.data();
        const auto rows_then = bf16_kernels().rows_then;
        matmul_split::for_each_feature_chunk_ahead(
            n, [&](size_t lo, size_t hi, size_t nlo, size_t nhi) {
                rows_then(x, w + lo * k, k, hi - lo, k, o + lo, w + nlo * k, nhi - nlo);
            });
        return out;
    }
    // An empty batch takes the dense path, which returns an empty [0, n] array, so the code below
    // has at least two rows.
    if (m == 0) return dense_native(a, b, bf16_kernels().rows);
    // Several rows: packed once (or read in place), then units of row blocks
    // by weight rows.
    ArrayF32 out = ArrayF32::uninit({m, n});
    const ArrayF32 as = a.as_standard_layout();
    const Array<bf16> bs = b.as_standard_layout();
    // rows may refer to the input in place, so as has to outlive the product call.
    const Bf16PromptRows rows(as.data(), k, m, k, n);
    // The output was allocated without being filled, so the product has to write all m × n
    // elements. It is passed as a span holding this single product.
    const Bf16Product product{bs.data(), n, out.data(), n, nullptr};
    bf16_prompt_products(rows, std::span<const Bf16Product>(&product, 1));
    return out;
}

ArrayF32 matmul_f16_native(const ArrayF32& a, const Array<f16>& b, OptBias bias) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    if (a.dim(1) != b.dim(1))
        assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", a.dim(1), b.dim(1));
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    // The bias must match n exactly here, whereas the into functions accept a longer one.
    if (bias && bias->size() != n)
        invariant_stopf("Bias length {} != out_features {}", bias->size(), n);
    if (m <= 1) {
        ArrayF32 out = dense_native(a, b, f16_kernels().rows);
        if (bias) {
            float* o = out.data();
            for (size_t j = 0; j < n; ++j) o[j] = o[j] + (*bias)[j];
        }
        return out;
    }
    ArrayF32 out = ArrayF32::zeros({m, n});
    // Has to come before run_tiled, which stops on a zero n or k.
    if (n == 0 || k == 0) return out;
    const ArrayF32 as = a.as_standard_layout();
    const Array<f16> bs = b.as_standard_layout();
    // The tiled product's pieces and bands, each band's rows widened as the
    // kernel reaches them: every output keeps its one in-order sum, the bits
    // of the f32 product of the widened weights.
    run_tiled(as.data(), m, k, bs.data(), n, bias ? bias->data() : nullptr, out.data(), tiled_f32_block_f16);
    return out;
}

ArrayF32 matmul_q8_0(const ArrayF32& a, std::span<const BlockQ8_0> blocks) {
    matmul_require_2d(a, "input");
    const size_t m = a.dim(0), k = a.dim(1);
    // Must precede the remainder and the division below, both of which divide by k.
    if (k == 0) invariant_stop("attempt to divide by zero");
    if (k % QK8_0 != 0) assert_eq_failed("Input features must be a multiple of the block size", k % QK8_0, 0);
    // The division rounds down, so a trailing partial row is dropped, and first() below cuts the
    // span to whole rows. With k equal to two blocks and 7 blocks given, n is 3 and the seventh
    // block is not used.
    const size_t n = blocks.size() * QK8_0 / k;
    ArrayF32 out = ArrayF32::zeros({m, n});
    if (m == 0) return out;
    const ArrayF32 as = a.as_standard_layout();
    q8_0_matmul(as.data(), m, k, blocks.first(n * (k / QK8_0)), n, out.data());
    return out;
}

ArrayF32 matmul_q8_0(const ArrayF32& a, const QuantizedMatrix<BlockQ8_0>& w) {
    // With no row groups the blocks are in plain row order and the span overload applies, which
    // derives n from the block count. Grouped matrices go to the overload that receives the matrix
    // itself, and their row count comes from w.rows.
    if (w.packed_rows == 0) return matmul_q8_0(a, std::span<const BlockQ8_0>(w.blocks.data(), w.blocks.size()));
    matmul_require_2d(a, "input");
    const size_t m = a.dim(0), k = a.dim(1);
    if (k != w.cols) assert_eq_failed("Matmul dimension mismatch: A[k] != B[k]", k, w.cols);
    ArrayF32 out = ArrayF32::zeros({m, w.rows});
    if (m == 0) return out;
    const ArrayF32 as = a.as_standard_layout();
    q8_0_matmul(as.data(), m, w, out.data());
    return out;
}

ArrayF32 matmul_q4_k(const ArrayF32& a, std::span<const BlockQ4_K> blocks) {
    matmul_require_2d(a, "input");
    const size_t m = a.dim(0), k = a.dim(1);
    if (k == 0) invariant_stop("attempt to divide by zero");
    const size_t n = blocks.size() * QK_K / k;
    ArrayF32 out = ArrayF32::zeros({m, n});
    if (m == 0) return out;
    const ArrayF32 as = a.as_standard_layout();
    // The second k is the step between input rows, equal to the row length because as is packed.
    kquant_matmul(as.data(), m, k, k, blocks, n, out.data());
    return out;
}

ArrayF32 matmul_q6_k(const ArrayF32& a, std::span<const BlockQ6_K> blocks) {
    matmul_require_2d(a, "input");
    const size_t m = a.dim(0), k = a.dim(1);
    // Blocks per weight row. It is zero for any k below QK_K, so short inputs stop here too, not
    // just empty ones.
    const size_t bpr = k / QK_K;
    if (bpr == 0) invariant_stop("attempt to divide by zero");
    const size_t n = blocks.size() / bpr;
    ArrayF32 out = ArrayF32::zeros({m, n});
    if (m == 0) return out;
    // Rows are read in place: each must be contiguous.
    if (k > 1 && a.stride(1) != 1) invariant_stop("input rows must be contiguous");
    // Passes the real row stride instead of making a packed copy, so input rows may have gaps
    // between them.
    kquant_matmul(a.data(), m, k, static_cast<size_t>(a.stride(0)), blocks, n, out.data());
    return out;
}

ArrayF32 matmul_f32_library(const ArrayF32& a, const ArrayF32& b) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (b.dim(1) != k) assert_eq_failed("Matmul dimension mismatch", k, b.dim(1));
    ArrayF32 out = ArrayF32::zeros({m, n});
    // The strides given to the GEMM call are written out from k and n rather than read from the
    // arrays, so a view with other strides would be misread.
    if (!a.is_standard_layout()) invariant_stop("A must be contiguous");
    if (!b.is_standard_layout()) invariant_stop("B must be contiguous");
    if (m == 0 || n == 0) return out;
    // The weights are described as their transpose, k by n, with step 1 down a column and k
    // across, so nothing is copied. With k = 4, element (2, 3) reads index 2 + 3 * 4 = 14, which
    // is entry 2 of weight row 3.
    gemm_f32(MatRef{a.data(), m, k, static_cast<ptrdiff_t>(k), 1},
             MatRef{b.data(), k, n, 1, static_cast<ptrdiff_t>(k)}, out.data(),
             static_cast<ptrdiff_t>(n), GemmThreads::Pool);
    return out;
}

ArrayF32 matmul_f32_native_bias(const ArrayF32& a, const ArrayF32& b, OptBias bias) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (b.dim(1) != k)
        invariant_stopf(
            "assertion `left == right` failed: Matmul dimension mismatch: A[k]={} != B[k]={}\n  "
            "left: {}\n right: {}",
            k, b.dim(1), k, b.dim(1));
    if (bias && bias->size() != n)
        invariant_stopf(
            "assertion `left == right` failed: Bias length {} != out_features {}\n  left: {}\n "
            "right: {}",
            bias->size(), n, bias->size(), n);
    // One row uses the four-lane kernel and larger batches use a single in-order sum. The two add
    // in different orders, so a row computed alone may round differently from the same row in a
    // batch.
    if (m == 1) {
        ArrayF32 out = matmul_f32_native(a, b);
        if (bias) {
            float* o = out.data();
            for (size_t j = 0; j < n; ++j) o[j] = o[j] + (*bias)[j];
        }
        return out;
    }
    ArrayF32 out = ArrayF32::zeros({m, n});
    const ArrayF32 as = a.as_standard_layout();
    const ArrayF32 bs = b.as_standard_layout();
    run_tiled(as.data(), m, k, bs.data(), n, bias ? bias->data() : nullptr, out.data());
    return out;
}

namespace {

// The native into-product over weights of type W (f32, or f16 widened exactly
// by rows_fn): four-lane dot products per output row.
template <typename W, typename RowsFn>
void native_into(const ArrayF32& a, const Array<W>& b, OptBias bias, const ArrayF32& out,
                 RowsFn rows_fn) {
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    const ArrayF32 as = a.as_standard_layout();
    const Array<W> bs = b.as_standard_layout();
    const float* x = as.data();
    const W* w = bs.data();
    // Number of outputs that receive a bias; zero when there is none, which turns the tile loop's
    // bias step into a no-op.
    const size_t nb = bias ? std::min(n, bias->size()) : 0;
    if (m == 1) {
        if (!row_contiguous(out)) invariant_stop("output row must be contiguous");
        // A single row needs a bias value for every output, while the path for more rows applies
        // as many values as there are.
        if (bias && bias->size() < n)
            invariant_stopf("index out of range: bias holds {} values, {} needed", bias->size(), n);
        float* o = out.data();
        for_each_feature_chunk(n, [&](size_t lo, size_t hi) {
            rows_fn(x, w + lo * k, k, hi - lo, k, o + lo);
            // The bias is added by the unit that has just written these outputs, so no second pass
            // over the pool is needed.
            if (bias)
                for (size_t j = lo; j < hi; ++j) o[j] = o[j] + (*bias)[j];
        });
        return;
    }
    if (!row_contiguous(out)) invariant_stop("output rows must be contiguous");
    // Rows are stepped by the view's own stride, so the output may be a window into a wider array.
    const ptrdiff_t ldo = out.stride(0);
    float* o = out.data();
    for_each_tile(m, n, 8, feature_block_for(k * sizeof(W)),
                  [&](size_t r0, size_t r1, size_t j0, size_t j1) {
                      for (size_t r = r0; r < r1; ++r) {
                          float* orow = o + static_cast<ptrdiff_t>(r) * ldo;
                          rows_fn(x + r * k, w + j0 * k, k, j1 - j0, k, orow + j0);
                          // The bound clips the bias to its length within each tile. With 100 bias
                          // values and a tile over features 64 to 127, outputs 64 to 99 get a bias
                          // and the rest keep the plain product.
                          for (size_t j = j0; j < std::min(j1, nb); ++j)
                              orow[j] = (*bias)[j] + orow[j];
                      }
                  });
}

}  // namespace

void matmul_f32_native_into(const ArrayF32& a, const ArrayF32& b, OptBias bias,
                            const ArrayF32& out) {
    check_into_shapes(a, b, bias, out);
    native_into(a, b, bias, out, f32_kernels().rows);
}

void matmul_f16_native_into(const ArrayF32& a, const Array<f16>& b, OptBias bias,
                            const ArrayF32& out) {
    // Repeats the checks of check_into_shapes, which accepts only f32 weights.
    matmul_require_2d(b, "weights");
    matmul_require_2d(a, "input");
    matmul_require_2d(out, "output");
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (b.dim(1) != k)
        invariant_stopf("Matmul dimension mismatch: A[k]={} != B[k]={}", k, b.dim(1));
    if (out.dim(0) != m || out.dim(1) != n)
        invariant_stopf("output shape [{}, {}] does not match [{}, {}]", out.dim(0), out.dim(1), m,
                        n);
    native_into(a, b, bias, out, f16_kernels().rows);
}

void matmul_f32_tiled_into(const ArrayF32& a, const ArrayF32& b, OptBias bias, const ArrayF32& out) {
    check_into_shapes(a, b, bias, out);
    // One row goes to the native kernel, which also does the bias length check for that case.
    if (a.dim(0) == 1) {
        matmul_f32_native_into(a, b, bias, out);
        return;
    }
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    const ArrayF32 as = a.as_standard_layout();
    const ArrayF32 bs = b.as_standard_layout();
    // Stricter than the native path: run_tiled places output rows n apart, so gaps between rows
    // cannot be honoured.
    if (!out.is_standard_layout()) invariant_stop("Output must be contiguous");
    // run_tiled receives a bare bias pointer without a length, so this is the last point where a
    // short bias can be caught.
    if (bias && bias->size() < n)
        invariant_stopf("index out of range: bias holds {} values, {} needed", bias->size(), n);
    run_tiled(as.data(), m, k, bs.data(), n, bias ? bias->data() : nullptr, out.data());
}

void matmul_f32_library_into(const ArrayF32& a, const ArrayF32& b, OptBias bias,
                             const ArrayF32& out) {
    matmul_require_2d(a, "input");
    matmul_require_2d(b, "weights");
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(0);
    if (!a.is_standard_layout()) invariant_stop("input must be contiguous");
    if (!b.is_standard_layout()) invariant_stop("weights must be contiguous");
    if (!out.is_standard_layout()) invariant_stop("output must be contiguous");
    // Compares the element count of out, not its shape. Results go to its first m * n elements,
    // with rows n apart.
    if (out.size() < m * n)
        invariant_stopf("range end index {} out of range for slice of length {}", m * n, out.size());
    // n is the weights' first dimension, so for nonzero n this holds only when the weight rows are
    // k long.
    if (b.size() != k * n)
        invariant_stopf("matrix B: expected {} values (k = {}, n = {}), got {}", k * n, k, n, b.size());
    float* o = out.data();
    if (m > 0 && n > 0)
        gemm_f32(MatRef{a.data(), m, k, static_cast<ptrdiff_t>(k), 1},
                 MatRef{b.data(), k, n, 1, static_cast<ptrdiff_t>(k)}, o,
                 static_cast<ptrdiff_t>(n), GemmThreads::Pool);
    // Runs after the product has been written, because it adds to the values in place. A zero n
    // stops only when a bias is given; without one the call simply returns.
    if (bias) {
        if (n == 0) invariant_stop("chunk_size must not be zero");
        const size_t nb = std::min(n, bias->size());
        // Each unit owns one output row, so the additions never overlap. A bias shorter than n
        // changes only the first nb outputs of each row.
        pool::parallel_for(0, m, [&](size_t r) {
            float* row = o + r * n;
            for (size_t j = 0; j < nb; ++j) row[j] = row[j] + (*bias)[j];
        });
    }
}

}  // namespace vemrix
