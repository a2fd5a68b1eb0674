// RoPE: rotary position embedding tables and the rotation of query/key heads.
//
// Element i of a head is paired with element i + D/2. Tables are
// [positions, 2·⌊D/2⌋]: row p holds cos (sin) of p·inv_freq[i] at columns i
// and i + ⌊D/2⌋, so that a row lines up with a whole head.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/config/rope_scaling_config.h"

namespace vemrix {

class RoPE {
  public:
    ArrayF32 cos_cache;  // [P, 2·⌊D/2⌋], row-major
    ArrayF32 sin_cache;
    size_t head_dim = 0;
    float theta = 10000.0f;

    // Builds the tables for positions 0..max_positions-1. Never fails:
    // rope types other than exactly "llama3" and "longrope", and longrope
    // factor lists of the wrong length, give the default frequencies.
    static RoPE new_rope(size_t head_dim, size_t max_positions, const RopeScalingConfig* scaling,
                         float theta);

    // Tables from explicit inverse frequencies (exactly ⌊D/2⌋ of them, else
    // the operation stops).
    static RoPE from_inv_freq(size_t head_dim, size_t max_positions, const std::vector<float>& inv_freq,
                              float theta);

    // The same tables, filled as rotations reach their rows: rows past the
    // positions a model has used take no memory (a table of 131072 positions
    // of a 64-wide head is 64 MiB, and a chat uses a few thousand). Rows
    // hold the same values as from_inv_freq's. A reader of cos_cache /
    // sin_cache other than the rotations calls fill_rows first.
    static RoPE from_inv_freq_filled_on_use(size_t head_dim, size_t max_positions,
                                            const std::vector<float>& inv_freq, float theta);

    // Makes rows 0 .. end-1 (at most max_positions) hold their values; a
    // no-op for tables built whole. Safe to call from any thread.
    void fill_rows(size_t end) const;

    // The inverse frequencies the tables are built from (⌊D/2⌋ values).
    static std::vector<float> inv_freq(size_t head_dim, size_t max_positions,
                                       const RopeScalingConfig* scaling, float theta);

    size_t max_positions() const { return cos_cache.dim(0); }

    // q [B, S, num_heads·D], k [B, S, num_kv_heads·D] -> rotated copies, the
    // first token at absolute position `position_offset`. A width that does
    // not split into the head count times D is an error
    // ("failed to reshape Q in RoPE: ..." / "failed to reshape K in RoPE: ..."),
    // and nothing is rotated. A position beyond the tables stops.
    Result<std::pair<ArrayF32, ArrayF32>> apply(const ArrayF32& q, const ArrayF32& k,
                                                size_t num_heads, size_t num_kv_heads,
                                                size_t position_offset) const;

    // The same rotation written over q and k themselves (both contiguous,
    // else the incompatible-layout error), with apply's checks and errors:
    // the values are apply's bit for bit, without copying them.
    Status apply_in_place(const ArrayF32& q, const ArrayF32& k, size_t num_heads,
                          size_t num_kv_heads, size_t position_offset) const;

    // Rotates x [B, H, S, D'] in place (any strides): token s at position
    // s + position_offset. Stops when a position lies outside the tables or
    // D' needs more table columns than there are.
    void rotate_4d(const ArrayF32& x, size_t position_offset) const;

  private:
    // The rows still to fill of tables made by from_inv_freq_filled_on_use.
    struct RowFill;

    RoPE(ArrayF32 c, ArrayF32 s, size_t d, float t)
        : cos_cache(std::move(c)), sin_cache(std::move(s)), head_dim(d), theta(t) {}

    std::shared_ptr<RowFill> fill_;  // shared by copies, like the tables
};

}  // namespace vemrix
