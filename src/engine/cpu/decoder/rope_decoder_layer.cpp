#include "engine/cpu/decoder/rope_decoder_layer.h"

namespace vemrix {

namespace {

// a + b element by element into a new row-major array; shapes must agree.
ArrayF32 add(const ArrayF32& a, const ArrayF32& b) {
    if (a.shape() != b.shape()) invariant_stop("residual shapes differ");
    ArrayF32 out = a.to_owned();
    const ArrayF32 bs = b.as_standard_layout();
    float* o = out.data();
    const float* p = bs.data();
    for (size_t i = 0, n = out.size(); i < n; ++i) o[i] += p[i];
    return out;
}

}  // namespace

Result<ArrayF32> RopeDecoderLayer::forward(const ArrayF32& hidden, const ArrayF32* mask,
                                           size_t position_offset, const ArrayF32& k_view,
                                           const ArrayF32& v_view) const {
    const ArrayF32 z1 = attn_norm.forward(hidden);
    VEMRIX_TRY(ArrayF32 a,
               self_attn.forward(z1, mask, k_view, v_view, position_offset, rope.get()));
    ArrayF32 h1 = add(hidden, a);
    const ArrayF32 z2 = ffn_norm.forward(h1);
    VEMRIX_TRY(ArrayF32 f, feed_forward.forward(z2));
    return add(h1, f);
}

}  // namespace vemrix
