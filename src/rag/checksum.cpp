/*
 * Computes CRC-32C over a buffer, continuing from an earlier result. crc32c_extend checks the
 * processor and takes either the SSE4.2 loop or the table loop. Both handle eight bytes per step
 * and finish the remainder bytewise, and both invert the CRC on entry and exit, so results can be
 * chained.
 */
#include "rag/checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vemrix {

namespace {

// Reflected polynomial 0x1EDC6F41. Table t[k][b]: the CRC of byte b followed
// by k zero bytes (slicing by 8).
using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

const Crc32cTables& crc32c_tables() {
    static const Crc32cTables tables = [] {
        Crc32cTables t{};
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            // The mask is all ones when the low bit is set and zero otherwise, which applies the
            // bit-reversed polynomial without a branch. For b = 128, seven shifts leave 1 and the
            // eighth gives 0x82F63B78.
            for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            t[0][b] = c;
        }
        // Needs t[0] complete, because each further table advances the previous one by a zero byte
        // through it.
        for (uint32_t b = 0; b < 256; ++b)
            for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
        return t;
    }();
    return tables;
}

#if defined(__x86_64__)
// Call only after crc32c_has_sse42() returns true; elsewhere the instructions are illegal.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const unsigned char* p,
                                                        size_t n) {
    uint64_t c = ~crc;
    while (n >= 8) {
        uint64_t v;
        // memcpy allows p to have any alignment.
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

bool crc32c_has_sse42() {
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

}  // namespace

uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t n) {
    const Crc32cTables& t = crc32c_tables();
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~crc;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The running CRC affects only the first four bytes. The first byte has seven after it in
        // the block, hence t[7], and the last has none, hence t[0].
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
#if defined(__x86_64__)
    if (crc32c_has_sse42()) return crc32c_sse42(crc, static_cast<const unsigned char*>(data), n);
#endif
    return crc32c_extend_portable(crc, data, n);
}

}  // namespace vemrix
