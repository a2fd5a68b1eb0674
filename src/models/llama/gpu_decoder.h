// LlamaGpuDecoder: the GPU layer stack of the Llama-style family (Llama,
// Qwen2, Mistral, Phi-3): the token table on the GPU, pre-norm layers
// (RMSNorm, rotary grouped-query attention over the GPU cache, RMSNorm,
// fused SwiGLU) and a final RMSNorm. Every weight is uploaded once; a step
// records into the caller's frame and takes its temporaries from its pool.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/config/model_metadata.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/layers/loaded_embeddings.h"
#include "engine/gpu/layers/normalization.h"
#include "engine/gpu/layers/prenorm_decoder_layer.h"
#include "engine/model_interfaces/gpu_decoder.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

inline constexpr const char* kLlamaGpuDecoderLogTarget =
    "vemrix_models::models::llama::gpu_decoder";

class LlamaGpuDecoder final : public GpuDecoder {
  public:
    // Uploads the token table (the one GPU copy of the model: the pipeline
    // and a tied LM head share it), the final norm and every layer
    // (projections and norms in `target_dtype` when given, where a GPU
    // kernel reads that type; zero biases where the layout names none). Errors: "Llama layout must
    // have a decoder section", "Llama layout must name the final norm weight", "SwiGLU requires
    // gate", "Llama GPU Decoder requires GPU RoPE", and those of the
    // weights, uploads and block constructors; nothing built survives.
    static Result<std::unique_ptr<LlamaGpuDecoder>> create(
        const std::shared_ptr<WgpuContext>& context, const ModelWeights& weights,
        ModelMetadata metadata, ModelLayout layout, std::shared_ptr<const GpuRoPE> rope,
        std::optional<DType> target_dtype);

    Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                            const DecoderInput& input, size_t position_offset) const override;
    // Layers start..end (end at most the layer count, else an error value).
    Result<GpuTensor> forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                     const GpuTensor& hidden, const GpuTensor& mask,
                                     size_t position_offset, GpuKVCache* cache, size_t start_layer,
                                     size_t end_layer) const override;
    size_t num_layers() const override { return layers_.size(); }
    size_t hidden_size() const override { return metadata_.hidden_size; }
    Status check_ids(const Array<uint32_t>& ids) const override {
        return embeddings_.check_ids(ids, nullptr);
    }
    uint64_t position_bytes() const override { return uint64_t{4} * widest_row_; }
    // Query, key, value and output projections of the head layout, the
    // gated feed-forward and the attention over `context` positions.
    double position_flops(size_t context) const override;
    const LoadedEmbeddings* embeddings_if_any() const override { return &embeddings_; }
    Result<GpuTensor> final_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                 const GpuTensor& hidden) const override;

    const ModelMetadata& metadata() const { return metadata_; }
    const LoadedEmbeddings& embeddings() const { return embeddings_; }

  private:
    LlamaGpuDecoder(GpuNormalizationKernel final_norm, ModelMetadata metadata,
                    LoadedEmbeddings embeddings, std::vector<GpuPreNormDecoderLayer> layers,
                    GpuNormalization final_norm_weights, std::shared_ptr<const GpuRoPE> rope,
                    std::shared_ptr<WgpuContext> context, size_t widest_row)
        : final_norm_(std::move(final_norm)),
          metadata_(std::move(metadata)),
          embeddings_(std::move(embeddings)),
          layers_(std::move(layers)),
          final_norm_weights_(std::move(final_norm_weights)),
          rope_(std::move(rope)),
          context_(std::move(context)),
          widest_row_(widest_row) {}

    GpuNormalizationKernel final_norm_;
    ModelMetadata metadata_;
    LoadedEmbeddings embeddings_;
    std::vector<GpuPreNormDecoderLayer> layers_;
    GpuNormalization final_norm_weights_;
    std::shared_ptr<const GpuRoPE> rope_;
    std::shared_ptr<WgpuContext> context_;
    // Values per position of the widest temporary (hidden states, the
    // query, key and value rows side by side, or the gated feed-forward's
    // inner rows).
    size_t widest_row_ = 0;
};

}  // namespace vemrix
