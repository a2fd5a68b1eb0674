// Several projections of one input (query, key and value; gate and up) in one
// parallel region: the input is prepared once for every block kind among the
// layers, and the products' work units share one fork, so the short products
// fill the long ones' tail instead of each waiting on its own barrier.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/cpu/kernels/activations.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {

// outs[i] = layers[i]->matmul(x), bit for bit, for x [rows, in_features].
// Layers of other kinds than Q8_0 / Q4_K / Q6_K (and, for one input row,
// BF16) run their own products.
std::vector<ArrayF32> matmul_shared_input(const ArrayF32& x, std::span<const LinearLayer* const> layers);

// The gated product of one input row x [1, in_features]: act(gate·x) · (up·x)
// element by element, [1, n], bit for bit as the two products followed by the
// activation and the multiplication over the whole row. Each unit of the one
// parallel region computes the same features of both products and finishes
// them, so no pass on one thread follows the region. Nothing when x has
// several rows or the layers are not block kinds or BF16 of one width usable
// with x:
// the caller then takes the separate steps.
std::optional<ArrayF32> gated_product_row(const ArrayF32& x, const LinearLayer& gate, const LinearLayer& up,
                                          Activation act);

}  // namespace vemrix
