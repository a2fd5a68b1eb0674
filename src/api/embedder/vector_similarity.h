// Cosine similarity of two f32 vectors, in single precision with a fixed
// order of operations (sequential sums, each product rounded before it is
// added), so a given pair always yields the same bits.
#pragma once

#include <span>

namespace vemrix {

// Stops with "Embeddings must have the same length" when the lengths
// differ. Empty vectors, or a vector whose squared norm is zero, give 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// The same computation for two vectors of one model and one batch, whose
// lengths are equal by construction (checked only as an invariant).
float embedder_cosine(std::span<const float> a, std::span<const float> b);

}  // namespace vemrix
