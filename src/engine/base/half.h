// IEEE half precision (f16) and bfloat16 (bf16) values and their conversions.
// Narrowing rounds to nearest, ties to even; widening is exact and every NaN
// comes out quiet.
#pragma once

#include <cstdint>
#include <cstring>

namespace vemrix {

struct f16 {
    uint16_t bits = 0;
    static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
    friend bool operator==(f16 a, f16 b) { return a.bits == b.bits; }
};

struct bf16 {
    uint16_t bits = 0;
    static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
    friend bool operator==(bf16 a, bf16 b) { return a.bits == b.bits; }
};

static_assert(sizeof(f16) == 2 && sizeof(bf16) == 2);

inline uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float f32_from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline float bf16_bits_to_f32(uint16_t b) {
    if ((b & 0x7FFFu) > 0x7F80u) b |= 0x0040u;  // NaN: make it quiet
    return f32_from_bits(static_cast<uint32_t>(b) << 16);
}

inline uint16_t f32_to_bf16_bits(float f) {
    uint32_t u = f32_bits(f);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x0040u);
    uint32_t rounding = 0x7FFFu + ((u >> 16) & 1u);
    return static_cast<uint16_t>((u + rounding) >> 16);
}

inline float f16_bits_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t out;
    if (exp == 0) {
        if (mant == 0) {
            out = sign;
        } else {  // subnormal: normalise
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            out = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 0x1F) {
        out = sign | 0x7F800000u | (mant << 13);
        if (mant != 0) out |= 0x00400000u;  // quiet NaN
    } else {
        out = sign | ((exp + (127 - 15)) << 23) | (mant << 13);
    }
    return f32_from_bits(out);
}

inline uint16_t f32_to_f16_bits(float f) {
    const uint32_t u = f32_bits(f);
    const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
    const uint32_t abs = u & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) {  // Inf or NaN
        if (abs == 0x7F800000u) return sign | 0x7C00u;
        return static_cast<uint16_t>(sign | 0x7E00u | ((abs >> 13) & 0x3FFu));
    }
    if (abs >= 0x477FF000u) return sign | 0x7C00u;  // rounds to infinity (>= 65520)
    if (abs < 0x38800000u) {                        // subnormal or zero in f16
        if (abs < 0x33000000u) return sign;         // below half the smallest subnormal
        const uint32_t e = abs >> 23;
        const uint32_t m = (abs & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126u - e;  // 14 + (113 - e) - 1 ... shift to 10-bit subnormal
        uint32_t q = m >> (shift);
        const uint32_t rem = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (q & 1u))) ++q;
        return static_cast<uint16_t>(sign | q);
    }
    // normal: rebias exponent and round mantissa to 10 bits
    uint32_t v = abs - 0x38000000u;  // exponent 127 -> 15
    const uint32_t rem = v & 0x1FFFu;
    v >>= 13;
    if (rem > 0x1000u || (rem == 0x1000u && (v & 1u))) ++v;
    return static_cast<uint16_t>(sign | v);
}

inline float to_f32(f16 h) { return f16_bits_to_f32(h.bits); }
inline float to_f32(bf16 h) { return bf16_bits_to_f32(h.bits); }
inline f16 f16_from_f32(float f) { return f16{f32_to_f16_bits(f)}; }
inline bf16 bf16_from_f32(float f) { return bf16{f32_to_bf16_bits(f)}; }

}  // namespace vemrix
