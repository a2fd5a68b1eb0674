// Reading a decoder config.json: the single-pass record reader against
// building a whole document with nlohmann::json (what a DOM-based reader
// would pay before looking at any key). Ratios matter.
#include "bench_main.h"

#include <nlohmann/json.hpp>
#include <string>

#include "models/phi/config.h"

namespace bench_config {

namespace {

// A Phi-3.5-mini-shaped config.json (two 48-entry rope-scaling lists).
std::string config_bench_text() {
    std::string factors;
    // Writes 48 numbers with six decimals, from 1.000000 and 2.375100 up to 65.629700, with a
    // comma before each but the first. The count fits the shape below: 3072 / 32 is 96 per head,
    // and half of that is 48.
    for (int i = 0; i < 48; ++i) factors += (i ? ", " : "") + std::to_string(1.0 + i * 1.3751);
    return R"({"architectures": ["Phi3ForCausalLM"], "attention_dropout": 0.0,
  "auto_map": {"AutoConfig": "configuration_phi3.Phi3Config", "AutoModelForCausalLM": "modeling_phi3.Phi3ForCausalLM"},
  "bos_token_id": 1, "embd_pdrop": 0.0, "eos_token_id": 32000, "hidden_act": "silu", "hidden_size": 3072,
  "initializer_range": 0.02, "intermediate_size": 8192, "max_position_embeddings": 131072, "model_type": "phi3",
  "num_attention_heads": 32, "num_hidden_layers": 32, "num_key_value_heads": 32,
  "original_max_position_embeddings": 4096, "pad_token_id": 32000, "resid_pdrop": 0.0, "rms_norm_eps": 1e-05,
  "rope_scaling": {"long_factor": [)" +
           factors + R"(], "short_factor": [)" + factors + R"(], "type": "longrope"},
  "rope_theta": 10000.0, "sliding_window": 262144, "tie_word_embeddings": false, "torch_dtype": "bfloat16",
  "transformers_version": "4.43.3", "use_cache": true, "attention_bias": false, "vocab_size": 32064})";
}

// The text is built once before the loop, so only deserialising is timed, and each iteration
// starts again from the raw characters.
void BM_ConfigRecordReader(benchmark::State& state) {
    const std::string text = config_bench_text();
    for (auto _ : state) {
        auto c = vemrix::PhiConfig::deserialize(text);
        benchmark::DoNotOptimize(c);
    }
    // Bytes handled are iterations times text length, which makes the library report a throughput.
    // Both benchmarks use the same text, so the ratio of their rates is the inverse ratio of their
    // times.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigRecordReader);

// The parsed document holds every key and all 96 list numbers. It is destroyed at the end of each
// iteration, so freeing it is part of the measured time.
void BM_ConfigDocumentParse(benchmark::State& state) {
    const std::string text = config_bench_text();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigDocumentParse);

}  // namespace

BENCHMARK_MAIN();

}  // namespace bench_config
