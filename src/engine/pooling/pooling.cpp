/*
 * Collapses hidden states [batch, seq, hidden] into one vector per sequence by mean, maximum,
 * first position or last unmasked position. pool_hidden picks the method; the masked ones first
 * run check_operands, so their loops can index without further checks. Shapes that do not fit stop
 * the program rather than return an error.
 */
#include "engine/pooling/pooling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/base/error.h"

namespace vemrix {

namespace {

// The mask may have more rows than the batch; the extra ones are not read. A mask one column wide
// applies that value to the whole sequence. need_seq is set by the methods that read a position
// even when everything is masked, so an empty sequence must stop there.
void check_operands(const ArrayF32& hidden, const ArrayF32& mask, bool need_seq) {
    if (hidden.ndim() != 3) invariant_stop("pooling expects hidden states [batch, seq, hidden]");
    if (mask.ndim() != 2 || mask.dim(0) < hidden.dim(0) ||
        (mask.dim(1) != hidden.dim(1) && mask.dim(1) != 1))
        invariant_stopf("pooling mask does not fit hidden states [{}, {}]", hidden.dim(0),
                        hidden.dim(1));
    if (need_seq && hidden.dim(1) == 0 && hidden.dim(0) != 0)
        invariant_stop("pooling a sequence of length 0");
}

float mask_at(const ArrayF32& mask, size_t b, size_t p) {
    return mask(b, mask.dim(1) == 1 ? 0 : p);
}

}  // namespace

std::string_view pooling_strategy_name(PoolingStrategy s) {
    switch (s) {
        case PoolingStrategy::Mean:
            return "Mean";
        case PoolingStrategy::Max:
            return "Max";
        case PoolingStrategy::Cls:
            return "Cls";
        case PoolingStrategy::LastToken:
            return "LastToken";
    }
    // Reached for a value outside the enum, matching the default case of pool_hidden.
    return "LastToken";
}

// Weighted mean: values 2, 4, 9 with mask 1, 1, 0 give (2 + 4) / 2 = 3.
ArrayF32 mean_pool(const ArrayF32& hidden, const ArrayF32& mask) {
    check_operands(hidden, mask, true);
    const size_t batch = hidden.dim(0), seq = hidden.dim(1), width = hidden.dim(2);
    ArrayF32 out = ArrayF32::zeros({batch, width});
    std::vector<float> sum(width);
    for (size_t b = 0; b < batch; ++b) {
        float count = 0.0f;
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (size_t p = 0; p < seq; ++p) {
            const float m = mask_at(mask, b, p);
            count += m;
            for (size_t h = 0; h < width; ++h) sum[h] += hidden(b, p, h) * m;
        }
        // Dividing by a zero count would give NaN, so the row takes its first position instead.
        if (count == 0.0f) {
            for (size_t h = 0; h < width; ++h) out(b, h) = hidden(b, 0, h);
            continue;
        }
        for (size_t h = 0; h < width; ++h) out(b, h) = sum[h] / count;
    }
    return out;
}

ArrayF32 max_pool(const ArrayF32& hidden, const ArrayF32& mask) {
    check_operands(hidden, mask, false);
    const size_t batch = hidden.dim(0), seq = hidden.dim(1), width = hidden.dim(2);
    // Starting from the masked value means a fully masked, all-NaN or empty sequence yields -1e9,
    // and smaller inputs are raised to it.
    ArrayF32 out = ArrayF32::full({batch, width}, kPoolMaskedValue);
    for (size_t b = 0; b < batch; ++b)
        for (size_t p = 0; p < seq; ++p) {
            const bool masked = mask_at(mask, b, p) == 0.0f;
            for (size_t h = 0; h < width; ++h) {
                const float v = masked ? kPoolMaskedValue : hidden(b, p, h);
                float& o = out(b, h);
                // The two zeros compare equal, so fmax may return either; this fixes the sign,
                // giving -0 only when both are -0.
                if (o == 0.0f && v == 0.0f)  // +0 wins over -0
                    o = std::signbit(o) && std::signbit(v) ? -0.0f : 0.0f;
                else
                    o = std::fmax(o, v);
            }
        }
    return out;
}

ArrayF32 last_token_pool(const ArrayF32& hidden, const ArrayF32& mask) {
    check_operands(hidden, mask, true);
    const size_t batch = hidden.dim(0), seq = hidden.dim(1), width = hidden.dim(2);
    ArrayF32 out = ArrayF32::zeros({batch, width});
    for (size_t b = 0; b < batch; ++b) {
        size_t last = 0;
        // Searching from the end handles padding on either side: mask 1, 1, 0 picks position 1 and
        // mask 0, 1, 1 picks position 2. The test-then-decrement form keeps the unsigned index
        // from wrapping at 0.
        for (size_t p = seq; p-- > 0;)
            if (mask_at(mask, b, p) > 0.0f) {
                last = p;
                break;
            }
        out.row(b).assign(hidden.index_axis(0, b).row(last));
    }
    return out;
}

ArrayF32 cls_pool(const ArrayF32& hidden) {
    if (hidden.ndim() != 3) invariant_stop("pooling expects hidden states [batch, seq, hidden]");
    if (hidden.dim(1) == 0 && hidden.dim(0) != 0) invariant_stop("pooling a sequence of length 0");
    // An empty batch may also have length 0, where there is no position 0 to index, so it returns
    // early.
    if (hidden.dim(0) == 0) return ArrayF32::zeros({0, hidden.dim(2)});
    return hidden.index_axis(1, 0).to_owned();
}

ArrayF32 pool_hidden(const ArrayF32& hidden, const ArrayF32& mask, PoolingStrategy strategy) {
    switch (strategy) {
        case PoolingStrategy::Mean:
            return mean_pool(hidden, mask);
        case PoolingStrategy::Max:
            return max_pool(hidden, mask);
        case PoolingStrategy::Cls:
            return cls_pool(hidden);
        default:
            return last_token_pool(hidden, mask);
    }
}

}  // namespace vemrix
