// The GPU sentence encoder against the CPU encode_batch at the
// all-MiniLM-L6-v2 shape (vocabulary 30522, hidden 384, 6 layers, 12 heads,
// intermediate 1536, random weights, the bert-base-uncased tokenizer): the
// whole road from texts to pooled, normalised vectors for a batch of 8 texts
// of 32 tokens and one text of 16 tokens. Report GPU / CPU time as a ratio.
// BM_GpuEncoderRoad runs the encoder pass alone (ids and mask up, hidden
// states back) with the layers on the fused road and on the plain road built
// from the shared attention and norm kernels: report fused / plain.
// The GPU rows also count per batch the compute passes recorded, the bytes
// uploaded (ids and mask), the bytes read back (the hidden states) and the
// weight bytes the layers read, and the encoder's submissions (parts of
// rows and layers sized by the frame pacer): parts per batch, their median
// and longest time and the largest work one held. BM_GpuEncoderLongRows runs
// batches of 512-token rows, whose parts the pacer cuts on a slow device.
// On a machine whose WebGPU adapter is the
// software rasteriser (llvmpipe) the GPU figures measure that driver on the
// same CPU cores, not a GPU.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "bench_main.h"
#include "engine/gpu/device/kernel.h"
#include "engine/gpu/encoder/transformer_encoder.h"
#include "frame_parts.h"
#include "minilm_fixture.h"
#include "models/pipeline/encoder/config_dispatch.h"
#include "models/pipeline/encoder/layout_prefix.h"

namespace vemrix::bench_gpu_encoder {
namespace {

using namespace minilm_bench;

std::string gpu_enc_text(size_t words, size_t seed) {
    static const char* kWords[] = {"the", "cat", "sat",   "on",   "a",   "mat",  "and", "dog",
                                   "ran", "to",  "house", "with", "red", "door", "in",  "sun"};
    std::vector<const char*> w;
    for (size_t i = 0; i < words; ++i) w.push_back(kWords[(i * 5 + seed) % 16]);
    return fmt::format("{}", fmt::join(w, " "));
}

std::shared_ptr<WgpuContext> gpu_enc_context() {
    static auto ctx = WgpuContext::create();
    return ctx.ok() ? *ctx : nullptr;
}

const SentenceEncoder* gpu_enc_model() {
    static const std::unique_ptr<SentenceEncoder> model = [] {
        auto ctx = gpu_enc_context();
        if (!ctx) return std::unique_ptr<SentenceEncoder>();
        return load_minilm(write_minilm_dir("vemrix_bench_minilm_gpu"), Device::Wgpu, ctx);
    }();
    return model.get();
}

// Args: device (0 CPU, 1 GPU), batch, tokens per text.
void BM_EncoderDevice(benchmark::State& state) {
    const bool gpu = state.range(0) == 1;
    const size_t batch = size_t(state.range(1)), seq = size_t(state.range(2));
    const SentenceEncoder* model = gpu ? gpu_enc_model() : &minilm_model("vemrix_bench_minilm_gpu");
    if (model == nullptr) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    if (gpu) state.SetLabel(gpu_enc_context()->adapter_name());
    std::vector<std::string> texts;
    for (size_t b = 0; b < batch; ++b) texts.push_back(gpu_enc_text(seq - 2, b));
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    (void)model->encode_batch(texts, opt);  // first use: the driver compiles its pipelines
    const uint64_t passes_before = recorded_pass_count();
    if (gpu) gpu_enc_context()->pacer().reset_parts();
    for (auto _ : state) {
        auto v = model->encode_batch(texts, opt);
        if (!v.ok() || v->size() != batch) state.SkipWithError("encode_batch failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * batch));
    if (gpu) {
        const double iters = double(state.iterations());
        state.counters["passes_per_batch"] = double(recorded_pass_count() - passes_before) / iters;
        state.counters["bytes_up"] = double(batch * seq * 4 * 2);
        state.counters["bytes_back"] = double(batch * seq * kHidden * 4);
        state.counters["weight_bytes"] =
            double(kLayers * (4 * kHidden * kHidden + 2 * kHidden * kInter) * 4);
        bench_util::add_frame_part_counters(state, gpu_enc_context()->pacer().parts(),
                                            GpuWork::Encoder, "encoder", iters);
    }
}
BENCHMARK(BM_EncoderDevice)
    ->ArgNames({"gpu", "batch", "seq"})
    ->Args({0, 8, 32})
    ->Args({1, 8, 32})
    ->Args({0, 1, 16})
    ->Args({1, 1, 16})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Args: fused (0 plain road, 1 fused road), batch, tokens per text.
void BM_GpuEncoderRoad(benchmark::State& state) {
    auto ctx = gpu_enc_context();
    if (!ctx) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    const bool fused = state.range(0) == 1;
    const size_t batch = size_t(state.range(1)), seq = size_t(state.range(2));
    auto weights = ModelWeights::open(write_minilm_dir("vemrix_bench_minilm_gpu"));
    if (!weights.ok()) {
        state.SkipWithError("cannot open the model");
        return;
    }
    auto config = load_sentence_encoder_config(*weights);
    if (!config.ok()) {
        state.SkipWithError("cannot read the configuration");
        return;
    }
    auto encoder =
        build_gpu_encoder(*weights, ctx, (*config)->metadata(),
                          match_layout_prefix((*config)->layout(), *weights), LoadConfig{}, fused);
    if (!encoder.ok()) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return;
    }
    state.SetLabel(fused ? "fused" : "plain");
    std::vector<uint32_t> id_values(batch * seq);
    for (size_t i = 0; i < id_values.size(); ++i) id_values[i] = uint32_t(1000 + (i * 37) % 20000);
    const Array<uint32_t> ids = Array<uint32_t>::from_vector({batch, seq}, id_values);
    const ArrayF32 mask = ArrayF32::full({batch, seq}, 1.0f);
    (void)run_gpu_encoder(**encoder, ctx, ids, mask, nullptr);
    const uint64_t passes_before = recorded_pass_count();
    ctx->pacer().reset_parts();
    for (auto _ : state) {
        auto h = run_gpu_encoder(**encoder, ctx, ids, mask, nullptr);
        if (!h.ok()) state.SkipWithError("encoder pass failed");
        benchmark::DoNotOptimize(h);
    }
    state.counters["passes_per_batch"] =
        double(recorded_pass_count() - passes_before) / double(state.iterations());
    bench_util::add_frame_part_counters(state, ctx->pacer().parts(), GpuWork::Encoder, "encoder",
                                        double(state.iterations()));
}
BENCHMARK(BM_GpuEncoderRoad)
    ->ArgNames({"fused", "batch", "seq"})
    ->Args({0, 8, 32})
    ->Args({1, 8, 32})
    ->Args({0, 1, 16})
    ->Args({1, 1, 16})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Args: batch of 512-token rows. The whole road as BM_EncoderDevice, one
// iteration: on a slow device the pacer cuts the batch into parts of rows
// and layers, each about its target time.
void BM_GpuEncoderLongRows(benchmark::State& state) {
    const SentenceEncoder* model = gpu_enc_model();
    if (model == nullptr) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    state.SetLabel(gpu_enc_context()->adapter_name());
    const size_t batch = size_t(state.range(0));
    std::vector<std::string> texts;
    for (size_t b = 0; b < batch; ++b) texts.push_back(gpu_enc_text(600, b));
    const EncodeOptions opt{true, PoolingStrategy::Mean};
    gpu_enc_context()->pacer().reset_parts();
    for (auto _ : state) {
        auto v = model->encode_batch(texts, opt);
        if (!v.ok() || v->size() != batch) state.SkipWithError("encode_batch failed");
        benchmark::DoNotOptimize(v);
    }
    bench_util::add_frame_part_counters(state, gpu_enc_context()->pacer().parts(), GpuWork::Encoder,
                                        "encoder", double(state.iterations()));
}
BENCHMARK(BM_GpuEncoderLongRows)
    ->ArgNames({"batch"})
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace vemrix::bench_gpu_encoder

BENCHMARK_MAIN();
