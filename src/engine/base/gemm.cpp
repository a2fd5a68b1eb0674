/*
 * Multiplies strided float matrices by cutting the output into fixed tiles, each computed by one
 * single-threaded cblas_sgemm call. gemm_f32 checks the shapes, puts both inputs into a form BLAS
 * accepts, then runs the tiles on the pool or in the calling thread. Tiles only read the shared
 * operands and, with ldc at least n, write separate parts of C, so their order does not matter.
 */
#include "engine/base/gemm.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/pool.h"

namespace vemrix {
namespace {

constexpr size_t kGemmTileRows = 128;
constexpr size_t kGemmTileCols = 512;

void init_blas_once() {
    static std::once_flag once;
    // The library parallelises across tiles itself; BLAS runs single-threaded.
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

struct BlasOperand {
    const float* data;
    CBLAS_TRANSPOSE trans;
    int ld;
    std::vector<float> packed;  // used when neither stride is 1
};

// Presents a strided matrix to BLAS, packing it only when no stride is unit.
BlasOperand operand(const MatRef& m) {
    BlasOperand op{m.data, CblasNoTrans, 1, {}};
    // BLAS needs a leading dimension no shorter than a row, so zero, negative or overlapping
    // strides fall through to packing even when the other stride is 1.
    if (m.col_stride == 1 && m.row_stride >= static_cast<ptrdiff_t>(std::max<size_t>(m.cols, 1))) {
        op.ld = static_cast<int>(m.row_stride);
    } else if (m.row_stride == 1 &&
               m.col_stride >= static_cast<ptrdiff_t>(std::max<size_t>(m.rows, 1))) {
        op.trans = CblasTrans;
        op.ld = static_cast<int>(m.col_stride);
    } else {
        op.packed.resize(m.rows * m.cols);
        for (size_t i = 0; i < m.rows; ++i)
            for (size_t j = 0; j < m.cols; ++j)
                op.packed[i * m.cols + j] = m.data[static_cast<ptrdiff_t>(i) * m.row_stride +
                                                   static_cast<ptrdiff_t>(j) * m.col_stride];
        // This points into the operand's own vector: a move keeps it valid, but a copy would still
        // point at the source's buffer.
        op.data = op.packed.data();
        op.ld = static_cast<int>(std::max<size_t>(m.cols, 1));
    }
    return op;
}

const float* offset(const BlasOperand& op, size_t row, size_t col) {
    // row/col in the logical (untransposed) matrix
    if (op.trans == CblasNoTrans) return op.data + row * static_cast<size_t>(op.ld) + col;
    return op.data + col * static_cast<size_t>(op.ld) + row;
}

}  // namespace

void gemm_f32(const MatRef& a, const MatRef& b, float* c, ptrdiff_t ldc, GemmThreads threads) {
    if (a.cols != b.rows) invariant_stop("gemm_f32: inner dimensions differ");
    const size_t m = a.rows, n = b.cols, k = a.cols;
    if (m == 0 || n == 0) return;
    // A sum over no terms is zero, and C must still be overwritten.
    if (k == 0) {
        for (size_t i = 0; i < m; ++i) std::fill_n(c + static_cast<ptrdiff_t>(i) * ldc, n, 0.0f);
        return;
    }
    constexpr size_t kIntMax = 0x7FFFFFFF;
    if (m > kIntMax || n > kIntMax || k > kIntMax || ldc > static_cast<ptrdiff_t>(kIntMax))
        invariant_stop("gemm_f32: dimension too large");
    init_blas_once();
    BlasOperand oa = operand(a), ob = operand(b);
    const size_t tiles_m = (m + kGemmTileRows - 1) / kGemmTileRows;
    const size_t tiles_n = (n + kGemmTileCols - 1) / kGemmTileCols;
    auto run_tile = [&](size_t t) {
        // For m = 300 and n = 1000 there are 3 x 2 tiles; t = 5 gives ti = 2, tj = 1, so it starts
        // at row 256, column 512 and covers 44 x 488.
        const size_t ti = t / tiles_n, tj = t % tiles_n;
        const size_t r0 = ti * kGemmTileRows, c0 = tj * kGemmTileCols;
        const size_t rm = std::min(kGemmTileRows, m - r0), cn = std::min(kGemmTileCols, n - c0);
        // Each tile sums over the whole of k, so no element is split between tiles; beta 0
        // discards C's old contents.
        cblas_sgemm(CblasRowMajor, oa.trans, ob.trans, static_cast<int>(rm), static_cast<int>(cn),
                    static_cast<int>(k), 1.0f, offset(oa, r0, 0), oa.ld, offset(ob, 0, c0), ob.ld,
                    0.0f, c + static_cast<ptrdiff_t>(r0) * ldc + static_cast<ptrdiff_t>(c0),
                    static_cast<int>(ldc));
    };
    const size_t tiles = tiles_m * tiles_n;
    if (threads == GemmThreads::Pool && tiles > 1) {
        pool::parallel_for(0, tiles, run_tile);
    } else {
        for (size_t t = 0; t < tiles; ++t) run_tile(t);
    }
}

}  // namespace vemrix
