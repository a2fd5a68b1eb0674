// One pass of a loaded decoder model (Llama-style, GPT-2) on the CPU, as the
// whole-model benchmarks time it: embed -> layers -> final norm -> the last
// position through the LM head.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/model_interfaces/decoder_language_model.h"

namespace vemrix::bench_util {

// A tokenizer of one word, for models whose ids the benchmarks draw.
inline constexpr const char* kOneWordTokenizer =
    R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,)"
    R"("pre_tokenizer":null,"post_processor":null,"decoder":null,)"
    R"("model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})";

// n token ids drawn from [0, vocab) with a fixed seed, as a [1, n] batch.
inline Array<uint32_t> random_token_ids(size_t n, size_t vocab) {
    std::mt19937 rng(7);
    std::vector<uint32_t> v(n);
    for (auto& x : v) x = static_cast<uint32_t>(rng() % vocab);
    return Array<uint32_t>::from_vector(Shape{1, n}, v);
}

// The tokens at positions past .. past + n - 1 through the model, the cache
// holding `past` positions before; aborts on any error.
inline void llama_pass(const DecoderLanguageModel& m, const Array<uint32_t>& tokens, size_t past, KVCache& cache) {
    const CpuDecoderOps* ops = m.cpu_ops();
    const size_t n = tokens.dim(1);
    if (!cache.set_seq_length(past).ok()) std::abort();
    auto mask = ops->causal_mask(n, past);
    auto h = ops->embed_tokens(tokens, past);
    if (!mask.ok() || !h.ok()) std::abort();
    auto out = ops->cpu_decoder().forward(*h, *mask, past, &cache);
    if (!out.ok()) std::abort();
    const ArrayF32 last = out->slice_axis(1, n - 1, n).to_owned();
    auto logits = ops->project_to_logits(last);
    if (!logits.ok()) std::abort();
    benchmark::DoNotOptimize(logits->data());
}

}  // namespace vemrix::bench_util
