// Resident pages of read-only file mappings.
//
// Tensors are read in place from the mapping of their weight file. A tensor
// that is converted at load time (widened, dequantized, rearranged) is read
// once and then lives in the storage built from it; the pages of the mapping
// it was read from would stay in the process's resident set beside that copy
// until the file is unmapped. `drop_mapped_pages` hands them back: the bytes
// stay readable, and a later read brings the pages back from the page cache
// (or the file). Small tensors are copied rather than read in place
// (raw_conversion.h): a read of a few bytes maps a whole folio of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vemrix {

// Registers [data, data + size) as a read-only file mapping whose pages may
// be dropped (the mapping code calls this; unregister before unmapping).
void register_file_mapping(const void* data, size_t size);
void unregister_file_mapping(const void* data, size_t size);

// Drops the pages of `bytes`, which must lie in one registered mapping, from
// the resident set; bytes anywhere else (the heap, a mapping not registered)
// are left alone. The page cache maps files in folios of up to 2 MiB and a
// read maps the whole folio around it, so the range is widened to whole
// folios (aligned in the file, clamped to it): neighbouring bytes go too, and
// come back from the page cache when they are next read. Returns the number
// of bytes dropped.
size_t drop_mapped_pages(std::span<const uint8_t> bytes);
inline size_t drop_mapped_pages(const void* data, size_t size) {
    return drop_mapped_pages(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

// Bytes of the pages covering `bytes` (in a file mapping or not) that this
// process has backed right now (its page table, not the page cache; for
// tests and benchmarks).
size_t resident_mapped_bytes(std::span<const uint8_t> bytes);
inline size_t resident_mapped_bytes(const void* data, size_t size) {
    return resident_mapped_bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

}  // namespace vemrix
