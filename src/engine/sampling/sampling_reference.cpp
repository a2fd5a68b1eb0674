/*
 * Performs the same filtering and token choice in a plainer way, on the full-length logits vector.
 * Ids are completely sorted, dropped tokens are overwritten with -inf in place, and each softmax
 * runs over all entries, the masked ones contributing 0. The ordering rule and the final draw come
 * from sampling.h, so ties break the same way and the same thread's generator is used.
 */
#include "engine/sampling/sampling_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/sampling/sampling.h"

namespace vemrix::reference {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::vector<std::uint32_t> sorted_ids(const std::vector<float>& logits) {
    std::vector<std::uint32_t> ids(logits.size());
    std::iota(ids.begin(), ids.end(), 0u);
    const float* l = logits.data();
    std::stable_sort(ids.begin(), ids.end(),
                     [l](std::uint32_t a, std::uint32_t b) { return logit_precedes(l, a, b); });
    return ids;
}

}  // namespace

void softmax_1d(std::vector<float>& x) {
    // If all entries are -inf, the subtraction below gives NaN, so the output is NaN and not
    // zeros.
    float m = kNegInf;
    for (float v : x) {
        if (v > m) m = v;
    }
    for (float& v : x) v = std::exp(v - m);
    float sum = 0.0f;
    for (float v : x) sum += v;
    for (float& v : x) v /= sum;
}

std::vector<float> top_k_filter(std::vector<float> logits, std::size_t k) {
    const auto ids = sorted_ids(logits);
    // The minimum makes a k beyond the vocabulary mask nothing.
    for (std::size_t i = std::min(k, ids.size()); i < ids.size(); ++i) logits[ids[i]] = kNegInf;
    return logits;
}

std::vector<float> top_p_filter(std::vector<float> logits, float p) {
    const auto ids = sorted_ids(logits);
    // The softmax overwrites its input, so it works on a copy: the caller gets logits back, not
    // probabilities.
    std::vector<float> prob = logits;
    softmax_1d(prob);
    float sum = 0.0f;
    std::size_t taken = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        sum += prob[ids[i]];
        if (sum > p) {
            taken = i + 1;
            break;
        }
    }
    for (std::size_t i = taken; i < ids.size(); ++i) logits[ids[i]] = kNegInf;
    return logits;
}

std::vector<float> min_p_filter(std::vector<float> logits, float min_p) {
    std::vector<float> prob = logits;
    softmax_1d(prob);
    float pmax = 0.0f;
    for (float v : prob) {
        if (v > pmax) pmax = v;
    }
    const float threshold = min_p * pmax;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // On a fully masked vector the probabilities are NaN and this test is false, so the vector
        // passes through unchanged to the caller's own check.
        if (prob[i] < threshold) logits[i] = kNegInf;
    }
    return logits;
}

Result<std::uint32_t> sample_next_token(std::vector<float> logits,
                                        const DecodingStrategy& strategy) {
    if (std::holds_alternative<BeamSearch>(strategy))
        return Error("Beam search is not supported in this generator.");
    if (logits.empty()) return Error("empty logits");
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // -inf is accepted because it marks a masked token. The test precedes the strategy split,
        // so greedy choice refuses +inf as well.
        if (std::isnan(logits[i]) || logits[i] == std::numeric_limits<float>::infinity()) {
            return make_error("non-finite logit at {}", i);
        }
    }
    if (std::holds_alternative<Greedy>(strategy)) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < logits.size(); ++i) {
            if (logits[best] <= logits[i]) best = i;
        }
        return static_cast<std::uint32_t>(best);
    }
    const Sample& s = std::get<Sample>(strategy);
    if (s.top_k) logits = top_k_filter(std::move(logits), *s.top_k);
    if (s.top_p) logits = top_p_filter(std::move(logits), *s.top_p);
    if (s.min_p) logits = min_p_filter(std::move(logits), *s.min_p);
    float t = s.temperature;
    if (t < 0.00001f) t = 1.0f;
    if (!std::isfinite(t)) return Error("non-finite temperature");
    // Must come before the softmax: NaN probabilities would make draw_from_distribution fall back
    // to the last id instead of reporting an error.
    if (std::all_of(logits.begin(), logits.end(), [](float v) { return v == kNegInf; })) {
        return Error("every token masked");
    }
    // The temperature is positive by now, so -inf stays -inf and masked tokens keep probability 0.
    for (float& v : logits) v /= t;
    softmax_1d(logits);
    // The vector now holds probabilities and was not compacted, so the drawn index is the token
    // id.
    return draw_from_distribution(logits);
}

}  // namespace vemrix::reference
