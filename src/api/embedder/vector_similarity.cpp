#include "api/embedder/vector_similarity.h"

#include <cmath>
#include <cstddef>

#include "engine/base/error.h"

namespace vemrix {

namespace {

// Σ x[i]·y[i] in index order into one f32 accumulator that starts at -0.0.
// The products of a step of 16 (then of 4) are formed independently, but
// they are added to the accumulator one by one in element order, so the
// result is bit-identical to the plain loop (the project builds with
// -ffp-contract=off, so no product is fused into its addition).
float ordered_dot(const float* x, const float* y, size_t n) {
    float acc = -0.0f;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        float p[16];
        for (size_t j = 0; j < 16; ++j) p[j] = x[i + j] * y[i + j];
        for (size_t j = 0; j < 16; ++j) acc += p[j];
    }
    for (; i + 4 <= n; i += 4) {
        float p[4];
        for (size_t j = 0; j < 4; ++j) p[j] = x[i + j] * y[i + j];
        for (size_t j = 0; j < 4; ++j) acc += p[j];
    }
    for (; i < n; ++i) {
        const float p = x[i] * y[i];
        acc += p;
    }
    return acc;
}

float cosine_of_equal_lengths(std::span<const float> a, std::span<const float> b) {
    const size_t n = a.size();
    const float dot = ordered_dot(a.data(), b.data(), n);
    const float sa = ordered_dot(a.data(), a.data(), n);
    const float sb = ordered_dot(b.data(), b.data(), n);
    if (sa == 0.0f || sb == 0.0f) return 0.0f;
    const float denom = std::sqrt(sa) * std::sqrt(sb);
    return dot / denom;
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        invariant_stopf("Embeddings must have the same length ({} and {})", a.size(), b.size());
    }
    if (a.empty()) return 0.0f;
    return cosine_of_equal_lengths(a, b);
}

float embedder_cosine(std::span<const float> a, std::span<const float> b) {
    VEMRIX_CHECK(a.size() == b.size(), "Embeddings must have the same length");
    return cosine_of_equal_lengths(a, b);
}

}  // namespace vemrix
