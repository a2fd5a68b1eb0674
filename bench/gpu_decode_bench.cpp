// One decoded token of a Llama-3.2-1B-shaped model (hidden 2048, 32 query
// and 8 key/value heads, feed-forward 8192, tied BF16 head) on
// the GPU decoder backend and on the CPU backend in the same run, at context
// 16 after a 16-token prefill (a longer prefill takes more than the 30 s
// readback limit on the software driver). Layer matrices are Q4_K (random blocks with
// sane scales, identical on both devices), norms ones, the word table and
// the head it shares BF16.
//
// Only kLayers of the 16 layers are built: on a machine whose GPU is a
// software driver a whole model takes minutes to build and step. Per-layer
// figures scale with the layer count. The vocabulary is 32000, not 128256:
// a 128256-row BF16 table (525 MB) is more than one storage binding may
// hold on the software driver (128 MiB), so the head is Llama-2-sized.
//
// Counters of the GPU run, per token:
//   dispatches      compute passes recorded (the least the design needs is a
//                   few per layer plus embedding, final norm, slice, head)
//   submissions     frames submitted (least: 1)
//   upload_B        bytes written to the device: every pass's uniform record,
//                   the step's mask, the token id (least: the token id)
//   readback_B      bytes mapped back (least: one logits row, 4 × vocabulary)
// and tok_per_s on both devices; `gpu_vs_cpu` is the GPU rate over the CPU
// rate measured in the same process.
#include "bench_main.h"
#include "llama_style_build.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "engine/base/half.h"
#include "engine/tensor/quant_blocks.h"
#include "engine/generation/decoder_backend.h"
#include "engine/generation/wgpu_decoder_backend.h"
#include "engine/gpu/device/traffic.h"
#include "models/pipeline/decoder/builder.h"
#include "engine/weights/weight_loader.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/gpu_decoder.h"
#include "models/llama/model.h"

namespace bench_gpu_decode {

using namespace vemrix;

namespace {

constexpr size_t kLayers = 2, kHidden = 2048, kHeads = 32, kKvHeads = 8, kHeadDim = 64, kFfn = 8192,
                 kVocab = 32000, kPrompt = 16;

// The checkpoint, made up by name.
class GpuBenchLoader final : public bench_util::MadeUpWeights {
  private:
    std::vector<size_t> shape_of(std::string_view n) const override {
        const auto has = [&](std::string_view s) { return n.find(s) != std::string_view::npos; };
        if (has("bias")) return {};
        if (has("embed_tokens")) return {kVocab, kHidden};
        if (has("norm")) return {kHidden};
        if (has("q_proj") || has("o_proj")) return {kHidden, kHidden};
        if (has("k_proj") || has("v_proj")) return {kKvHeads * kHeadDim, kHidden};
        if (has("gate_proj") || has("up_proj")) return {kFfn, kHidden};
        if (has("down_proj")) return {kHidden, kFfn};
        return {};
    }
    RawTensor make(std::string_view name) const override {
        const std::vector<size_t> shape = shape_of(name);
        std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string_view>{}(name)));
        if (shape.size() == 1) {
            std::vector<float> ones(shape[0], 1.0f);
            std::vector<uint8_t> b(ones.size() * 4);
            std::memcpy(b.data(), ones.data(), b.size());
            return RawTensor::owned(std::string(name), shape, DType::F32, std::move(b));
        }
        if (name.find("embed_tokens") != std::string_view::npos) {
            std::vector<uint8_t> b(shape[0] * shape[1] * 2);
            std::uniform_real_distribution<float> d(-0.05f, 0.05f);
            for (size_t i = 0; i < shape[0] * shape[1]; ++i) {
                const uint16_t h = f32_to_bf16_bits(d(rng));
                std::memcpy(b.data() + 2 * i, &h, 2);
            }
            return RawTensor::owned(std::string(name), shape, DType::BF16, std::move(b));
        }
        std::vector<BlockQ4_K> blocks(shape[0] * shape[1] / QK_K);
        auto* bytes = reinterpret_cast<uint8_t*>(blocks.data());
        for (size_t i = 0; i + 4 <= blocks.size() * sizeof(BlockQ4_K); i += 4) {
            const uint32_t r = rng();
            std::memcpy(bytes + i, &r, 4);
        }
        for (auto& b : blocks) {
            b.d = f16_from_f32(0.002f);
            b.dmin = f16_from_f32(0.001f);
        }
        std::vector<uint8_t> out(bytes, bytes + blocks.size() * sizeof(BlockQ4_K));
        return RawTensor::owned(std::string(name), shape, DType::Q4_K, std::move(out));
    }
};

struct GpuBenchModels {
    std::shared_ptr<WgpuContext> ctx;
    std::shared_ptr<const LlamaModel> gpu, cpu;
    double cpu_tok_per_s = 0.0;
};

std::shared_ptr<const LlamaModel> gpu_bench_build(const ModelWeights& weights,
                                                  const std::shared_ptr<WgpuContext>& ctx) {
    LlamaConfigFields f;
    f.hidden_size = kHidden;
    f.num_hidden_layers = kLayers;
    f.num_attention_heads = kHeads;
    f.num_key_value_heads = kKvHeads;
    f.intermediate_size = kFfn;
    f.vocab_size = kVocab;
    f.max_position_embeddings = 4096;
    f.tie_word_embeddings = true;
    f.bos_token_id = 0;
    f.eos_token_id = {0};
    return bench_util::build_llama_style_model<LlamaModel>(weights, std::make_shared<const LlamaConfig>(f), ctx,
                                                       bench_util::kOneWordTokenizer);
}

Array<uint32_t> gpu_bench_ids(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint32_t> v(n);
    for (auto& x : v) x = rng() % kVocab;
    return Array<uint32_t>::from_vector(Shape{1, n}, v);
}

GpuBenchModels* gpu_bench_models() {
    static GpuBenchModels* m = [] {
        auto* out = new GpuBenchModels;
        auto ctx = WgpuContext::create();
        if (!ctx.ok()) return out;
        out->ctx = *ctx;
        static const ModelWeights weights =
            ModelWeights::from_loader(std::make_unique<GpuBenchLoader>(), "{}");
        out->gpu = gpu_bench_build(weights, out->ctx);
        out->cpu = gpu_bench_build(weights, nullptr);
        return out;
    }();
    return m;
}

// Prefill of kPrompt tokens, then one-token steps; the cache is rewound to
// the prompt every 32 steps so the context stays near kPrompt.
void gpu_bench_decode(benchmark::State& state, const DecoderLanguageModel& model,
                      const AnyDecoderBackend& backend, GpuTraffic* traffic) {
    auto cache = model.new_cache(1, kPrompt + 40).value();
    auto input = backend.new_token_input().value();
    const Array<uint32_t> prompt = gpu_bench_ids(kPrompt);
    if (auto r = backend.prefill(model, prompt, *cache); !r.ok()) {
        state.SkipWithError(("prefill failed: " + r.error().to_string()).c_str());
        return;
    }
    size_t steps = 0;
    GpuTraffic total;
    for (auto _ : state) {
        if (cache->seq_length() >= kPrompt + 32) {
            state.PauseTiming();
            (void)cache->set_seq_length(kPrompt);
            state.ResumeTiming();
        }
        if (!backend.set_token(*input, static_cast<uint32_t>(steps % kVocab)).ok()) std::abort();
        const GpuTraffic before = gpu_traffic();
        auto logits = backend.decode_one(model, *input, cache->seq_length() + 1, *cache);
        if (!logits.ok()) {
            state.SkipWithError(logits.error().to_string().c_str());
            break;
        }
        const GpuTraffic d = gpu_traffic() - before;
        total.dispatches += d.dispatches;
        total.submissions += d.submissions;
        total.bytes_uploaded += d.bytes_uploaded;
        total.bytes_read_back += d.bytes_read_back;
        benchmark::DoNotOptimize(logits->data());
        ++steps;
    }
    state.counters["tok_per_s"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    if (traffic && steps > 0) {
        const double n = static_cast<double>(steps);
        state.counters["dispatches"] = static_cast<double>(total.dispatches) / n;
        state.counters["dispatch_per_layer"] =
            (static_cast<double>(total.dispatches) / n) / static_cast<double>(kLayers);
        state.counters["submissions"] = static_cast<double>(total.submissions) / n;
        state.counters["upload_B"] = static_cast<double>(total.bytes_uploaded) / n;
        state.counters["readback_B"] = static_cast<double>(total.bytes_read_back) / n;
        state.counters["readback_least_B"] = 4.0 * kVocab;
        *traffic = total;
    }
}

void BM_CpuDecodeStep(benchmark::State& state) {
    GpuBenchModels* m = gpu_bench_models();
    const auto start = std::chrono::steady_clock::now();
    gpu_bench_decode(state, *m->cpu, AnyDecoderBackend(), nullptr);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m->cpu_tok_per_s = static_cast<double>(state.iterations()) / s;
    state.SetLabel(fmt::format("{} of 16 layers", kLayers));
}

void BM_GpuDecodeStep(benchmark::State& state) {
    GpuBenchModels* m = gpu_bench_models();
    if (!m->ctx) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    TimedReadbackOptions patient;
    patient.timeout = std::chrono::minutes(10);
    auto backend = AnyDecoderBackend(WgpuDecoderBackend::create(m->ctx, patient).value());
    GpuTraffic t;
    const auto start = std::chrono::steady_clock::now();
    gpu_bench_decode(state, *m->gpu, backend, &t);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (m->cpu_tok_per_s > 0)
        state.counters["gpu_vs_cpu"] =
            (static_cast<double>(state.iterations()) / s) / m->cpu_tok_per_s;
    state.SetLabel(fmt::format("{} of 16 layers, {}", kLayers, m->ctx->adapter_name()));
}

// The tensor pool over a growing context: the pooled bytes after 40, 80, 120
// and 160 positions (prefill of kPrompt, then one-token steps), and the
// peak. Attention temporaries that grew with the context used to leave a new
// set of buffers behind at every step.
void BM_GpuPoolOverContext(benchmark::State& state) {
    GpuBenchModels* m = gpu_bench_models();
    if (!m->ctx) {
        state.SkipWithError("GPU unavailable");
        return;
    }
    TimedReadbackOptions patient;
    patient.timeout = std::chrono::minutes(10);
    auto backend = WgpuDecoderBackend::create(m->ctx, patient).value();
    for (auto _ : state) {
        auto cache = m->gpu->new_cache(1, 161).value();
        auto input = backend->new_token_input().value();
        if (!backend->prefill(*m->gpu, gpu_bench_ids(kPrompt), *cache).ok()) std::abort();
        {
            auto g = m->ctx->inference_pool()->try_lock();
            if (g) g->pool().reset_peak();
        }
        for (uint32_t step = 0; cache->seq_length() < 160; ++step) {
            if (!backend->set_token(*input, step % kVocab).ok()) std::abort();
            if (!backend->decode_one(*input, *m->gpu, *cache).ok()) std::abort();
            const size_t ctx_len = cache->seq_length();
            if (ctx_len % 40 == 0) {
                auto g = m->ctx->inference_pool()->try_lock();
                if (g)
                    state.counters[fmt::format("pool_MB_at_{}", ctx_len)] =
                        static_cast<double>(g->pool().pooled_bytes()) / 1048576.0;
            }
        }
        auto g = m->ctx->inference_pool()->try_lock();
        if (g)
            state.counters["pool_peak_MB"] =
                static_cast<double>(g->pool().peak_pooled_bytes()) / 1048576.0;
    }
    state.SetLabel(fmt::format("{} of 16 layers", kLayers));
}

}  // namespace

BENCHMARK(BM_GpuPoolOverContext)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CpuDecodeStep)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GpuDecodeStep)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();

}  // namespace bench_gpu_decode
