/*
 * Refuses head counts that cannot work, then settles the width of one head.
 */
#include "engine/config/attention_heads.h"

namespace vemrix {

Result<AttentionHeads> check_attention_heads(size_t hidden_size, size_t num_heads,
                                             size_t num_kv_heads, std::optional<size_t> head_dim) {
    if (num_heads == 0) return Error("num_attention_heads must not be zero");
    if (num_kv_heads == 0) return Error("num_key_value_heads must not be zero");
    // Comes after the zero check because % by zero is undefined. 12 heads with 4 key/value heads
    // pass; 12 with 5 leave 2 and fail.
    if (num_heads % num_kv_heads != 0)
        return make_error("num_attention_heads {} is not a multiple of num_key_value_heads {}",
                          num_heads, num_kv_heads);
    size_t d = 0;
    if (head_dim) {
        d = *head_dim;
    } else {
        if (hidden_size % num_heads != 0)
            return make_error("hidden_size {} is not a multiple of num_attention_heads {}",
                              hidden_size, num_heads);
        d = hidden_size / num_heads;
    }
    // Catches an explicit 0 and also a hidden_size of 0, which passes the remainder test (0 % 12 =
    // 0).
    if (d == 0) return Error("head dimension must not be zero");
    return AttentionHeads{num_heads, num_kv_heads, d};
}

}  // namespace vemrix
