// The CPU transformer encoder: the layer stack of a BERT-style model.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/config/load_config.h"
#include "engine/cpu/encoder/cpu_encoder.h"
#include "engine/cpu/encoder/encoder_layer.h"
#include "engine/cpu/encoder/encoder_metadata.h"
#include "engine/positions/t5_relative_bias.h"
#include "engine/cpu/normalization/layer_norm.h"
#include "engine/positions/rope.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/layout.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

struct EncoderGroupScratchPool;

class CpuTransformerEncoder final : public CpuEncoder {
  public:
    EncoderMetadata metadata;
    std::vector<EncoderLayer> layers;
    LayerNorm embedding_norm;
    std::shared_ptr<const RoPE> rope;
    std::shared_ptr<const T5RelativePositionBias> relative_position_bias;
    // Per layer: its dense f32 weights for the packed product, read in
    // place (see pack_encoder_layer).
    std::vector<EncoderPackedWeights> packed;

    // Builds every layer from the layout's templates ("{}" = layer index).
    // Head counts of zero or not dividing the hidden size, and a fused QKV
    // tensor of the wrong shape, are load errors.
    static Result<CpuTransformerEncoder> create(const ModelWeights& weights,
                                                EncoderMetadata metadata, ModelLayout layout,
                                                const LoadConfig& options = {});

    Result<ArrayF32> embed_norm(const ArrayF32& embedded) const override;
    size_t num_layers() const override { return layers.size(); }
    size_t hidden_size() const override { return metadata.hidden_size; }
    size_t num_heads() const override { return metadata.num_attention_heads; }
    Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask, size_t start,
                                    size_t end) const override;
    // Fused-projection scratch exactly when hidden_size <= 512.
    EncoderBuffers create_buffers(size_t batch, size_t seq) const override;
    Result<ArrayF32> forward_layers_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                                            EncoderBuffers& buffers) const override;
    // In place over layers [start, end).
    Status forward_layers_noalloc_range(const ArrayF32& hidden, const ArrayF32& mask, size_t start,
                                        size_t end, EncoderBuffers& buffers) const;

    // Whether forward_layers_grouped can run this encoder: every product on
    // packed f32 weights with a fused query-key-value projection, the
    // standard feed-forward block, LayerNorm, neither rotary positions nor a
    // position bias.
    bool runs_in_groups() const;
    // Every layer in place on hidden [batch, seq, hidden] (row-major), groups
    // of whole sequences on pool tasks of their own (encoder_groups.cpp). The
    // attention is the allocation-free path's: masked keys dropped, a row
    // without keys zero weights.
    Status forward_layers_grouped(const ArrayF32& hidden, const ArrayF32& mask) const;
    // The grouped route where it runs, otherwise the allocation-free one.
    Result<ArrayF32> run_layers(const ArrayF32& hidden, const ArrayF32& mask) const override;

    CpuTransformerEncoder(EncoderMetadata m, std::vector<EncoderLayer> l, LayerNorm n,
                          std::shared_ptr<const RoPE> r,
                          std::shared_ptr<const T5RelativePositionBias> b)
        : metadata(std::move(m)),
          layers(std::move(l)),
          embedding_norm(std::move(n)),
          rope(std::move(r)),
          relative_position_bias(std::move(b)) {
        packed.reserve(layers.size());
        for (const EncoderLayer& layer : layers) packed.push_back(pack_encoder_layer(layer));
        group_scratch_ = make_group_scratch();
    }

  private:
    static std::shared_ptr<EncoderGroupScratchPool> make_group_scratch();
    // Scratch arrays of the grouped route, reused between calls.
    std::shared_ptr<EncoderGroupScratchPool> group_scratch_;
    Result<std::optional<ArrayF32>> position_bias(size_t seq) const;
};

}  // namespace vemrix
