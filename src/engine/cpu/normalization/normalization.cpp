/*
 * Forwards each call to whichever norm the variant holds; the 2D path runs only for a LayerNorm.
 */
#include "engine/cpu/normalization/normalization.h"

namespace vemrix {

ArrayF32 Normalization::forward(const ArrayF32& x) const {
    return std::visit([&](const auto& n) { return n.forward(x); }, v_);
}

void Normalization::forward_into(const ArrayF32& x, const ArrayF32& out) const {
    std::visit([&](const auto& n) { n.forward_into(x, out); }, v_);
}

void Normalization::forward_2d_noalloc(const ArrayF32& input, const ArrayF32& output) const {
    const LayerNorm* ln = layer_norm();
    // The pointer is null when an RMSNorm is held, so this check must precede the call below.
    if (ln == nullptr) invariant_stop("RMSNorm does not support noalloc 2D forward");
    ln->forward_2d_noalloc(input, output);
}

}  // namespace vemrix
