/*
 * Turns chunk metadata into a flat string map and gives each chunk from Chunk::make an id taken
 * from the clock. The id path runs from new_chunk_id, which reads the time, to
 * chunk_id_from_nanos, which only formats the number.
 */
#include "search/types.h"

#include <chrono>

namespace vemrix {

Metadata ChunkMetadata::to_map() const {
    Metadata m;
    if (source) m["source"] = *source;
    if (chunk_index) m["chunk_index"] = std::to_string(*chunk_index);
    if (total_chunks) m["total_chunks"] = std::to_string(*total_chunks);
    if (page) m["page"] = std::to_string(*page);
    if (!sections.empty()) {
        std::string joined;
        for (size_t i = 0; i < sections.size(); ++i) {
            if (i) joined += " > ";
            joined += sections[i];
        }
        m["sections"] = std::move(joined);
    }
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
}

std::string chunk_id_from_nanos(unsigned __int128 nanos) {
    static const char* kHex = "0123456789abcdef";
    std::string out(32, '0');
    // Fills from the last digit backwards, four bits a step: 255 gives thirty zeros, then ff. The
    // fixed width makes ids sort as text in time order.
    for (int i = 31; i >= 0; --i) {
        out[static_cast<size_t>(i)] = kHex[static_cast<unsigned>(nanos & 0xF)];
        nanos >>= 4;
    }
    return out;
}

std::string new_chunk_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    return chunk_id_from_nanos(v);
}

Chunk Chunk::make(std::string text) {
    Chunk c;
    // Two chunks made at the same clock reading get equal ids.
    c.id = new_chunk_id();
    c.text = std::move(text);
    return c;
}

}  // namespace vemrix
