/*
 * Answers which data type and which logical shape a projection's weights have, whatever their
 * storage kind. The constructor stops on a null handle, so linear_weights_shape can dereference
 * the active one untested.
 */
#include "engine/layer_weights/linear_weights.h"

#include <type_traits>

#include "engine/base/error.h"

namespace vemrix {

DType linear_kind_dtype(LinearWeights::Kind kind) {
    switch (kind) {
        case LinearWeights::Kind::F32: return DType::F32;
        case LinearWeights::Kind::BF16: return DType::BF16;
        case LinearWeights::Kind::F16: return DType::F16;
        case LinearWeights::Kind::Q8_0: return DType::Q8_0;
        case LinearWeights::Kind::Q4_K: return DType::Q4_K;
        case LinearWeights::Kind::Q6_K: return DType::Q6_K;
    }
    // Reached only by a value outside the enumerators, as a cast could make; a new kind needs its
    // own case above.
    invariant_stop("unknown LinearWeights kind");
}

LinearWeights::LinearWeights(Storage s) : s_(std::move(s)) {
    const bool null = std::visit([](const auto& p) { return p == nullptr; }, s_);
    if (null) invariant_stop("LinearWeights: null storage handle");
}

DType LinearWeights::dtype() const { return linear_kind_dtype(kind()); }

std::pair<size_t, size_t> linear_weights_shape(const LinearWeights& weights,
                                               F32MatmulStrategy strategy) {
    return std::visit(
        [&](const auto& p) -> std::pair<size_t, size_t> {
            using P = std::decay_t<decltype(*p)>;
            if constexpr (std::is_same_v<P, ArrayF32>) {
                // Pre-transposed storage is [in, out], so the dimensions are swapped: an array of
                // [512, 2048] yields (2048, 512). The other storage kinds ignore the strategy.
                if (strategy == F32MatmulStrategy::PreTransposed) return {p->dim(1), p->dim(0)};
                return {p->dim(0), p->dim(1)};
            } else if constexpr (std::is_same_v<P, Array<bf16>> || std::is_same_v<P, Array<f16>>) {
                return {p->dim(0), p->dim(1)};
            } else {
                return {p->rows, p->cols};
            }
        },
        weights.storage());
}

}  // namespace vemrix
