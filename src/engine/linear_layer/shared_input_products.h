// Several projections of one input (query, key and value; gate and up) in one
// parallel region: the input is prepared once for every block kind among the
// layers, and the products' work units share one fork, so the short products
// fill the long ones' tail instead of each waiting on its own barrier.
#pragma once

#include <span>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/linear_layer/linear_layer.h"

namespace vemrix {

// outs[i] = layers[i]->matmul(x), bit for bit, for x [rows, in_features].
// Layers of other kinds than Q8_0 / Q4_K / Q6_K run their own products.
std::vector<ArrayF32> matmul_shared_input(const ArrayF32& x, std::span<const LinearLayer* const> layers);

}  // namespace vemrix
