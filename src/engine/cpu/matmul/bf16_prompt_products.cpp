#include "engine/cpu/matmul/bf16_prompt_products.h"

#include <algorithm>

#include "engine/base/pool.h"
#include "engine/cpu/matmul/lane_dot_block.h"
#include "engine/cpu/matmul/work_split.h"

namespace vemrix {

namespace {

// Most row blocks of a band (144 rows): a unit's lanes (16 bytes per output,
// 144 KiB for 144 rows by 64 features) and its two chunk panels (32 KiB each
// at 64 features) stay within a second-level cache of 512 KiB.
constexpr size_t kMaxBandBlocks = 24;
// Row blocks packed by one unit of the packing region.
constexpr size_t kPackBlocks = 8;
// Weight rows per unit, tried largest first.
constexpr size_t kFeatureBands[] = {64, 48, 32, 16};

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

}  // namespace

Bf16PromptRows::Bf16PromptRows(const float* x, size_t ldx, size_t m, size_t k)
    : x_(x), ldx_(ldx), m_(m), k_(k), starts_(bf16_row_blocks(m)),
      packed_(ArrayF32::uninit(Shape{std::max<size_t>(1, m * (k / 16 * 16))})) {
    const size_t blocks = starts_.size() - 1;
    if (blocks == 0 || k < 16) return;
    matmul_split::for_each_unit(ceil_div(blocks, kPackBlocks), [&](size_t u) {
        const size_t b0 = u * kPackBlocks, b1 = std::min(blocks, b0 + kPackBlocks);
        bf16_pack_rows(x_, ldx_, k_, starts_.data(), b0, b1, packed_.data());
    });
}

Bf16Units bf16_prompt_units(size_t blocks, std::span<const size_t> sizes, size_t threads) {
    Bf16Units best;
    if (blocks == 0) return best;
    const size_t t = std::max<size_t>(1, threads);
    double best_time = 0;
    // Bands as long as the caches allow, then shorter ones when there are too
    // few units for the threads; the estimate counts the rounds of units the
    // threads take (ceil(units / t)), each unit's work, and the widening of
    // its weights, which its rows share (about 5% of a 100-row unit).
    for (size_t band = ceil_div(blocks, ceil_div(blocks, kMaxBandBlocks)); band >= 1; band = band / 2) {
        const size_t bands = ceil_div(blocks, band);
        for (size_t fb : kFeatureBands) {
            size_t units = 0;
            for (size_t n : sizes) units += bands * ceil_div(n, fb);
            if (units == 0) continue;
            const double rows = static_cast<double>(std::min(blocks, band) * kBf16BlockRows);
            const double time = static_cast<double>(ceil_div(units, t)) * rows * static_cast<double>(fb) *
                                (1.0 + 5.0 / rows);
            if (best.units == 0 || time < best_time * 0.999) {
                best = {band, fb, bands, units};
                best_time = time;
            }
        }
        if (band == 1 || best.units >= 3 * t) break;
    }
    return best;
}

void bf16_prompt_products(const Bf16PromptRows& rows, std::span<const Bf16Product> products) {
    const size_t blocks = rows.blocks().size() - 1, k = rows.cols();
    if (blocks == 0 || products.empty()) return;
    constexpr size_t kMaxProducts = 8;
    if (products.size() > kMaxProducts) invariant_stop("bf16_prompt_products: too many products");
    size_t sizes[kMaxProducts] = {};
    for (size_t p = 0; p < products.size(); ++p) sizes[p] = products[p].n;
    const Bf16Units shape =
        bf16_prompt_units(blocks, std::span<const size_t>(sizes, products.size()), pool::num_threads());
    if (shape.units == 0) return;
    // Units band by band, each band's products one after another, so that the
    // threads working at one time share the band's packed rows.
    size_t per_band = 0, first[kMaxProducts + 1] = {};
    for (size_t p = 0; p < products.size(); ++p) {
        first[p] = per_band;
        per_band += ceil_div(sizes[p], shape.features);
    }
    first[products.size()] = per_band;
    const size_t* starts = rows.blocks().data();
    matmul_split::for_each_unit(shape.units, [&](size_t u) {
        const size_t band = u / per_band, v = u % per_band;
        size_t p = 0;
        while (v >= first[p + 1]) ++p;
        const Bf16Product& prod = products[p];
        const size_t j0 = (v - first[p]) * shape.features, j1 = std::min(prod.n, j0 + shape.features);
        const size_t b0 = band * shape.band_blocks, b1 = std::min(blocks, b0 + shape.band_blocks);
        lane_dot_bf16_block_packed(rows.packed(), rows.x(), rows.ldx(), k, starts, b0, b1, prod.w + j0 * k, k,
                                   j1 - j0, prod.out + j0, prod.ldo);
        if (prod.bias)
            for (size_t r = starts[b0]; r < starts[b1]; ++r) {
                float* o = prod.out + prod.ldo * r;
                for (size_t j = j0; j < j1; ++j) o[j] = o[j] + prod.bias[j];
            }
    });
}

}  // namespace vemrix
