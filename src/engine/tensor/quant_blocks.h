// Block-quantized formats, byte-exact with the GGUF block layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/half.h"

namespace vemrix {

inline constexpr size_t QK8_0 = 32;
inline constexpr size_t QK_K = 256;

// 32 values: value j = f32(d) * qs[j].
struct BlockQ8_0 {
    f16 d;
    int8_t qs[QK8_0];
};

// 256 values in 8 sub-blocks of 32, with packed 6-bit scales and minimums.
struct BlockQ4_K {
    f16 d;
    f16 dmin;
    uint8_t scales[12];
    uint8_t qs[QK_K / 2];
};

// 256 values in 16 sub-blocks of 16; the scale d comes last.
struct BlockQ6_K {
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t scales[QK_K / 16];
    f16 d;
};

// 256 quantized activation values with per-16 group sums; never stored.
struct BlockQ8_K {
    float d;
    int8_t qs[QK_K];
    int16_t bsums[QK_K / 16];
};

static_assert(sizeof(BlockQ8_0) == 34 && alignof(BlockQ8_0) == 2);
static_assert(sizeof(BlockQ4_K) == 144 && alignof(BlockQ4_K) == 2);
static_assert(sizeof(BlockQ6_K) == 210 && alignof(BlockQ6_K) == 2);
static_assert(sizeof(BlockQ8_K) == 292 && alignof(BlockQ8_K) == 4);
static_assert(offsetof(BlockQ6_K, d) == 208 && offsetof(BlockQ4_K, qs) == 16);
static_assert(offsetof(BlockQ8_K, bsums) == 260);

// Values per block.
template <typename B>
inline constexpr size_t kBlockValues = 0;
template <>
inline constexpr size_t kBlockValues<BlockQ8_0> = QK8_0;
template <>
inline constexpr size_t kBlockValues<BlockQ4_K> = QK_K;
template <>
inline constexpr size_t kBlockValues<BlockQ6_K> = QK_K;
template <>
inline constexpr size_t kBlockValues<BlockQ8_K> = QK_K;

// Unpacks sub-block j's 6-bit scale and minimum from a Q4_K scales field.
inline void q4k_scale_min(const uint8_t* s, size_t j, uint8_t& sc, uint8_t& m) {
    if (j < 4) {
        sc = s[j] & 63;
        m = s[j + 4] & 63;
    } else {
        sc = static_cast<uint8_t>((s[j + 4] & 0x0F) | ((s[j - 4] >> 6) << 4));
        m = static_cast<uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
    }
}

}  // namespace vemrix
