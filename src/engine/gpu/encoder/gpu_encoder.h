// The interface through which encoder models drive a GPU encoder, and the
// one road every encoder model takes through it: a batch of token ids and
// its padding mask become hidden states read back from one GPU frame.
//
// Every operation records into the command encoder of a frame the caller
// holds and takes its temporaries from that frame's pool; nothing here
// submits, waits or reads back, except `run_gpu_encoder`, which owns its
// frame.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/gpu/device/context.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/encoder/gpu_encoder_layer.h"
#include "engine/gpu/layers/loaded_embeddings.h"

namespace vemrix {

class GpuEncoder {
  public:
    virtual ~GpuEncoder() = default;

    // Token rows (word, position from 0, token type) [batch, seq, hidden].
    virtual Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                    const ModelInput& input,
                                    const ModelInput* token_types) const = 0;
    // `embed`, then the embedding normalisation (none for pre-norm models).
    virtual Result<GpuTensor> embed_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                         const ModelInput& input,
                                         const ModelInput* token_types) const = 0;
    // Layers [start, end) over hidden [batch, seq, hidden] with the f32
    // padding mask [batch, seq] (1.0 real token, 0.0 padding). start = end
    // returns the input's buffer and records nothing; a range outside the
    // layers stops.
    virtual Result<GpuTensor> forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                             const GpuTensor& hidden, const GpuTensor& mask,
                                             size_t start, size_t end) const = 0;
    // Layer `layer` in its two halves, for parts smaller than a layer
    // (forward_layers over it is the one, then the other over every row):
    // `attend` runs its attention half over whole sequences of hidden
    // [batch, seq, hidden]; `feed_forward_rows` its feed-forward half over
    // token rows [row0, row1) of the batch (rows of [batch·seq, hidden]),
    // writing those rows of `out` [batch, seq, hidden].
    virtual Result<GpuEncoderHalfway> attend(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                             const GpuTensor& hidden, const GpuTensor& mask,
                                             size_t layer) const = 0;
    virtual Status feed_forward_rows(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                     const GpuEncoderHalfway& half, size_t layer, size_t row0,
                                     size_t row1, const GpuTensor& out) const = 0;
    // Embedded rows made ready for the layers by other means than
    // `embed_norm`; no encoder here has such a road.
    virtual Result<GpuTensor> unimplemented_3(wgpu::CommandEncoder, GpuTensorPool&,
                                              const GpuTensor&) const {
        return Error("not implemented");
    }
    // The same tensor (shares the buffer); records nothing.
    virtual GpuTensor to_owned_input(wgpu::CommandEncoder, GpuTensorPool&,
                                     const GpuTensor& hidden) const {
        return hidden;
    }
    virtual size_t num_layers() const = 0;
    virtual size_t hidden_size() const = 0;
    // Host ids and token types against the embedding tables as the CPU road
    // checks them, with its texts (the GPU lookup checks nothing).
    virtual Status check_input(const Array<uint32_t>& ids,
                               const Array<uint32_t>* token_type_ids) const {
        (void)ids;
        (void)token_type_ids;
        return ok_status();
    }
    // Bytes of the largest temporary that one batch row of `seq` tokens
    // takes in a forward: batches are run in sub-batches whose temporaries
    // each fit one storage binding.
    virtual uint64_t row_bytes(size_t seq) const { return uint64_t{4} * seq * hidden_size(); }
    // Estimated floating-point operations of one batch row of `seq` tokens
    // through one layer's halves (the frame pacer sizes parts of long calls
    // with them): by default the four projections and the attention's scores
    // and weighted sums, and a feed-forward four times as wide.
    virtual double attention_flops(size_t seq) const {
        const double s = static_cast<double>(seq), h = static_cast<double>(hidden_size());
        return 2.0 * s * 4.0 * h * h + 4.0 * s * s * h;
    }
    virtual double feed_forward_flops(size_t seq) const {
        const double s = static_cast<double>(seq), h = static_cast<double>(hidden_size());
        return 2.0 * s * 8.0 * h * h;
    }
    double layer_flops(size_t seq) const { return attention_flops(seq) + feed_forward_flops(seq); }
    // `embed_norm`, then every layer: the final hidden states.
    virtual Result<GpuTensor> forward_input(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                            const ModelInput& input, const GpuTensor& mask,
                                            const ModelInput* token_types) const {
        VEMRIX_TRY(GpuTensor embedded, embed_norm(encoder, pool, input, token_types));
        return forward_layers(encoder, pool, embedded, mask, 0, num_layers());
    }
    // Every layer over hidden states already embedded.
    virtual Result<GpuTensor> forward(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                      const GpuTensor& hidden, const GpuTensor& mask) const {
        return forward_layers(encoder, pool, hidden, mask, 0, num_layers());
    }
};

// The encoder over a batch on the GPU. The batch runs in sub-batches whose
// temporaries fit the context's storage-binding limit (`row_bytes`), and
// each sub-batch in parts of layers, so that every submission holds about
// the frame pacer's share of work (`layer_flops`): the rows of a sub-batch
// are chosen so that they pass every layer in one part when they can, else
// one row at a time passes as many layers per part as fit, and a layer
// that alone holds more than a part runs in parts of its halves: the
// attention in one, the feed-forward over runs of token rows (of two rows
// or more, so that the products keep their batched kernels and every row
// the values of the whole batch). Per sub-batch:
// the pool's permit taken once (after settling work a timed-out call left,
// GpuFrameContext::open), the ids, the f32 mask and (when given) the
// token-type ids uploaded, `embed_norm` and the layers recorded part by
// part, each part submitted and waited for, the result's readback staged
// in the last part, the readback within the context's time limit. Returns
// the hidden states [batch, seq, hidden] as f32. ids, mask and token types
// are [batch, seq]. Errors: shape disagreements, a single sequence too long
// for one binding, "GPU device still busy: ...", the uploads', the
// encoder's, the parts' device errors and the waits' (a time-out ends the
// call; its work is settled by the next one); a frame that was not
// finished is dropped unsubmitted.
Result<ArrayF32> run_gpu_encoder(const GpuEncoder& encoder,
                                 const std::shared_ptr<WgpuContext>& context,
                                 const Array<uint32_t>& ids, const ArrayF32& mask,
                                 const Array<uint32_t>* token_type_ids);

}  // namespace vemrix
