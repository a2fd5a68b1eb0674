// Reducing per-position hidden states to one vector per sequence.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/base/ndarray.h"

namespace vemrix {

enum class PoolingStrategy : uint8_t { Mean = 0, Max = 1, Cls = 2, LastToken = 3 };

std::string_view pooling_strategy_name(PoolingStrategy s);

// Masked blocks in max pooling (not minus infinity).
inline constexpr float kPoolMaskedValue = -1e9f;

// hidden [batch, seq, hidden], mask [batch, seq]; results [batch, hidden].
// Mask values weight the mean; a row whose mask sums to 0 gives position 0.
ArrayF32 mean_pool(const ArrayF32& hidden, const ArrayF32& mask);
// Positions with mask == 0.0 take -1e9; NaN hidden values are ignored.
ArrayF32 max_pool(const ArrayF32& hidden, const ArrayF32& mask);
// The last position whose mask is > 0 (position 0 when none).
ArrayF32 last_token_pool(const ArrayF32& hidden, const ArrayF32& mask);
// Position 0 of every sequence, whatever the mask says.
ArrayF32 cls_pool(const ArrayF32& hidden);
// Dispatch by strategy (codes above LastToken are LastToken).
ArrayF32 pool_hidden(const ArrayF32& hidden, const ArrayF32& mask, PoolingStrategy strategy);

}  // namespace vemrix
