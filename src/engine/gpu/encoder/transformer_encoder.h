// The GPU transformer encoder: the layer stack of a BERT-style model on the
// GPU with its own embedding tables and embedding normalisation, all
// uploaded once when the model is loaded. The GPU twin of
// CpuTransformerEncoder: the same layouts, position schemes (learned,
// rotary, relative bias) and feed-forward kinds (standard, SwiGLU).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/config/load_config.h"
#include "engine/config/model_metadata.h"
#include "engine/positions/t5_relative_bias.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/gpu/encoder/gpu_encoder.h"
#include "engine/gpu/encoder/gpu_encoder_layer.h"
#include "engine/gpu/layers/loaded_embeddings.h"
#include "engine/gpu/layers/normalization.h"
#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class GpuTransformerEncoder final : public GpuEncoder {
  public:
    Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                            const ModelInput& input, const ModelInput* token_types) const override;
    Result<GpuTensor> embed_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                 const ModelInput& input,
                                 const ModelInput* token_types) const override;
    Result<GpuTensor> forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                     const GpuTensor& hidden, const GpuTensor& mask, size_t start,
                                     size_t end) const override;
    Result<GpuEncoderHalfway> attend(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                     const GpuTensor& hidden, const GpuTensor& mask,
                                     size_t layer) const override;
    // The rows are copied out of the halfway states into temporaries of
    // their own, run through the half and copied into `out`.
    Status feed_forward_rows(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                             const GpuEncoderHalfway& half, size_t layer, size_t row0, size_t row1,
                             const GpuTensor& out) const override;
    size_t num_layers() const override { return layers_.size(); }
    size_t hidden_size() const override { return metadata_.hidden_size; }
    // Token types as the CPU road checks them (ids past the table give zero
    // rows on both roads).
    Status check_input(const Array<uint32_t>& ids,
                       const Array<uint32_t>* token_type_ids) const override {
        (void)ids;
        if (token_type_ids == nullptr) return ok_status();
        return embeddings_.check_token_types(*token_type_ids);
    }
    // The widest temporary a batch row binds whole: the hidden states, the
    // projections and the split heads (the feed-forward's wider inner rows
    // run in runs of rows that fit a binding).
    uint64_t row_bytes(size_t seq) const override {
        return uint64_t{4} * seq * metadata_.hidden_size;
    }
    // The projections and the attention; the feed-forward (two or, gated,
    // three matrices of the intermediate width).
    double attention_flops(size_t seq) const override;
    double feed_forward_flops(size_t seq) const override;

    const ModelMetadata& metadata() const { return metadata_; }
    const std::vector<GpuEncoderLayer>& layers() const { return layers_; }
    const LoadedEmbeddings& embeddings() const { return embeddings_; }
    const std::shared_ptr<WgpuContext>& context() const { return context_; }
    bool has_rotary() const { return rope_ != nullptr; }
    // Whether the layers record the fused road.
    bool uses_fused_kernels() const {
        return !layers_.empty() && layers_.front().uses_fused_kernels();
    }
    bool has_relative_bias() const { return relative_bias_.has_value(); }

    GpuTransformerEncoder(GpuNormalizationKernel embedding_norm_kernel, ModelMetadata metadata,
                          LoadedEmbeddings embeddings, std::vector<GpuEncoderLayer> layers,
                          GpuNormalization embedding_norm, std::shared_ptr<WgpuContext> context,
                          std::shared_ptr<const GpuRoPE> rope,
                          std::optional<GpuTensor> rotary_table,
                          std::optional<T5RelativePositionBias> relative_bias, float score_scale)
        : embedding_norm_kernel_(std::move(embedding_norm_kernel)),
          metadata_(std::move(metadata)),
          embeddings_(std::move(embeddings)),
          layers_(std::move(layers)),
          embedding_norm_(std::move(embedding_norm)),
          context_(std::move(context)),
          rope_(std::move(rope)),
          rotary_table_(std::move(rotary_table)),
          relative_bias_(std::move(relative_bias)),
          score_scale_(score_scale) {}

  private:
    // The [heads, 2·seq − 1] bias of every key-query distance of a call.
    Result<GpuTensor> upload_distance_bias(const T5RelativePositionBias& rel, size_t seq) const;
    // Checks hidden [batch, seq, hidden] and mask [batch, seq] against each
    // other; the positions of a call over them (the relative bias, when the
    // encoder has one, uploaded into `bias`).
    Result<GpuEncoderPositions> call_positions(const GpuTensor& hidden, const GpuTensor& mask,
                                               GpuTensor& bias) const;

    GpuNormalizationKernel embedding_norm_kernel_;
    ModelMetadata metadata_;
    LoadedEmbeddings embeddings_;
    std::vector<GpuEncoderLayer> layers_;
    GpuNormalization embedding_norm_;
    std::shared_ptr<WgpuContext> context_;
    std::shared_ptr<const GpuRoPE> rope_;
    // The rotary tables as one [positions, head_dim] table (cosines, then
    // sines) for the fused head split.
    std::optional<GpuTensor> rotary_table_;
    // The learned table on the CPU; the [heads, 2·seq − 1] bias of a call
    // (one value per key-query distance) is computed from it and uploaded
    // once per forward.
    std::optional<T5RelativePositionBias> relative_bias_;
    float score_scale_ = 1.0f;
};

// Builds the encoder from the layout's weight names ("{}" = layer index) on
// `context`, with the embedding tables on the GPU (and on the CPU as well
// when `offload_embeddings` is set). Separate query, key, value and output
// weights keep the type `weight_dtype` asks for (the GPU upload rules); a
// fused query-key-value tensor, the feed-forward weights and all biases go
// up as f32. Errors: "ModelLayout is missing the required 'encoder' layout",
// "missing emb_norm", a LayerNorm layout without bias names, a standard
// feed-forward without biases ("Standard FFN requires bias"), a gated one
// with biases, weights whose shapes disagree with the configuration, head
// counts that do not tile the hidden size, and the errors of the weight
// reads, uploads and kernel compilations. With `fused_kernels` (the
// default) the layers record the fused road where their weights allow it;
// without, the plain one built from the shared attention and norm kernels.
Result<std::unique_ptr<GpuTransformerEncoder>> build_gpu_encoder(
    const ModelWeights& weights, std::shared_ptr<WgpuContext> context, ModelMetadata metadata,
    ModelLayout layout, const LoadConfig& options, bool fused_kernels = true);

}  // namespace vemrix
