// Readings of GGUF metadata values shared by the loader and the configuration text.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace vemrix {

// A non-negative integer value (of at most 64 bits); none for anything else.
inline std::optional<uint64_t> metadata_unsigned(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

// A double narrowed to f32 with round-to-nearest (out of range gives +-inf).
inline float narrow_to_f32(double d) {
    // Halfway between FLT_MAX and the next (unrepresentable) f32 step.
    constexpr double kOverflow = 3.4028235677973366e38;
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// A number (integer or fraction) that is finite as a double, rounded to f32.
inline std::optional<float> metadata_f32(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return narrow_to_f32(d);
}

}  // namespace vemrix
