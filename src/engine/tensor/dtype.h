// Element types of stored tensors and their byte-size rules.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/result.h"

namespace vemrix {

enum class DType : uint8_t { F32 = 0, F16 = 1, BF16 = 2, U32 = 3, Q8_0 = 4, Q4_K = 5, Q5_K = 6, Q6_K = 7 };

// The variant name ("F32", "Q8_0", ...).
std::string_view dtype_name(DType dtype);

// Bytes per element of a dense type; stops for block types.
size_t dtype_size_of(DType dtype);

bool dtype_is_block(DType dtype);

// Bytes needed for a tensor of this type and shape. The element count is
// multiplied with overflow checks: a shape that overflows is an error.
Result<size_t> buffer_size_for_shape(DType dtype, std::span<const size_t> shape);

}  // namespace vemrix

template <>
struct fmt::formatter<vemrix::DType> : fmt::formatter<std::string_view> {
    auto format(vemrix::DType d, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vemrix::dtype_name(d), ctx);
    }
};
