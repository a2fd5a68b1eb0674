/*
 * Maps the signed distance between a key and a query to a row of a learned table and spreads that
 * row over the attention heads. Both factories end in from_table, which checks the table and fixes
 * its layout, and compute then relies on that when it looks up a bucket for each query/key pair.
 * Short distances have a bucket of their own, while longer ones share buckets on a logarithmic
 * scale.
 */
#include "engine/positions/t5_relative_bias.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/base/error.h"

namespace vemrix {

Result<T5RelativePositionBias> T5RelativePositionBias::from_table(ArrayF32 table,
                                                                  bool bidirectional,
                                                                  size_t num_buckets,
                                                                  size_t max_distance) {
    // Four buckets is the least that leaves max_exact at 1 in the bidirectional case (4 / 4), and
    // the logarithms in relative_position_bucket divide by max_exact.
    if (table.ndim() != 2 || table.dim(0) < num_buckets || num_buckets < 4 || max_distance == 0)
        return make_error("relative attention bias table {} does not hold {} buckets",
                          table.ndim() == 2 ? table.dim(0) : 0, num_buckets);
    T5RelativePositionBias b;
    // compute indexes the raw data as bucket * heads + head, which needs contiguous row-major
    // storage.
    b.table = table.as_standard_layout();
    b.num_buckets = num_buckets;
    b.max_distance = max_distance;
    b.bidirectional = bidirectional;
    return b;
}

Result<T5RelativePositionBias> T5RelativePositionBias::from_weights(const ModelWeights& weights,
                                                                    std::string_view prefix,
                                                                    bool bidirectional,
                                                                    size_t num_buckets,
                                                                    size_t max_distance) {
    const std::string p(prefix);
    const std::string names[] = {
        p + ".block.0.layer.0.SelfAttention.relative_attention_bias.weight",
        p + ".layer.0.SelfAttention.relative_attention_bias.weight",
        p + ".layers.0.self_attn.relative_attention_bias.weight",
        p + ".relative_attention_bias.weight",
    };
    for (const auto& name : names) {
        if (!weights.loader().contains(name)) continue;
        auto t = weights.get_array2(name);
        // A name that exists but does not read as a 2-D array is passed over. The first one that
        // does read decides the result, even if from_table then refuses it.
        if (!t.ok()) continue;
        return from_table(std::move(*t), bidirectional, num_buckets, max_distance);
    }
    return make_error("Could not find T5 relative attention bias weights for prefix: {}", prefix);
}

int32_t T5RelativePositionBias::relative_position_bucket(int32_t relative_position) const {
    const int32_t buckets = static_cast<int32_t>(num_buckets);
    int32_t n = -relative_position;
    int32_t nb = buckets, offset = 0, max_exact = 0;
    if (bidirectional) {
        nb = buckets / 2;
        // Keys after the query use the upper half: with 32 buckets, r = 3 lands in 16 + 3 = 19 and
        // r = -3 in 3.
        offset = n < 0 ? nb : 0;
        n = std::abs(relative_position);
        max_exact = buckets / 4;
    } else {
        // Without the second direction, keys after the query all share bucket 0 with distance 0.
        n = std::max(n, 0);
        max_exact = buckets / 2;
    }
    if (n < max_exact) return offset + n;
    const float me = static_cast<float>(max_exact);
    // With 32 bidirectional buckets and max_distance 128, nb is 16 and max_exact 8. Distance 20
    // gives log(2.5) / log(16) * 8 + 8, about 10.6, which truncates to bucket 10.
    float v = std::log(static_cast<float>(n) / me) /
                  std::log(static_cast<float>(static_cast<int32_t>(max_distance)) / me) *
                  static_cast<float>(nb - max_exact) +
              me;
    // In that setup distance 128 computes to 16, one past the half's last bucket, so it and
    // anything farther are held at 15.
    v = std::min(v, static_cast<float>(nb - 1));
    return offset + static_cast<int32_t>(v);
}

ArrayF32 T5RelativePositionBias::compute(size_t query_len, size_t key_len) const {
    const size_t heads = table.dim(1);
    ArrayF32 out = ArrayF32::zeros({1, heads, query_len, key_len});
    if (query_len == 0 || key_len == 0) return out;
    float* o = out.data();
    const float* t = table.data();
    for (size_t i = 0; i < query_len; ++i)
        for (size_t j = 0; j < key_len; ++j) {
            // The casts come before the subtraction because size_t would wrap when the key
            // precedes the query.
            const int32_t b =
                relative_position_bucket(static_cast<int32_t>(j) - static_cast<int32_t>(i));
            for (size_t h = 0; h < heads; ++h)
                o[(h * query_len + i) * key_len + j] = t[static_cast<size_t>(b) * heads + h];
        }
    return out;
}

}  // namespace vemrix
