// Choosing the next token from one step's logits: the two penalties applied
// before the choice, greedy choice, and sampling after top-k, top-p and
// min-p filtering and temperature scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/generation_config.h"

namespace vemrix {

// Divides non-negative logits of history ids by `penalty` and multiplies
// negative ones, once per occurrence. Ids >= vocabulary size are skipped.
void apply_repetition_penalty(std::span<float> logits, std::span<const std::uint32_t> history,
                              float penalty);

// Bans (sets to -inf) every id that would complete an n-gram already present
// in the history. n = 0 does nothing; n = 1 bans every id of the history.
void block_repeated_ngrams(std::span<float> logits, std::span<const std::uint32_t> history,
                           std::size_t n);

// The next token id. Greedy takes the highest logit (the last of equal
// maxima); Sample filters, scales by the temperature (values below 1e-5 mean
// 1.0) and draws. Errors: beam search, empty or NaN logits, a non-finite
// temperature, and settings that leave no token to draw.
Result<std::uint32_t> sample_next_token(std::vector<float> logits,
                                        const DecodingStrategy& strategy);

// Keeps the k highest logits (ties: lower ids first); k >= size keeps all.
std::vector<float> top_k_filter(std::vector<float> logits, std::size_t k);
// Keeps the smallest prefix of the descending order whose probability sum
// exceeds p (all when it never does).
std::vector<float> top_p_filter(std::vector<float> logits, float p);
// Masks ids whose probability is below min_p times the largest probability.
std::vector<float> min_p_filter(std::vector<float> logits, float min_p);

// Walks the probabilities in id order and returns the first id of positive
// probability at which the running sum reaches a uniform draw in [0, 1);
// when rounding leaves the sum short, the last id of positive probability
// (the last id when there is none).
std::uint32_t draw_from_distribution(std::span<const float> probabilities);

// The calling thread's generator for the draw (seeded from the system on
// first use); seeding it makes draws repeatable.
void seed_sampling_rng(std::uint64_t seed);
std::uint32_t next_sampling_u32();

// Order of the top-k and top-p filters: higher logit first, equal logits by
// ascending id, NaN after everything. A strict total order, so no input can
// break a sort.
inline bool logit_precedes(const float* logits, std::uint32_t a, std::uint32_t b) {
    const float x = logits[a];
    const float y = logits[b];
    const bool xn = x != x;
    const bool yn = y != y;
    if (xn || yn) {
        if (xn != yn) return yn;
        return a < b;
    }
    if (x != y) return x > y;
    return a < b;
}

}  // namespace vemrix
