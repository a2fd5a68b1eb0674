// Normalization: a LayerNorm or an RMSNorm, chosen when the weights load.
#pragma once

#include <variant>

#include "engine/cpu/normalization/layer_norm.h"
#include "engine/cpu/normalization/rms_norm.h"

namespace vemrix {

class Normalization {
  public:
    Normalization(LayerNorm n) : v_(std::move(n)) {}  // NOLINT: implicit
    Normalization(RMSNorm n) : v_(std::move(n)) {}    // NOLINT: implicit

    bool is_layer_norm() const { return std::holds_alternative<LayerNorm>(v_); }
    bool is_rms_norm() const { return std::holds_alternative<RMSNorm>(v_); }
    const LayerNorm* layer_norm() const { return std::get_if<LayerNorm>(&v_); }
    const RMSNorm* rms_norm() const { return std::get_if<RMSNorm>(&v_); }

    // The held norm's allocating forward over [B, S, H].
    ArrayF32 forward(const ArrayF32& x) const;

    // The held norm's `forward_into` (same values as `forward`).
    void forward_into(const ArrayF32& x, const ArrayF32& out) const;

    // LayerNorm::forward_2d_noalloc; an RMSNorm stops with
    // "RMSNorm does not support noalloc 2D forward" before reading anything.
    void forward_2d_noalloc(const ArrayF32& input, const ArrayF32& output) const;

  private:
    std::variant<LayerNorm, RMSNorm> v_;
};

}  // namespace vemrix
