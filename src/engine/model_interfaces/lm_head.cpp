/*
 * Loads the output projection of a decoder and applies it, turning hidden states [batch, seq,
 * hidden] into logits [batch, seq, vocab]. A head is built from its own named weight or from tied
 * weights handed in, and may hold a CPU half, a GPU half, both or neither. The GPU half needs its
 * weight tensor and its GpuLinear together, and both builders keep to that. forward_cpu computes
 * at once, while forward_gpu records into the caller's encoder.
 */
#include "engine/model_interfaces/lm_head.h"

#include <chrono>

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"

namespace vemrix {

namespace {

constexpr const char* kLmHeadLogTarget = "vemrix_transformers::loaders::lm_head";

using Clock = std::chrono::steady_clock;

std::string format_duration(Clock::duration d) {
    return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

Result<LoadedLMHead> LoadedLMHead::create(const std::shared_ptr<WgpuContext>& context,
                                          const ModelWeights& weights, const LMHeadConfig& config,
                                          bool load_cpu, bool load_gpu,
                                          std::optional<DType> dtype) {
    LoadedLMHead head;
    head.vocab_size = config.vocab_size;
    head.hidden_size = config.hidden_size;
    if (load_cpu) {
        VEMRIX_INFO(kLmHeadLogTarget, "loading LM head to CPU");
        std::optional<DType> target = dtype;
        if (!target) {
            // No F16 product exists: an F16 head is widened once here instead
            // of failing at the first token.
            auto raw = weights.loader().get_raw(config.name);
            // A failed lookup is not reported here: the target stays unset and the load below
            // still runs.
            if (raw.ok() && raw->dtype == DType::F16) target = DType::F32;
        }
        LinearLoadRequest req(config.name, weights, target);
        req.bias_name = std::string();  // no bias
        req.f32_strategy = F32MatmulStrategy::Native;
        VEMRIX_TRY(LinearLayer layer, linear_from_weights(std::move(req)));
        head.cpu_weights = std::move(layer);
    }
    if (load_gpu) {
        // Asking for the GPU half without a context fails the whole call, even when the CPU half
        // has already loaded.
        if (!context) return Error("GPU context required for GPU LM head");
        VEMRIX_INFO(kLmHeadLogTarget, "loading LM head to GPU");
        VEMRIX_TRY(GpuTensor w,
                   GpuTensor::from_weights(context, weights, config.name, dtype, "lm_head"));
        VEMRIX_TRY(GpuLinear linear, GpuLinear::create(context));
        head.gpu_weights = std::move(w);
        head.gpu_linear = std::move(linear);
    }
    head.context = context;
    return head;
}

Result<LoadedLMHead> LoadedLMHead::from_tied_weights(const std::shared_ptr<WgpuContext>& context,
                                                     std::optional<LinearLayer> cpu,
                                                     std::optional<GpuTensor> gpu,
                                                     const LMHeadConfig& config,
                                                     std::optional<DType> dtype) {
    LoadedLMHead head;
    head.vocab_size = config.vocab_size;
    head.hidden_size = config.hidden_size;
    if (context && gpu) {
        VEMRIX_TRY(GpuLinear linear, GpuLinear::create(context));
        head.gpu_linear = std::move(linear);
    }
    // The dtype applies to the CPU weights only; the GPU tensor stays in the type it came in.
    if (cpu && dtype) {
        VEMRIX_INFO(kLmHeadLogTarget, "creating quantized ({}) copy of tied LM head weights",
                    *dtype);
        VEMRIX_TRY(LinearLayer q, cpu->quantize(*dtype));
        cpu = std::move(q);
    }
    head.cpu_weights = std::move(cpu);
    // Keeps the pair whole: without a GpuLinear the tensor is dropped, and forward_gpu then
    // reports the head as not loaded.
    if (head.gpu_linear) head.gpu_weights = std::move(gpu);
    head.context = context;
    return head;
}

Result<ArrayF32> LoadedLMHead::forward_cpu(const ArrayF32& hidden) const {
    const auto start = Clock::now();
    if (!cpu_weights) return Error("CPU LM head not loaded");
    if (hidden.ndim() != 3) return shape_error_incompatible_shape();
    const size_t b = hidden.dim(0), s = hidden.dim(1), h = hidden.dim(2);
    // Batch and sequence are folded into rows for the matrix product: [2, 5, 768] becomes [10,
    // 768], and the logits [10, vocab] are unfolded to [2, 5, vocab] afterwards.
    VEMRIX_TRY(ArrayF32 x, hidden.reshape(Shape{b * s, h}));
    if (cpu_weights->in_features() != h)
        return make_error("hidden states have width {}, the LM head takes {}", h,
                          cpu_weights->in_features());
    const auto mm_start = Clock::now();
    VEMRIX_TRY(ArrayF32 logits,
               catch_invariants([&]() -> Result<ArrayF32> { return cpu_weights->matmul(x); }));
    const auto mm = Clock::now() - mm_start;
    auto out = logits.reshape(Shape{b, s, vocab_size});
    const auto total = Clock::now() - start;
    // Calls under 2 ms stay silent, and the level test avoids formatting text that would not be
    // logged. A total of 5 ms with 4.2 ms in the product logs an overhead of 0.8 ms.
    if (total >= std::chrono::milliseconds(2) && log::enabled(log::Level::Info, kLmHeadLogTarget)) {
        const auto overhead = total > mm ? total - mm : Clock::duration::zero();
        VEMRIX_INFO(kLmHeadLogTarget, "[LM head] total: {}, matmul: {}, overhead: {}",
                    format_duration(total), format_duration(mm), format_duration(overhead));
    }
    // The reshape fails when the product does not hold b * s * vocab_size values, as when the
    // configured vocab_size differs from the weight's output count.
    if (!out.ok()) return Error("shape error: " + out.error().to_string());
    return std::move(out).value();
}

Result<GpuTensor> LoadedLMHead::forward_gpu(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                            const GpuTensor& hidden) const {
    if (!gpu_weights || !gpu_linear) return Error("GPU LM head not loaded");
    // A wrong rank stops here instead of returning an error as forward_cpu does; the next line
    // reads the first two dimensions.
    if (hidden.rank() != 3) invariant_stop("tensor is not rank 3");
    GpuTensor out = pool.get({hidden.shape()[0], hidden.shape()[1], vocab_size});
    VEMRIX_TRY_STATUS(gpu_linear->encode(encoder, hidden, *gpu_weights, out));
    return out;
}

}  // namespace vemrix
