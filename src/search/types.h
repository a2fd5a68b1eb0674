// Records shared by the document index and its callers: search modes and hits,
// the metadata map, the score order used by every ranking, and chunk records.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemrix {

// Metadata stored with each document: string keys to string values.
using Metadata = std::map<std::string, std::string>;

enum class SearchMode : int { Keyword = 0, Semantic = 1, Hybrid = 2 };

struct SearchHit {
    std::string text;
    Metadata metadata;
    uint64_t id = 0;  // index-wide document id
    float score = 0.0f;
};

// Total order on scores for rankings: higher first, NaN after every number.
// Two NaNs, or two equal numbers, are a tie (callers keep ties in a stable order).
inline bool score_ranks_before(float a, float b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a > b;
}

struct ChunkMetadata {
    std::optional<uint64_t> chunk_index;
    std::optional<uint64_t> total_chunks;
    std::vector<std::string> sections;
    std::optional<std::string> source;
    std::optional<uint32_t> page;
    std::map<std::string, std::string> extra;

    // "source", "chunk_index", "total_chunks", "page", "sections" (joined with
    // " > ") when set, then every extra entry (replacing earlier keys).
    Metadata to_map() const;
};

// 32 lower-case hex digits: the wall-clock time in nanoseconds since the Unix
// epoch (0 when the clock reads earlier than the epoch).
std::string new_chunk_id();
// The same formatting for a given nanosecond count (for tests).
std::string chunk_id_from_nanos(unsigned __int128 nanos);

struct Chunk {
    ChunkMetadata metadata;
    std::string id;
    std::string text;

    static Chunk make(std::string text);
    Chunk with_metadata(ChunkMetadata m) && {
        metadata = std::move(m);
        return std::move(*this);
    }
};

}  // namespace vemrix
