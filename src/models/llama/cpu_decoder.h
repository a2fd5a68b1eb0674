// LlamaCpuDecoder: the CPU layer stack of the Llama-style family (Llama,
// Qwen2, Mistral, Phi-3): pre-norm rotary decoder layers with grouped
// key/value heads and SwiGLU, then a final RMSNorm. Everything that differs
// between the families (biases, fused tensors) comes from the layout.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/cpu/decoder/rope_decoder_layer.h"
#include "engine/cpu/normalization/rms_norm.h"
#include "engine/positions/rope.h"
#include "engine/model_interfaces/cpu_decoder.h"
#include "engine/weights/layout.h"
#include "engine/config/model_metadata.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

class LlamaCpuDecoder final : public CpuDecoder {
  public:
    // Loads every layer from the layout's templates (projections in
    // `target_dtype` when given, F32 ones with the native kernels).
    // "llama layout must have a decoder section"; "llama layout must name
    // the final norm weight"; the loaders' errors unchanged (the first
    // failing layer ends the build).
    static Result<std::unique_ptr<LlamaCpuDecoder>> create(const ModelWeights& weights,
                                                           ModelMetadata metadata,
                                                           ModelLayout layout,
                                                           std::shared_ptr<const RoPE> rope,
                                                           std::optional<DType> target_dtype);

    // A stack from layers already built (benchmarks, derived loaders).
    static std::unique_ptr<LlamaCpuDecoder> from_layers(ModelMetadata metadata,
                                                        std::vector<RopeDecoderLayer> layers,
                                                        RMSNorm final_norm) {
        return std::unique_ptr<LlamaCpuDecoder>(
            new LlamaCpuDecoder(std::move(metadata), std::move(layers), std::move(final_norm)));
    }

    // With a CpuKVCache the layers write into its rows and the length grows
    // by seq after the last layer; another cache kind counts as none.
    // Positions past the rotary table are an error
    // ("positions {}..{} are past the rotary table of {} positions").
    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                    size_t position_offset, KVCache* cache, size_t start_layer,
                                    size_t end_layer) const override;
    ArrayF32 final_norm(const ArrayF32& hidden) const override {
        return final_norm_.forward(hidden);
    }

    size_t num_layers() const override { return layers_.size(); }
    size_t hidden_size() const override { return metadata_.hidden_size; }
    size_t num_heads() const override { return metadata_.num_attention_heads; }
    size_t num_kv_heads() const override { return metadata_.num_kv_heads; }
    size_t head_dim() const override { return metadata_.head_dim; }

    const std::vector<RopeDecoderLayer>& layers() const { return layers_; }

  private:
    LlamaCpuDecoder(ModelMetadata m, std::vector<RopeDecoderLayer> layers, RMSNorm norm)
        : metadata_(std::move(m)), layers_(std::move(layers)), final_norm_(std::move(norm)) {}

    ModelMetadata metadata_;
    std::vector<RopeDecoderLayer> layers_;
    RMSNorm final_norm_;
};

}  // namespace vemrix
