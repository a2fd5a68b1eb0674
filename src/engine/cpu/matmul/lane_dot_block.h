// Four-lane dot products of many activation rows with bf16 weight rows at
// once (the multi-row products of bf16 layers).
//
// Every output is the four-lane dot product of lane_dot.h for its pair of
// rows, bit for bit: each output keeps its own four lanes, every lane takes
// its fused multiply-adds in increasing position, and the lanes are reduced
// and the tail added exactly as there. What changes is only how many outputs
// advance together: a register block of activation rows by weight rows, so
// each widened weight value and each activation load serves several
// multiply-adds.
//
// A product runs in two steps: the activation rows are packed once, in row
// blocks (bf16_row_blocks) whose layout the block kernels read, unless the
// running form reads them in place for so few weight rows
// (bf16_rows_in_place); then units of consecutive row blocks by bands of
// weight rows run, each on one thread (or, at widths of one chunk, its blocks
// shared out among the threads: Bf16BlockClaims).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/half.h"

namespace vemrix {

// Most rows of a row block.
inline constexpr size_t kBf16BlockRows = 6;
// Groups of four values per chunk of a width of k values in the form this
// processor runs: the whole width where it is short enough (AVX2: up to 896
// values), else 64 or 128.
size_t bf16_chunk_groups(size_t k);
// Whether the form this processor runs reads the activation rows in place,
// without packing them, for products of `features` weight rows in all over
// the same rows (few features share a packing's pass through memory too
// little to repay it).
bool bf16_rows_in_place(size_t features);
// The step between the widths of feature band (weight rows per unit) that
// fill every register strip of the form this processor runs: 16 with
// AVX-512, 8 with AVX2 (strips of 4).
size_t bf16_feature_step();
// The most weight rows per unit whose panel the form this processor runs
// keeps in the second-level cache beside the rows, for a width of k values:
// AVX2 128 at widths of one chunk (a bf16 panel of 224 KiB at 896 values,
// with no lanes waiting beside it), else 64.
size_t bf16_widest_band(size_t k);

// Rows of the row block that starts at row r of an m-row product: blocks of
// 4 to 6 rows (every row count from 8 on splits so), fewer only for fewer
// rows (and 7 as 4 + 3).
size_t bf16_block_rows(size_t m, size_t r);
// The row blocks of an m-row product: starts[0] = 0 < ... < starts.back() = m.
std::vector<size_t> bf16_row_blocks(size_t m);

// Packs the rows of blocks [b0, b1) of the m rows of x (ldx apart, k values)
// into `packed`, which holds m * (k rounded down to 16) floats for the whole
// product (each block writes only its own part): chunk by chunk, every
// block's rows of a chunk one after another (chunk c from 4 m C c, C =
// bf16_chunk_groups(k), its block b from 4 starts[b] nq, nq the chunk's
// groups), group q of a block's row r at 4 (R q + r) (R the block's rows),
// so that a band of blocks reads each chunk as one stream. The tail values
// past k16 stay in x.
void bf16_pack_rows(const float* x, size_t ldx, size_t m, size_t k, const size_t* starts, size_t b0, size_t b1,
                    float* packed);

// The row blocks of one unit shared by several threads, at widths of one
// chunk (bf16_chunk_groups(k) groups cover all k / 16 * 16 values), where a
// block's outputs are done in one pass. `next` holds the unit's tag in its
// high 32 bits and the next block to take in its low 32; each thread
// running the unit takes blocks from it one at a time while the tag is this
// unit's and the block is below the unit's last, so that every block runs
// exactly once, on whichever thread took it.
struct Bf16BlockClaims {
    std::atomic<uint64_t>* next;
    uint64_t tag;
    // `next` set to the first block b0 of the unit tagged `tag`.
    static uint64_t start(uint64_t tag, size_t b0) { return tag << 32 | b0; }
    // Blocks below b1 left to take.
    size_t left(size_t b1) const {
        const uint64_t word = next->load(std::memory_order_relaxed);
        const size_t b = static_cast<size_t>(word & 0xffffffffu);
        return word >> 32 == tag && b < b1 ? b1 - b : 0;
    }
    // Takes the next block below b1 into b; false when none is left or the
    // word has moved on to another unit.
    bool take(size_t b1, size_t& b) const {
        uint64_t word = next->load(std::memory_order_relaxed);
        for (;;) {
            if (word >> 32 != tag || (word & 0xffffffffu) >= b1) return false;
            if (next->compare_exchange_weak(word, word + 1, std::memory_order_relaxed)) {
                b = static_cast<size_t>(word & 0xffffffffu);
                return true;
            }
        }
    }
};

// out[r * ldo + j] = lane_dot_bf16(x + r * ldx, w + j * ldw, k) for the rows
// r of blocks [b0, b1) and j < n, from their packed rows (and x for the tail
// values), on the calling thread. packed null: the rows in place, only where
// bf16_rows_in_place(n) holds. next_w (may be null): the next_n weight
// rows (ldw apart) the thread multiplies next, whose first chunk is
// requested while the last one of these runs. bias (null or n values):
// added to each output after its tail values. claims (widths of one chunk
// only): the blocks taken from them instead of all of [b0, b1).
void lane_dot_bf16_block_packed(const float* packed, const float* x, size_t ldx, size_t m, size_t k,
                                const size_t* starts, size_t b0, size_t b1, const bf16* w, size_t ldw, size_t n,
                                float* out, size_t ldo, const bf16* next_w = nullptr, size_t next_n = 0,
                                const float* bias = nullptr, const Bf16BlockClaims* claims = nullptr);

// out[r * ldo + j] = lane_dot_bf16(x + r * ldx, w + j * ldw, k) for r < m and
// j < n, on the calling thread (packs the rows as for a product of `features`
// weight rows in all, at least n, then runs every block).
void lane_dot_bf16_block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n,
                         size_t k, float* out, size_t ldo, size_t features);

}  // namespace vemrix
