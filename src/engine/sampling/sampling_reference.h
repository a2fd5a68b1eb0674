// The plain form of token sampling: every filter sorts the whole vocabulary
// and every softmax runs over all of it. Tests and benchmarks compare the
// working sampler against it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/generation_config.h"

namespace vemrix::reference {

void softmax_1d(std::vector<float>& x);
std::vector<float> top_k_filter(std::vector<float> logits, std::size_t k);
std::vector<float> top_p_filter(std::vector<float> logits, float p);
std::vector<float> min_p_filter(std::vector<float> logits, float min_p);
// Same draws and the same errors as vemrix::sample_next_token.
Result<std::uint32_t> sample_next_token(std::vector<float> logits,
                                        const DecodingStrategy& strategy);

}  // namespace vemrix::reference
