// LoadedLMHead: the last projection of a Llama-style decoder, hidden states
// [.., hidden] to one logit per vocabulary entry, on the CPU (a LinearLayer),
// on the GPU (a weight tensor with its linear kernels), or both.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/kernels/linear.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

struct LMHeadConfig {
    std::string name;  // the head's weight name (the embedding name when tied)
    size_t vocab_size = 0;
    size_t hidden_size = 0;
};

class LoadedLMHead {
  public:
    // [vocab, hidden], one row per output; storage may be shared with the
    // token-embedding table.
    std::optional<LinearLayer> cpu_weights;
    std::optional<GpuTensor> gpu_weights;
    std::optional<GpuLinear> gpu_linear;  // present whenever gpu_weights is
    size_t vocab_size = 0;
    size_t hidden_size = 0;
    std::shared_ptr<WgpuContext> context;

    // Loads the named weight to the CPU and/or the GPU, converted to `dtype`
    // when given. A CPU weight stored as F16 with no target type is widened
    // to F32 here (there is no F16 product). "GPU context required for GPU
    // LM head" when the GPU part is asked for without a context; loader
    // errors pass through unchanged.
    static Result<LoadedLMHead> create(const std::shared_ptr<WgpuContext>& context,
                                       const ModelWeights& weights, const LMHeadConfig& config,
                                       bool load_cpu, bool load_gpu, std::optional<DType> dtype);

    // A tied head over the embedding tables: `cpu` shares the word table's
    // storage (no copy) unless `dtype` asks for a quantized copy
    // ("creating quantized ({}) copy of tied LM head weights"; only F32 or
    // BF16 to Q8_0, else "Unsupported quantization from {} to {}").
    static Result<LoadedLMHead> from_tied_weights(const std::shared_ptr<WgpuContext>& context,
                                                  std::optional<LinearLayer> cpu,
                                                  std::optional<GpuTensor> gpu,
                                                  const LMHeadConfig& config,
                                                  std::optional<DType> dtype);

    // hidden [batch, seq, hidden] (row-major contiguous, else the array's
    // layout error) -> logits [batch, seq, vocab]. "CPU LM head not loaded"
    // without a CPU layer; "shape error: ..." when the weight's rows are not
    // vocab_size; "hidden states have width {}, the LM head takes {}" for a
    // hidden width the weight does not take.
    Result<ArrayF32> forward_cpu(const ArrayF32& hidden) const;

    // Records logits [batch, seq, vocab] = hidden · Wᵀ into the encoder, the
    // output taken from the pool. "GPU LM head not loaded" without GPU
    // weights; a hidden tensor that is not rank 3 stops.
    Result<GpuTensor> forward_gpu(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                  const GpuTensor& hidden) const;
};

}  // namespace vemrix
