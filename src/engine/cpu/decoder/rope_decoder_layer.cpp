#include "engine/cpu/decoder/rope_decoder_layer.h"

namespace vemrix {

namespace {

// sum[i] += other[i] for every element, in place: the residual sum written
// over the branch's own new output (each value x + y, as x + y is y + x), so
// a layer holds one array fewer over a long prompt.
void add_into(ArrayF32& sum, const ArrayF32& other) {
    if (sum.shape() != other.shape()) invariant_stop("residual shapes differ");
    // A branch output that shares its buffer (none does today) gets its own.
    if (!sum.is_standard_layout() || !sum.holds_storage_alone()) sum = sum.to_owned();
    const ArrayF32 os = other.as_standard_layout();
    float* o = sum.data();
    const float* p = os.data();
    for (size_t i = 0, n = sum.size(); i < n; ++i) o[i] += p[i];
}

}  // namespace

Result<ArrayF32> RopeDecoderLayer::forward(const ArrayF32& hidden, const ArrayF32* mask,
                                           size_t position_offset, const ArrayF32& k_view,
                                           const ArrayF32& v_view) const {
    // Each normalised input is moved into its branch, which lets it go (or
    // writes over it) as soon as it has been read.
    VEMRIX_TRY(ArrayF32 h1, self_attn.forward(attn_norm.forward(hidden), mask, k_view, v_view,
                                              position_offset, rope.get()));
    add_into(h1, hidden);
    VEMRIX_TRY(ArrayF32 out, feed_forward.forward(ffn_norm.forward(h1)));
    add_into(out, h1);
    return out;
}

}  // namespace vemrix
