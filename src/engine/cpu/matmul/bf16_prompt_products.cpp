#include "engine/cpu/matmul/bf16_prompt_products.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/pool.h"
#include "engine/cpu/matmul/lane_dot_block.h"
#include "engine/cpu/matmul/work_split.h"

namespace vemrix {

namespace {

// A unit's lanes (16 bytes per output), where they wait between chunks, stay
// within kLanesBudget (288 rows by 64 features, 576 by 32: 288 KiB), so that
// with its two chunk panels (64 KiB each at 64 features) they fill about
// four fifths of a second-level cache of 512 KiB. A unit lays out its
// weights once per chunk for all its rows: against half this budget (144
// rows by 64 features), the taller or wider units ran 1.01-1.03 times as fast
// on every changed shape of the two models' products at widths of 2048 to
// 8192 values (1, 2 and 4 threads), and two and a half times the budget no
// faster. A width of one chunk keeps its lanes in registers, and its bands
// are bounded by the rows alone.
constexpr size_t kLaneBytes = 16, kLanesBudget = 288 * 64 * kLaneBytes;
// Most row blocks packed by one unit of the packing region (fewer when that
// would leave fewer than four units per thread).
constexpr size_t kPackBlocks = 8;
// Weight rows per unit: the widest band the running form takes
// (bf16_widest_band), then narrower ones in steps of bf16_feature_step()
// down to the narrowest. Bands wider than kWideBand only where every thread
// still takes kWideUnits units or more.
constexpr size_t kWideBand = 64, kNarrowestBand = 16, kWideUnits = 4;
// Where every thread takes at most one unit of kLongUnitRows rows or more,
// the estimate counts kStraggle of a unit more (see bf16_prompt_units).
constexpr size_t kLongUnitRows = 256;
constexpr double kStraggle = 0.1;

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// A thread's published unit at widths of one chunk: its tag (the unit plus
// one; 0 before the first) above the next block to take (Bf16BlockClaims).
struct alignas(64) UnitSlot {
    std::atomic<uint64_t> next{0};
};
// Regions of more units than a tag holds run without sharing.
constexpr size_t kMaxSharedUnits = size_t{1} << 31;
// A thread without units helps where at least this many blocks are left: it
// lays out the unit's panel for itself first, about a block's work.
constexpr size_t kHelpBlocks = 3;

}  // namespace

Bf16PromptRows::Bf16PromptRows(const float* x, size_t ldx, size_t m, size_t k, size_t features)
    : x_(x), ldx_(ldx), m_(m), k_(k), starts_(bf16_row_blocks(m)), in_place_(bf16_rows_in_place(features)),
      packed_(ArrayF32::uninit(Shape{in_place_ ? 1 : std::max<size_t>(1, m * (k / 16 * 16))})) {
    const size_t blocks = starts_.size() - 1;
    if (blocks == 0 || k < 16 || in_place_) return;
    const size_t per_unit = std::clamp<size_t>(ceil_div(blocks, 4 * pool::num_threads()), 1, kPackBlocks);
    matmul_split::for_each_unit(ceil_div(blocks, per_unit), [&](size_t u) {
        const size_t b0 = u * per_unit, b1 = std::min(blocks, b0 + per_unit);
        bf16_pack_rows(x_, ldx_, m_, k_, starts_.data(), b0, b1, packed_.data());
    });
}

Bf16Units bf16_prompt_units(size_t blocks, std::span<const size_t> sizes, size_t k, size_t threads,
                            bool rows_in_place) {
    Bf16Units best;
    if (blocks == 0) return best;
    const size_t t = std::max<size_t>(1, threads);
    double best_time = 0;
    // For each width of feature band, bands as tall as the lanes' budget
    // allows (taller for narrower bands; all the rows where the lanes never
    // wait between chunks), then shorter ones while there are
    // too few units for the threads. The estimate counts the rounds of units
    // the threads take (ceil(units / t)) times a unit's work with its
    // overheads: laying out its weights, shared by its rows (about 8% of a
    // 100-row unit), and reading its rows, shared by its features: packed
    // rows, one stream requested a block ahead, about 3% of a 64-feature
    // unit; rows in place, six streams each unit fetches again from the
    // shared cache, about 12% (a 128-feature product over 2048 rows on four
    // threads ran 2-9% slower in bands of 32 features, each row read four
    // times, than in bands of 64). Widths in steps of a strip pair let a
    // product share out evenly in wide bands (896 features on four threads:
    // 16 bands of 56 instead of 28 of 32, 1.007-1.02 faster). Bands of up to
    // 128 features, where the running form holds their panel (AVX2 at one
    // chunk), read each row half as often as bands of 64 (1.00-1.03), but
    // few long units leave the other threads waiting when one runs slow under
    // the machine's other load (896 features over 128 rows on four threads,
    // one core slowed: 8 bands of 112 ran at 0.78 of 16 bands of 56).
    // Where every thread takes at most one unit, nothing is left to share
    // out when one thread joins late or runs slow, and the call waits for
    // it: such a round of long units counts a tenth of a unit more, so that
    // two units a thread win where they cost little (128 features over 2048
    // rows in place on two threads: four units of 1026 rows ran 1.07-1.15
    // times as fast as two of 2052; over 128 rows, where units of 66 rows would
    // lay out their weights for half as many rows each, four ran at
    // 0.985-0.995 of two, which it keeps). Those figures predate the threads
    // sharing a unit's blocks at widths of one chunk, which takes most of
    // that wait away there; the estimate still counts it.
    const double row_cost = rows_in_place ? 8.0 : 2.0;
    const bool lanes_wait = bf16_chunk_groups(k) < k / 16 * 4;
    const size_t step = bf16_feature_step();
    for (size_t fb = bf16_widest_band(k); fb >= kNarrowestBand; fb -= step) {
        const size_t most =
            lanes_wait ? std::max<size_t>(1, kLanesBudget / (kLaneBytes * fb * kBf16BlockRows)) : blocks;
        for (size_t band = ceil_div(blocks, ceil_div(blocks, most)); band >= 1; band = band / 2) {
            const size_t bands = ceil_div(blocks, band);
            size_t units = 0;
            for (size_t n : sizes) units += bands * ceil_div(n, fb);
            if (units == 0 || (fb > kWideBand && units < kWideUnits * t)) break;
            const double rows = static_cast<double>(std::min(blocks, band) * kBf16BlockRows);
            const double f = static_cast<double>(fb);
            const double straggle = t > 1 && units <= t && rows >= kLongUnitRows ? kStraggle : 0.0;
            const double time =
                (static_cast<double>(ceil_div(units, t)) + straggle) * rows * f * (1.0 + 8.0 / rows + row_cost / f);
            if (best.units == 0 || time < best_time * 0.999) {
                best = {band, fb, bands, units};
                best_time = time;
            }
            if (band == 1 || units >= 3 * t) break;
        }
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
        bf16_prompt_units(blocks, std::span<const size_t>(sizes, products.size()), k, pool::num_threads(),
                          rows.packed() == nullptr);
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
    // Unit u: band, product and its features [j0, j1).
    auto unit = [&](size_t u, size_t& band, size_t& p, size_t& j0, size_t& j1) {
        band = u / per_band;
        const size_t v = u % per_band;
        p = 0;
        while (v >= first[p + 1]) ++p;
        j0 = (v - first[p]) * shape.features;
        j1 = std::min(products[p].n, j0 + shape.features);
    };
    // Unit u's row blocks [b0, b1).
    auto blocks_of = [&](size_t u, size_t& b0, size_t& b1) {
        b0 = u / per_band * shape.band_blocks;
        b1 = std::min(blocks, b0 + shape.band_blocks);
    };
    // Unit u, requesting the first rows of unit `next` (none past the last);
    // claims: its blocks shared.
    auto run = [&](size_t u, size_t next, const Bf16BlockClaims* claims) {
        size_t band, p, j0, j1, b0, b1;
        unit(u, band, p, j0, j1);
        blocks_of(u, b0, b1);
        const Bf16Product& prod = products[p];
        // The weight rows the thread takes next, requested while this unit ends.
        const bf16* next_w = nullptr;
        size_t next_n = 0;
        if (next < shape.units) {
            size_t nb, np, n0, n1;
            unit(next, nb, np, n0, n1);
            next_w = products[np].w + n0 * k;
            next_n = n1 - n0;
        }
        lane_dot_bf16_block_packed(rows.packed(), rows.x(), rows.ldx(), rows.rows(), k, starts, b0, b1, prod.w + j0 * k, k,
                                   j1 - j0, prod.out + j0, prod.ldo, next_w, next_n,
                                   prod.bias ? prod.bias + j0 : nullptr, claims);
    };
    const size_t threads = pool::num_threads();
    const bool one_chunk = bf16_chunk_groups(k) >= k / 16 * 4;
    if (threads == 1 || !one_chunk || shape.units >= kMaxSharedUnits) {
        matmul_split::for_each_unit_ahead(shape.units, [&](size_t u, size_t next) { run(u, next, nullptr); });
        return;
    }
    // At widths of one chunk a block's outputs are done in one pass, so the
    // threads share out each unit's blocks: every thread publishes the unit
    // it runs in its slot, and one left without units takes blocks of the
    // unit with the most left instead of waiting for it.
    std::unique_ptr<UnitSlot[]> slots(new UnitSlot[threads]);
    matmul_split::for_each_unit_ahead_then(
        shape.units,
        [&](size_t u, size_t next, size_t slot) {
            size_t b0, b1;
            blocks_of(u, b0, b1);
            slots[slot].next.store(Bf16BlockClaims::start(u + 1, b0), std::memory_order_relaxed);
            const Bf16BlockClaims claims{&slots[slot].next, u + 1};
            run(u, next, &claims);
        },
        [&](size_t slot) {
            for (;;) {
                size_t best = threads, most = 0;
                uint64_t best_tag = 0;
                for (size_t s = 0; s < threads; ++s) {
                    const uint64_t word = slots[s].next.load(std::memory_order_relaxed), tag = word >> 32;
                    if (s == slot || tag == 0) continue;
                    size_t b0, b1;
                    blocks_of(static_cast<size_t>(tag - 1), b0, b1);
                    const size_t b = static_cast<size_t>(word & 0xffffffffu);
                    if (b < b1 && b1 - b > most) {
                        best = s;
                        most = b1 - b;
                        best_tag = tag;
                    }
                }
                if (most < kHelpBlocks) return;
                const Bf16BlockClaims claims{&slots[best].next, best_tag};
                run(static_cast<size_t>(best_tag - 1), shape.units, &claims);
            }
        });
}

}  // namespace vemrix
