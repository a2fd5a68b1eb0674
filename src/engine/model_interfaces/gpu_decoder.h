// GpuDecoder: a decoder layer stack on the GPU. Every operation records into
// the caller's frame (command encoder and tensor pool); the caller holds the
// context's inference lock, submits and reads back.
#pragma once

#include <cstddef>
#include <variant>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/layers/loaded_embeddings.h"

namespace vemrix {

class GpuKVCache;

// Token ids [batch, seq] as a host array or as a u32 tensor already on the GPU.
using DecoderInput = std::variant<Array<uint32_t>, GpuTensor>;

// The decoder input as the embedding tables take it.
inline ModelInput decoder_model_input(const DecoderInput& input) {
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input)) return TokensCpu{*ids};
    return TokensGpu{std::get<GpuTensor>(input)};
}

class GpuDecoder {
  public:
    virtual ~GpuDecoder() = default;

    virtual const GpuDecoder* as_any() const { return this; }
    template <typename T>
    const T* as() const {
        return dynamic_cast<const T*>(as_any());
    }

    // Hidden states [batch, seq, hidden] from the stack's embedding tables.
    virtual Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                    const DecoderInput& input, size_t position_offset) const = 0;
    // Layers start..end (end exclusive); keys and values go into the cache,
    // whose length the caller advances after recording the step.
    virtual Result<GpuTensor> forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                             const GpuTensor& hidden, const GpuTensor& mask,
                                             size_t position_offset, GpuKVCache* cache,
                                             size_t start_layer, size_t end_layer) const = 0;
    virtual size_t num_layers() const = 0;
    virtual size_t hidden_size() const = 0;
    // Host token ids against the embedding tables (the GPU lookup checks
    // nothing): "token id {} is outside the vocabulary of {} entries".
    virtual Status check_ids(const Array<uint32_t>& ids) const {
        (void)ids;
        return ok_status();
    }
    // Bytes of the largest temporary one position of one batch row takes in
    // `forward`: long inputs run in pieces whose temporaries each fit one
    // storage binding.
    virtual uint64_t position_bytes() const { return uint64_t{4} * hidden_size(); }
    // Estimated floating-point operations of one position of one batch row
    // through every layer, attending over `context` positions (the frame
    // pacer sizes the pieces of a prompt with it): by default four
    // projections and a feed-forward four times as wide per layer.
    virtual double position_flops(size_t context) const {
        const double h = static_cast<double>(hidden_size());
        return static_cast<double>(num_layers()) *
               (24.0 * h * h + 4.0 * static_cast<double>(context) * h);
    }
    // The shared token table of the stack, when it holds one (a tied LM head
    // and the pipeline read the same GPU buffer).
    virtual const LoadedEmbeddings* embeddings_if_any() const { return nullptr; }
    // The normalization after the last layer, into a pool tensor.
    virtual Result<GpuTensor> final_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                         const GpuTensor& hidden) const = 0;
    // `embed`, every layer, then the final normalization.
    virtual Result<GpuTensor> forward(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                      const DecoderInput& input, const GpuTensor& mask,
                                      size_t position_offset, GpuKVCache* cache) const {
        VEMRIX_TRY(GpuTensor hidden, embed(encoder, pool, input, position_offset));
        VEMRIX_TRY(hidden, forward_layers(encoder, pool, hidden, mask, position_offset, cache, 0,
                                          num_layers()));
        return final_norm(encoder, pool, hidden);
    }
};

}  // namespace vemrix
