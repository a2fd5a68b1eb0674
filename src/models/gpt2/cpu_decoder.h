// Gpt2CpuDecoder: the CPU layer stack of GPT-2: token and learned position
// embeddings, pre-norm blocks (LayerNorm, causal multi-head attention over the
// CPU cache, residual; LayerNorm, FC1/activation/FC2, residual) and a final
// LayerNorm. Projections keep the checkpoints' [in, out] orientation.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/base/result.h"
#include "engine/cpu/attention/multi_head_attention.h"
#include "engine/layer_weights/embedding_tables.h"
#include "engine/cpu/feedforward/feed_forward.h"
#include "engine/cpu/normalization/normalization.h"
#include "engine/model_interfaces/cpu_decoder.h"
#include "engine/weights/layout.h"
#include "engine/config/model_metadata.h"
#include "engine/weights/model_weights.h"
#include "models/gpt2/config.h"

namespace vemrix {

struct Gpt2CpuDecoderLayer {
    MultiHeadAttention attention;
    Normalization attn_norm;
    FeedForward feed_forward;
    Normalization ffn_norm;
};

class Gpt2CpuDecoder final : public CpuDecoder {
  public:
    // Loads every table and layer named by the GPT-2 layout. Errors: the
    // weights' own (naming the tensor), "Final layer normalization is
    // required", "Attn Norm required", "FFN Norm required", "GPT-2 layout
    // must have a decoder section", "'{}' has {} columns, the fused
    // query/key/value projection needs {}" (and the same for the bias), and
    // the feed-forward's width checks.
    static Result<std::unique_ptr<Gpt2CpuDecoder>> create(const ModelWeights& weights,
                                                          std::shared_ptr<const Gpt2Config> config);

    // The keys and values of every layer are collected while the layers run
    // and written to a CpuKVCache after the last one (another cache kind
    // counts as none); the length then grows by seq. position_offset is not
    // used: the embeddings added the positions.
    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                    size_t position_offset, KVCache* cache, size_t start_layer,
                                    size_t end_layer) const override;
    ArrayF32 final_norm(const ArrayF32& hidden) const override {
        return final_layer_norm_.forward(hidden);
    }

    size_t num_layers() const override { return layers_.size(); }
    size_t hidden_size() const override { return 0; }
    size_t num_heads() const override { return 0; }
    size_t num_kv_heads() const override { return 0; }
    size_t head_dim() const override { return 0; }

    const CpuEmbeddings& embeddings() const { return embeddings_; }
    const ModelMetadata& metadata() const { return metadata_; }

  private:
    Gpt2CpuDecoder(CpuEmbeddings e, std::vector<Gpt2CpuDecoderLayer> layers, Normalization norm,
                   std::shared_ptr<const Gpt2Config> config, ModelMetadata metadata,
                   ModelLayout layout)
        : embeddings_(std::move(e)),
          layers_(std::move(layers)),
          final_layer_norm_(std::move(norm)),
          config_(std::move(config)),
          metadata_(std::move(metadata)),
          layout_(std::move(layout)) {}

    CpuEmbeddings embeddings_;
    std::vector<Gpt2CpuDecoderLayer> layers_;
    Normalization final_layer_norm_;
    std::shared_ptr<const Gpt2Config> config_;
    ModelMetadata metadata_;
    ModelLayout layout_;
};

}  // namespace vemrix
