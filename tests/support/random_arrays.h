// Seeded random arrays for the numeric tests: values filled in element order,
// so a test's data depends only on its seed.
#pragma once

#include <cstddef>
#include <random>

#include <vector>

#include "engine/base/ndarray.h"

namespace vemrix::testing {

// Uniform values in [lo, hi).
inline ArrayF32 uniform_random_array(const Shape& shape, std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    ArrayF32 a = ArrayF32::uninit(shape);
    a.for_each([&](float& x) { x = u(rng); });
    return a;
}

// n normal values with mean 0 and standard deviation sd.
inline std::vector<float> normal_random_floats(std::mt19937& rng, size_t n, float sd = 1.0f) {
    std::normal_distribution<float> g(0.0f, sd);
    std::vector<float> v(n);
    for (auto& x : v) x = g(rng);
    return v;
}

// An r × c matrix of normal values with mean 0 and standard deviation sd.
inline ArrayF32 normal_random_matrix(std::mt19937& rng, size_t r, size_t c, float sd) {
    std::normal_distribution<float> g(0.0f, sd);
    std::vector<float> v(r * c);
    for (auto& x : v) x = g(rng);
    return ArrayF32::from_vector({r, c}, v);
}

}  // namespace vemrix::testing
