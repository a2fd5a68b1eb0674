// The interface through which encoder models drive a CPU encoder.
#pragma once

#include <any>
#include <cstddef>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/encoder/encoder_buffers.h"

namespace vemrix {

class CpuEncoder {
  public:
    virtual ~CpuEncoder() = default;

    // Hidden states are f32 [batch, seq, hidden]; masks f32 [batch, seq]
    // with 1.0 for a real token and 0.0 for padding.
    virtual Result<ArrayF32> embed_norm(const ArrayF32& embedded) const = 0;
    virtual ArrayF32 to_owned_input(const ArrayF32& hidden) const { return hidden.to_owned(); }
    virtual size_t num_layers() const = 0;
    virtual size_t hidden_size() const = 0;
    virtual size_t num_heads() const = 0;
    virtual size_t num_kv_heads() const { return num_heads(); }
    virtual size_t head_dim() const;
    virtual Result<ArrayF32> forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                            size_t start, size_t end) const = 0;
    virtual EncoderBuffers create_buffers(size_t batch, size_t seq) const = 0;
    virtual Result<ArrayF32> forward_layers_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                                                    EncoderBuffers& buffers) const = 0;
    // Every layer by the fastest route the encoder has; by default the
    // allocation-free one over fresh buffers.
    virtual Result<ArrayF32> run_layers(const ArrayF32& hidden, const ArrayF32& mask) const {
        if (hidden.ndim() != 3) return Error("hidden states must be [batch, seq, hidden]");
        EncoderBuffers buffers = create_buffers(hidden.dim(0), hidden.dim(1));
        return forward_layers_noalloc(hidden, mask, buffers);
    }
    virtual Result<ArrayF32> forward(const ArrayF32& hidden, const ArrayF32& mask) const {
        return forward_layers(hidden, mask, 0, num_layers());
    }
};

}  // namespace vemrix
