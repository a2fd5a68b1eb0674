// CRC-32C (Castagnoli), the checksum of segment files: hardware instructions
// where the processor has them (SSE4.2), a table-driven loop elsewhere; both
// give the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemrix {

// Continues a running CRC-32C (start with 0) over `n` more bytes.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(std::string_view bytes) {
    return crc32c_extend(0, bytes.data(), bytes.size());
}

// The table-driven form alone (for tests of the hardware form).
uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t n);

}  // namespace vemrix
