#include "engine/cpu/matmul/quant_matmul.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "engine/base/error.h"
#include "engine/base/pool.h"
#include "engine/cpu/kernels/kernel_tables.h"
#include "engine/cpu/kernels/quant_kernels.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/cpu/matmul/work_split.h"

namespace vemrix {

namespace {

// The fewest activation rows that take the row-lane kernels. The AVX2 form
// computes a sixteen-row group as two halves of eight and skips a half no row
// of the call falls in, so from eight rows on it reads each weight row once
// where the one-row kernels read it once per row (Q6_K) or per four rows
// (Q4_K): an 8-token prompt's first token came 1.2 times sooner on a Q4_K_M
// file. The AVX-512 forms compute all sixteen lanes of a group.
size_t row_lane_min_rows(KernelForm form) { return form == KernelForm::kAvx2 ? kRowLanes / 2 : kRowLanes; }

}  // namespace

QuantActivation::QuantActivation(const float* a, size_t m, size_t k, size_t lda, bool for_kquant,
                                 bool for_q8_0)
    : QuantActivation(a, m, k, lda, for_kquant, for_q8_0, kernel_form()) {}

// The form read once, so that every table and the row layout agree.
QuantActivation::QuantActivation(const float* a, size_t m, size_t k, size_t lda, bool for_kquant, bool for_q8_0,
                                 KernelForm form)
    : m_(m), k_(k), q4_k_(&q4_k_kernels(form)), q6_k_(&q6_k_kernels(form)), q8_0k_(&q8_0_kernels(form)) {
    if (m == 0) return;
    if (for_kquant) {
        if (k % QK_K != 0) quantize_row_q8_k(std::span<const float>(a, k));  // stops with its message
        q8k_.resize(m * (k / QK_K));
    }
    const bool lanes = m >= row_lane_min_rows(form) && row_lane_form_has_kernels(form);
    if (for_q8_0 && !lanes) q8_0_.resize(m);
    const size_t bpr = k / QK_K;
    auto prepare = [&](size_t r) {
        const std::span<const float> row(a + r * lda, k);
        if (for_kquant) quantize_row_q8_k_into(row, std::span<BlockQ8_K>(q8k_.data() + r * bpr, bpr));
        if (for_q8_0 && !lanes) q8_0_[r] = std::make_unique<Q8_0Activation>(row);
    };
    if (m == 1)
        prepare(0);
    else
        pool::parallel_for(0, m, prepare);
    if (!lanes) return;
    if (for_kquant) lanes_q8k_ = std::make_unique<RowLaneQ8K>(m, bpr, form);
    if (for_q8_0) lanes_f32_ = std::make_unique<RowLaneF32>(m, k, form);
    pool::parallel_for(0, (m + kRowLanes - 1) / kRowLanes, [&](size_t g) {
        if (lanes_q8k_) lanes_q8k_->build_group(g, q8k_.data());
        if (lanes_f32_) lanes_f32_->build_group(g, a, lda);
    });
}

QuantActivation::~QuantActivation() = default;

size_t QuantActivation::tile_rows() const {
    // Row-lane units: each weight row is decoded once per unit, so units span
    // many rows (a 512-token prompt decodes each K-quant weight row once); the
    // f32 groups are four times the Q8_K ones' size.
    if (lanes_f32_) return 8 * kRowLanes;
    if (lanes_q8k_) return 32 * kRowLanes;
    return kQuantTileRows;
}

size_t QuantActivation::tile_features(size_t row_bytes) const {
    if (lanes_q8k_) {
        // A unit unpacks its weight rows whole into scratch of its thread
        // (about 1.6 times their blocks' bytes), held by every thread at
        // once: rows of long inputs take fewer features, so that scratch
        // stays near 200 KiB a thread (a 64-feature unit of 8192-value Q6_K
        // rows took 730 KiB, 20 MiB at the peak of a 15-thread prompt).
        const size_t features = (size_t{128} << 10) / std::max<size_t>(1, row_bytes);
        return std::clamp<size_t>(features / kRowLanes * kRowLanes, kRowLanes, 64);
    }
    return lanes_f32_ ? 64 : quant_feature_block(row_bytes);
}

void QuantActivation::tile(std::span<const BlockQ8_0> w, size_t r0, size_t r1, size_t j0, size_t j1,
                           float* out, size_t ldo, const BlockQ8_0* then) const {
    const size_t bpr = k_ / QK8_0;
    const auto wj = w.subspan(j0 * bpr, (j1 - j0) * bpr);
    if (lanes_f32_) {
        q8_0k_->row_lanes(*lanes_f32_, r0, r1, wj.data(), j1 - j0, out + j0, ldo);
        return;
    }
    if (q8_0_.size() < r1) invariant_stop("activation rows not prepared for Q8_0 weights");
    if (r1 - r0 == 1) {
        q8_0_[r0]->matvec(std::span<float>(out + r0 * ldo + j0, j1 - j0), wj, k_, then);
        return;
    }
    std::array<const Q8_0Activation*, kQuantTileRows> rows{};
    for (size_t r = r0; r < r1; r += kQuantTileRows) {
        const size_t e = std::min(r1, r + kQuantTileRows);
        for (size_t i = r; i < e; ++i) rows[i - r] = q8_0_[i].get();
        q8_0_matmul_rows(std::span<const Q8_0Activation* const>(rows.data(), e - r), wj, k_, j1 - j0,
                         out + r * ldo + j0, ldo);
    }
}

void QuantActivation::tile(const QuantizedMatrix<BlockQ8_0>& w, size_t r0, size_t r1, size_t j0, size_t j1,
                           float* out, size_t ldo, const BlockQ8_0* then) const {
    const size_t bpr = w.blocks_per_row();
    if (w.cols != k_ || w.blocks.size() < w.rows * bpr || j1 > w.rows)
        invariant_stop("Q8_0 weights do not fit the prepared activation rows");
    if (w.packed_rows == 0) {
        tile(std::span<const BlockQ8_0>(w.blocks.data(), w.rows * bpr), r0, r1, j0, j1, out, ldo, then);
        return;
    }
    if (lanes_f32_) {
        q8_0k_->row_lanes_grouped(*lanes_f32_, r0, r1, w, j0, j1, out + j0, ldo);
        return;
    }
    if (q8_0_.size() < r1) invariant_stop("activation rows not prepared for Q8_0 weights");
    for (size_t r = r0; r < r1; ++r) q8_0_grouped_matvec(*q8_0_[r], w, j0, j1, out + r * ldo + j0);
}

const BlockQ8_0* q8_0_row_order_row(const QuantizedMatrix<BlockQ8_0>& w, size_t j) {
    if (w.packed_rows != 0 || j >= w.rows) return nullptr;
    return w.blocks.data() + j * w.blocks_per_row();
}

void QuantActivation::tile(std::span<const BlockQ4_K> w, size_t r0, size_t r1, size_t j0, size_t j1,
                           float* out, size_t ldo) const {
    const size_t bpr = k_ / QK_K;
    if (q8k_.size() < r1 * bpr) invariant_stop("activation rows not prepared for K-quant weights");
    const auto wj = w.subspan(j0 * bpr, (j1 - j0) * bpr);
    if (lanes_q8k_) {
        q4_k_->row_lanes(*lanes_q8k_, r0, r1, wj.data(), j1 - j0, out + j0, ldo);
        return;
    }
    if (bpr == 0) {
        for (size_t r = r0; r < r1; ++r) std::fill(out + r * ldo + j0, out + r * ldo + j1, 0.0f);
        return;
    }
    size_t r = r0;
    // Four rows share each weight block's unpacking.
    for (; r + 4 <= r1; r += 4) {
        const BlockQ8_K* ys[4];
        for (size_t t = 0; t < 4; ++t) ys[t] = q8k_.data() + (r + t) * bpr;
        q4_k_->rows4(bpr, wj.data(), j1 - j0, ys, out + r * ldo + j0, ldo);
    }
    for (; r < r1; ++r)
        q4_k_->rows(bpr, wj.data(), j1 - j0, q8k_.data() + r * bpr, out + r * ldo + j0);
}

void QuantActivation::tile(std::span<const BlockQ6_K> w, size_t r0, size_t r1, size_t j0, size_t j1,
                           float* out, size_t ldo) const {
    const size_t bpr = k_ / QK_K;
    if (q8k_.size() < r1 * bpr) invariant_stop("activation rows not prepared for K-quant weights");
    const auto wj = w.subspan(j0 * bpr, (j1 - j0) * bpr);
    if (lanes_q8k_) {
        q6_k_->row_lanes(*lanes_q8k_, r0, r1, wj.data(), j1 - j0, out + j0, ldo);
        return;
    }
    if (bpr == 0) {
        for (size_t r = r0; r < r1; ++r) std::fill(out + r * ldo + j0, out + r * ldo + j1, 0.0f);
        return;
    }
    for (size_t r = r0; r < r1; ++r)
        q6_k_->rows(bpr, wj.data(), j1 - j0, q8k_.data() + r * bpr, out + r * ldo + j0);
}

size_t quant_feature_block(size_t row_bytes) {
    const size_t fb = (256 * 1024) / std::max<size_t>(1, row_bytes);
    return std::max<size_t>(16, fb);
}

namespace {

template <typename B>
void run_products(const QuantActivation& act, std::span<const B> blocks, size_t n, float* out) {
    const size_t m = act.rows();
    if (m == 0) return;
    if (m == 1) {
        if constexpr (std::is_same_v<B, BlockQ8_0>) {
            // Each unit requests the first rows of the unit its thread takes next.
            const size_t bpr = act.cols() / QK8_0;
            matmul_split::for_each_feature_chunk_ahead(n, [&](size_t lo, size_t hi, size_t nlo, size_t nhi) {
                act.tile(blocks, 0, 1, lo, hi, out, n, nhi > nlo ? blocks.data() + nlo * bpr : nullptr);
            });
        } else {
            matmul_split::for_each_feature_chunk(n, [&](size_t lo, size_t hi) { act.tile(blocks, 0, 1, lo, hi, out, n); });
        }
        return;
    }
    const size_t bpr = act.cols() / kBlockValues<B>;
    matmul_split::for_each_tile(m, n, act.tile_rows(), act.tile_features(bpr * sizeof(B)),
                                [&](size_t r0, size_t r1, size_t j0, size_t j1) {
                                    act.tile(blocks, r0, r1, j0, j1, out, n);
                                });
}

}  // namespace

void q8_0_matmul(const float* a, size_t m, size_t k, std::span<const BlockQ8_0> blocks, size_t n,
                 float* out) {
    const QuantActivation act(a, m, k, k, false, true);
    run_products(act, blocks, n, out);
}

void q8_0_matmul(const float* a, size_t m, const QuantizedMatrix<BlockQ8_0>& w, float* out) {
    const QuantActivation act(a, m, w.cols, w.cols, false, true);
    const size_t n = w.rows;
    if (m == 0 || n == 0) return;
    if (m == 1 && w.packed_rows == 0) {
        // A file's row order: each unit requests the first rows of the unit
        // its thread takes next.
        matmul_split::for_each_feature_chunk_ahead(n, [&](size_t lo, size_t hi, size_t nlo, size_t nhi) {
            act.tile(w, 0, 1, lo, hi, out, n, nhi > nlo ? q8_0_row_order_row(w, nlo) : nullptr);
        });
        return;
    }
    if (m == 1) {
        matmul_split::for_each_feature_chunk(n, [&](size_t lo, size_t hi) { act.tile(w, 0, 1, lo, hi, out, n); });
        return;
    }
    matmul_split::for_each_tile(m, n, act.tile_rows(), act.tile_features(w.blocks_per_row() * sizeof(BlockQ8_0)),
                                [&](size_t r0, size_t r1, size_t j0, size_t j1) { act.tile(w, r0, r1, j0, j1, out, n); });
}

void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ4_K> blocks,
                   size_t n, float* out) {
    if (m == 0) return;
    const QuantActivation act(a, m, k, lda, true, false);
    run_products(act, blocks, n, out);
}
void kquant_matmul(const float* a, size_t m, size_t k, size_t lda, std::span<const BlockQ6_K> blocks,
                   size_t n, float* out) {
    if (m == 0) return;
    const QuantActivation act(a, m, k, lda, true, false);
    run_products(act, blocks, n, out);
}

}  // namespace vemrix
