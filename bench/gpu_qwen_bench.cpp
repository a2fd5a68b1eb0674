// A Qwen2.5-0.5B-shaped model on the GPU decoder backend: the published
// configuration (vocabulary 151,936, hidden 896, 14 query and 2 key/value
// heads of 64, feed-forward 4864, query/key/value biases, tied BF16 token
// table) with random BF16 weights made by the benchmark. One run: a prompt
// of kPrompt tokens, then kTokens greedy tokens on the GPU and on the CPU,
// each device feeding back its own choice; `ids_equal` is 1 when every id
// agrees.
//
// The layer count is VEMRIX_QWEN_LAYERS (default 24, the published count):
// the software driver takes minutes over a whole model.
//
// Counters of the GPU run:
//   weights_MB          GPU bytes allocated by the load (the token table, which
//                       the tied head shares, once)
//   kv_MB               the cache of kPrompt + kTokens positions
//   pool_peak_MB        the most the tensor pool held during the decode steps
//   pool_first_MB,
//   pool_last_MB        what it held after the first and after the last step
//   prefill_pool_peak_MB  the most it held during the prefill
//   dispatch_per_layer  compute passes per token per layer (the head, the
//                       lookup, the final norm and the slice divided in)
//   submissions, readback_B, upload_B   per token
//   gpu_tok_per_s, cpu_tok_per_s
//   prompt_*, step_*    the submissions of the prefill (pieces of prompt
//                       positions, their layers in parts) and of the steps:
//                       how many (steps: per token), their median and longest
//                       time in ms and the largest work one held (GFLOP)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "bench_main.h"
#include "engine/base/half.h"
#include "engine/generation/decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/traffic.h"
#include "engine/weights/weight_loader.h"
#include "frame_parts.h"
#include "llama_style_build.h"
#include "models/pipeline/decoder/builder.h"
#include "models/qwen/model.h"

namespace bench_gpu_qwen {

using namespace vemrix;

namespace {

constexpr size_t kHidden = 896, kHeads = 14, kKvHeads = 2, kHeadDim = 64, kFfn = 4864,
                 kVocab = 151936, kPrompt = 8, kTokens = 64;

size_t qwen_bench_layers() {
    const char* env = std::getenv("VEMRIX_QWEN_LAYERS");
    if (env == nullptr) return 24;
    const long v = std::strtol(env, nullptr, 10);
    return v > 0 ? static_cast<size_t>(v) : 24;
}

// The checkpoint, made up by name.
class QwenBenchLoader final : public bench_util::MadeUpWeights {
  private:
    std::vector<size_t> shape_of(std::string_view n) const override {
        const auto has = [&](std::string_view s) { return n.find(s) != std::string_view::npos; };
        if (has("embed_tokens")) return {kVocab, kHidden};
        if (has("norm")) return {kHidden};
        if (has("q_proj.bias")) return {kHeads * kHeadDim};
        if (has("k_proj.bias") || has("v_proj.bias")) return {kKvHeads * kHeadDim};
        if (has("bias")) return {};
        if (has("q_proj")) return {kHeads * kHeadDim, kHidden};
        if (has("o_proj")) return {kHidden, kHeads * kHeadDim};
        if (has("k_proj") || has("v_proj")) return {kKvHeads * kHeadDim, kHidden};
        if (has("gate_proj") || has("up_proj")) return {kFfn, kHidden};
        if (has("down_proj")) return {kHidden, kFfn};
        return {};
    }
    RawTensor make(std::string_view name) const override {
        const std::vector<size_t> shape = shape_of(name);
        std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string_view>{}(name)));
        if (shape.size() == 1) {
            std::vector<float> v(shape[0], 1.0f);
            if (name.find("bias") != std::string_view::npos) {
                std::uniform_real_distribution<float> d(-0.1f, 0.1f);
                for (float& x : v) x = d(rng);
            }
            std::vector<uint8_t> b(v.size() * 4);
            std::memcpy(b.data(), v.data(), b.size());
            return RawTensor::owned(std::string(name), shape, DType::F32, std::move(b));
        }
        // Scaled so that activations stay of order one through the layers.
        const float scale = name.find("embed_tokens") != std::string_view::npos
                                ? 0.05f
                                : 1.0f / std::sqrt(static_cast<float>(shape[1]));
        std::uniform_real_distribution<float> d(-scale, scale);
        std::vector<uint8_t> b(shape[0] * shape[1] * 2);
        for (size_t i = 0; i < shape[0] * shape[1]; ++i) {
            const uint16_t h = f32_to_bf16_bits(d(rng));
            std::memcpy(b.data() + 2 * i, &h, 2);
        }
        return RawTensor::owned(std::string(name), shape, DType::BF16, std::move(b));
    }
};

std::shared_ptr<const QwenModel> qwen_bench_build(const ModelWeights& weights,
                                                  const std::shared_ptr<WgpuContext>& ctx,
                                                  size_t layers) {
    LlamaConfigFields f = qwen_style_json_defaults();
    f.hidden_size = kHidden;
    f.num_hidden_layers = layers;
    f.num_attention_heads = kHeads;
    f.num_key_value_heads = kKvHeads;
    f.intermediate_size = kFfn;
    f.vocab_size = kVocab;
    f.max_position_embeddings = 32768;
    f.tie_word_embeddings = true;
    f.bos_token_id = 0;
    f.eos_token_id = {0};
    return bench_util::build_llama_style_model<QwenModel>(
        weights, std::make_shared<const QwenConfig>(f), ctx, bench_util::kOneWordTokenizer);
}

uint32_t qwen_bench_argmax(const std::vector<float>& v) {
    return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

struct QwenBenchRun {
    std::vector<uint32_t> ids;
    double tok_per_s = 0;
    std::string error;
};

// Prefill, then kTokens greedy steps; `each` runs after every step.
QwenBenchRun qwen_bench_generate(const DecoderLanguageModel& model,
                                 const AnyDecoderBackend& backend,
                                 const std::function<void(size_t)>& each = nullptr) {
    QwenBenchRun run;
    auto cache = model.new_cache(1, kPrompt + kTokens).value();
    auto input = backend.new_token_input().value();
    std::vector<uint32_t> prompt(kPrompt);
    for (size_t i = 0; i < kPrompt; ++i)
        prompt[i] = static_cast<uint32_t>((i * 7919 + 11) % kVocab);
    auto logits =
        backend.prefill(model, Array<uint32_t>::from_vector({1, kPrompt}, prompt), *cache);
    if (!logits.ok()) {
        run.error = logits.error().to_string();
        return run;
    }
    if (each) each(0);
    const auto start = std::chrono::steady_clock::now();
    for (size_t step = 1; step <= kTokens; ++step) {
        run.ids.push_back(qwen_bench_argmax(*logits));
        if (step == kTokens) break;
        if (!backend.set_token(*input, run.ids.back()).ok()) std::abort();
        logits = backend.decode_one(model, *input, cache->seq_length() + 1, *cache);
        if (!logits.ok()) {
            run.error = logits.error().to_string();
            return run;
        }
        if (each) each(step);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.tok_per_s = static_cast<double>(kTokens - 1) / s;
    return run;
}

void BM_GpuQwenGreedy(benchmark::State& state) {
    const size_t layers = qwen_bench_layers();
    auto made = WgpuContext::create();
    if (!made.ok()) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    auto ctx = *made;
    static const ModelWeights weights =
        ModelWeights::from_loader(std::make_unique<QwenBenchLoader>(), "{}");
    auto gpu = qwen_bench_build(weights, ctx, layers);
    const double weights_mb = static_cast<double>(ctx->allocated_bytes()) / 1048576.0;
    auto cpu = qwen_bench_build(weights, nullptr, layers);
    TimedReadbackOptions patient;
    patient.timeout = std::chrono::minutes(10);
    const AnyDecoderBackend gpu_backend(WgpuDecoderBackend::create(ctx, patient).value());
    const auto pool = [&] { return ctx->inference_pool()->try_lock(); };
    for (auto _ : state) {
        ctx->pacer().reset_parts();
        double prefill_peak = 0, first = 0, last = 0;
        const GpuTraffic before = gpu_traffic();
        GpuTraffic after_prefill;
        QwenBenchRun g = qwen_bench_generate(*gpu, gpu_backend, [&](size_t step) {
            auto guard = pool();
            if (!guard) return;
            GpuTensorPool& p = guard->pool();
            if (step == 0) {
                prefill_peak = static_cast<double>(p.peak_pooled_bytes());
                p.reset_peak();
                after_prefill = gpu_traffic();
            }
            if (step == 1) first = static_cast<double>(p.pooled_bytes());
            last = static_cast<double>(p.pooled_bytes());
        });
        const GpuTraffic decode = gpu_traffic() - after_prefill;
        (void)before;
        if (!g.error.empty()) {
            state.SkipWithError(g.error.c_str());
            return;
        }
        QwenBenchRun c = qwen_bench_generate(*cpu, AnyDecoderBackend());
        size_t agree = 0;
        while (agree < g.ids.size() && agree < c.ids.size() && g.ids[agree] == c.ids[agree])
            ++agree;
        const double steps = static_cast<double>(kTokens - 1);
        auto guard = pool();
        const double peak = guard ? static_cast<double>(guard->pool().peak_pooled_bytes()) : 0;
        state.counters["ids_equal"] = agree == kTokens ? 1.0 : 0.0;
        state.counters["ids_agreeing"] = static_cast<double>(agree);
        state.counters["weights_MB"] = weights_mb;
        state.counters["kv_MB"] =
            2.0 * static_cast<double>(layers * (kPrompt + kTokens) * kKvHeads * kHeadDim * 4) /
            1048576.0;
        state.counters["pool_peak_MB"] = peak / 1048576.0;
        state.counters["pool_first_MB"] = first / 1048576.0;
        state.counters["pool_last_MB"] = last / 1048576.0;
        state.counters["prefill_pool_peak_MB"] = prefill_peak / 1048576.0;
        state.counters["dispatch_per_layer"] =
            static_cast<double>(decode.dispatches) / steps / static_cast<double>(layers);
        state.counters["dispatches"] = static_cast<double>(decode.dispatches) / steps;
        state.counters["submissions"] = static_cast<double>(decode.submissions) / steps;
        state.counters["readback_B"] = static_cast<double>(decode.bytes_read_back) / steps;
        state.counters["upload_B"] = static_cast<double>(decode.bytes_uploaded) / steps;
        const auto parts = ctx->pacer().parts();
        bench_util::add_frame_part_counters(state, parts, GpuWork::Prompt, "prompt");
        bench_util::add_frame_part_counters(state, parts, GpuWork::Step, "step", steps);
        state.counters["gpu_tok_per_s"] = g.tok_per_s;
        state.counters["cpu_tok_per_s"] = c.tok_per_s;
    }
    state.SetLabel(fmt::format("{} of 24 layers, {}", layers, ctx->adapter_name()));
}

}  // namespace

BENCHMARK(BM_GpuQwenGreedy)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();

}  // namespace bench_gpu_qwen
