// Gpt2GpuDecoder: the GPU layer stack of GPT-2: token and learned position
// tables on the GPU, pre-norm blocks (LayerNorm, multi-head attention with
// biases over the GPU cache, LayerNorm, fc1/activation/fc2) and the final
// LayerNorm. Layer weights go up as F32 in the [out, in] orientation the GPU
// blocks read (the checkpoints store [in, out]); the fused query/key/value
// projection is cut into its three parts first.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/config/model_metadata.h"
#include "engine/gpu/layers/loaded_embeddings.h"
#include "engine/gpu/layers/normalization.h"
#include "engine/gpu/layers/prenorm_decoder_layer.h"
#include "engine/model_interfaces/gpu_decoder.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"
#include "models/gpt2/config.h"

namespace vemrix {

inline constexpr const char* kGpt2GpuDecoderLogTarget = "vemrix_models::models::gpt2::gpu_decoder";

class Gpt2GpuDecoder final : public GpuDecoder {
  public:
    // `table_dtype` is the element type asked for the embedding tables (none
    // keeps the stored one). Errors: those of the weights (naming the
    // tensor), the uploads and the blocks, and "'{}' has shape [{}, {}], the
    // fused query/key/value projection needs [{}, {}]" (and the same for its
    // bias) before any column is cut; nothing built survives.
    static Result<std::unique_ptr<Gpt2GpuDecoder>> create(
        const std::shared_ptr<WgpuContext>& context, const ModelWeights& weights,
        std::shared_ptr<const Gpt2Config> config, std::optional<DType> table_dtype);

    // One block, index `layer`.
    static Result<GpuPreNormDecoderLayer> build_layer(const std::shared_ptr<WgpuContext>& context,
                                                      const ModelWeights& weights,
                                                      const ModelMetadata& metadata,
                                                      const ModelLayout& layout, uint64_t layer);

    // Word rows plus the position rows position_offset .. + seq - 1.
    Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                            const DecoderInput& input, size_t position_offset) const override;
    // Layers start..end; layers past the stack are skipped. With a cache the
    // mask spans its capacity ([1, capacity], 1.0 on the positions in use);
    // without one it spans the new tokens.
    Result<GpuTensor> forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                     const GpuTensor& hidden, const GpuTensor& mask,
                                     size_t position_offset, GpuKVCache* cache, size_t start_layer,
                                     size_t end_layer) const override;
    size_t num_layers() const override { return layers_.size(); }
    size_t hidden_size() const override { return metadata_.hidden_size; }
    Status check_ids(const Array<uint32_t>& ids) const override {
        return embeddings_.check_ids(ids, nullptr);
    }
    // The feed-forward's inner rows are the widest.
    uint64_t position_bytes() const override {
        return uint64_t{4} * std::max<uint64_t>(metadata_.hidden_size, inner_size_);
    }
    const LoadedEmbeddings* embeddings_if_any() const override { return &embeddings_; }
    Result<GpuTensor> final_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                 const GpuTensor& hidden) const override;

    const ModelMetadata& metadata() const { return metadata_; }

  private:
    Gpt2GpuDecoder(std::vector<GpuPreNormDecoderLayer> layers, GpuNormalizationKernel final_norm,
                   GpuNormalization final_norm_weights, std::shared_ptr<WgpuContext> context,
                   std::shared_ptr<const Gpt2Config> config, ModelMetadata metadata,
                   LoadedEmbeddings embeddings)
        : layers_(std::move(layers)),
          final_norm_(std::move(final_norm)),
          final_norm_weights_(std::move(final_norm_weights)),
          context_(std::move(context)),
          config_(std::move(config)),
          metadata_(std::move(metadata)),
          embeddings_(std::move(embeddings)) {}

    std::vector<GpuPreNormDecoderLayer> layers_;
    GpuNormalizationKernel final_norm_;
    GpuNormalization final_norm_weights_;
    std::shared_ptr<WgpuContext> context_;
    std::shared_ptr<const Gpt2Config> config_;
    ModelMetadata metadata_;
    LoadedEmbeddings embeddings_;
    size_t inner_size_ = 0;
};

}  // namespace vemrix
