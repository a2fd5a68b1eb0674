// The result of encoding a text (or a pair of texts): ids and their
// per-token facts, with truncation, padding and merging of encodings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/tokenizer/normalized_string.h"

namespace vemrix::tokenizer {

enum class Direction { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
    size_t max_length = 512;
    TruncationStrategy strategy = TruncationStrategy::LongestFirst;
    size_t stride = 0;
    Direction direction = Direction::Right;
};

struct PaddingParams {
    bool batch_longest = true;  // else pad to `fixed_length`
    size_t fixed_length = 0;
    std::optional<size_t> pad_to_multiple_of;
    Direction direction = Direction::Right;
    uint32_t pad_id = 0;
    uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
};

class Encoding {
public:
    std::vector<uint32_t> ids;
    std::vector<uint32_t> type_ids;
    std::vector<std::string> tokens;
    std::vector<std::optional<uint32_t>> words;
    std::vector<Offsets> offsets;  // code points of the input text
    std::vector<uint32_t> special_tokens_mask;
    std::vector<uint32_t> attention_mask;
    std::vector<Encoding> overflowing;
    std::map<size_t, std::pair<size_t, size_t>> sequence_ranges;  // sequence id -> token range

    size_t size() const { return ids.size(); }
    bool empty() const { return ids.empty(); }

    // Sequence index (0 or 1) of every token; nullopt for added special
    // tokens and padding. Sequences are numbered 0 .. n-1 for n recorded
    // ranges, and one without a range covers the whole encoding: an encoding
    // without ranges (one text and no post-processor) is sequence 0
    // throughout, padding included.
    std::vector<std::optional<size_t>> sequence_ids() const;
    // Marks the whole encoding (and its overflowing parts) as sequence `id`.
    void set_sequence_id(size_t id);
    void set_type_ids(uint32_t type_id);

    // Keeps `max_len` tokens; the cut parts become overflowing encodings
    // (windows overlapping by `stride`). Fails when stride >= max_len > 0.
    Status truncate(size_t max_len, size_t stride, Direction direction);
    void pad(size_t target, uint32_t pad_id, uint32_t pad_type_id, const std::string& pad_token, Direction direction);
    // Appends `pair`; overflowing parts are combined pairwise.
    void merge_with(Encoding pair, bool growing_offsets);

    // A token run with all fields (no overflowing, no ranges).
    Encoding slice(size_t start, size_t stop) const;
};

Status truncate_encodings(Encoding& a, Encoding* b, const TruncationParams& p);
void pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& p);

}  // namespace vemrix::tokenizer
