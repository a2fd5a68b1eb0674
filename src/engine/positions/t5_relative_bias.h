// Learned T5-style relative position bias added to attention scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class T5RelativePositionBias {
  public:
    ArrayF32 table;  // [num_buckets, num_heads]
    size_t num_buckets = 0;
    size_t max_distance = 0;
    bool bidirectional = true;

    // Tries the four usual names under `prefix`; a table with fewer rows than
    // num_buckets is refused so no bucket can fall outside it.
    static Result<T5RelativePositionBias> from_weights(const ModelWeights& weights,
                                                       std::string_view prefix, bool bidirectional,
                                                       size_t num_buckets, size_t max_distance);
    static Result<T5RelativePositionBias> from_table(ArrayF32 table, bool bidirectional,
                                                     size_t num_buckets, size_t max_distance);

    // Bucket of relative position r = key - query.
    int32_t relative_position_bucket(int32_t relative_position) const;
    // [1, heads, query_len, key_len]
    ArrayF32 compute(size_t query_len, size_t key_len) const;
};

}  // namespace vemrix
