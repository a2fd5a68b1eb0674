// Bidirectional multi-head self-attention of one encoder layer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/encoder/encoder_buffers.h"
#include "engine/cpu/encoder/encoder_linear.h"
#include "engine/positions/rope.h"
#include "engine/cpu/linear_layer/linear_layer.h"

namespace vemrix {

// Query, key and value projections: three layers, or one F32 layer whose
// output columns are [queries | keys | values].
class QkvProjection {
  public:
    struct Separate {
        LinearLayer q, k, v;
    };
    struct Fused {
        LinearLayer qkv;  // [3·W, in_features]
        size_t width = 0;
    };

    static QkvProjection separate(LinearLayer q, LinearLayer k, LinearLayer v);
    // Stacks three F32 layers; a layer of another kind stops with
    // "Only f32 LinearLayer supported in optimized path".
    static QkvProjection new_fused(LinearLayer q, LinearLayer k, LinearLayer v);

    bool is_fused() const { return std::holds_alternative<Fused>(v_); }
    const Fused* fused() const { return std::get_if<Fused>(&v_); }
    const Separate* separate_layers() const { return std::get_if<Separate>(&v_); }
    size_t width() const;

    // x [N, in] -> three owned [N, W] arrays.
    std::tuple<ArrayF32, ArrayF32, ArrayF32> forward(const ArrayF32& x) const;
    // Writes the projections of x into the leading N rows of buffers.q/k/v
    // (through the packed weights where given).
    void forward_noalloc(const ArrayF32& x, EncoderBuffers& buffers,
                         const EncoderPackedWeights* packed = nullptr) const;

  private:
    explicit QkvProjection(std::variant<Separate, Fused> v) : v_(std::move(v)) {}
    std::variant<Separate, Fused> v_;
};

// Query layers at most this wide are fused into one projection.
inline constexpr size_t kFusedQkvMaxWidth = 512;
// Sequences at least this long without a position bias use the tiled route.
inline constexpr size_t kAttentionTileRows = 64;

class EncoderSelfAttention {
  public:
    QkvProjection qkv;
    LinearLayer out_proj;
    size_t num_heads = 0;
    size_t head_dim = 0;
    float scale = 1.0f;

    // Stops with "attempt to divide by zero" when num_heads is 0. Layers of
    // at most 512 query features are fused.
    static EncoderSelfAttention create(size_t hidden_size, size_t num_heads, LinearLayer q,
                                       LinearLayer k, LinearLayer v, LinearLayer out_proj);

    // hidden [B, S, W], mask [B, S] (exactly 0.0 masks a key), bias broadcast
    // to [B, H, S, S]. Masked scores become -1e9.
    Result<ArrayF32> forward(const ArrayF32& hidden, const ArrayF32& mask,
                             const ArrayF32* position_bias, const RoPE* rope) const;

    // Same attention into buffers.attn_output; masked keys get -inf and a
    // row without any unmasked key gets zero weights. The projections run
    // through `packed` where given (this layer's pack_encoder_layer).
    Status forward_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                           const ArrayF32* position_bias, const RoPE* rope,
                           EncoderBuffers& buffers,
                           const EncoderPackedWeights* packed = nullptr) const;

  private:
    EncoderSelfAttention(QkvProjection p, LinearLayer o, size_t h, size_t d, float s)
        : qkv(std::move(p)), out_proj(std::move(o)), num_heads(h), head_dim(d), scale(s) {}
};

}  // namespace vemrix
