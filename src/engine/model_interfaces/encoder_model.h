// The model-level face of an encoder model (sentence encoder, cross encoder,
// sequence classifier) with its default text-to-vector operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/cpu/encoder/cpu_encoder.h"
#include "engine/gpu/encoder/gpu_encoder.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/context.h"
#include "engine/pooling/pooling.h"

namespace vemrix {

struct EncodeOptions {
    bool normalize = false;
    PoolingStrategy pooling = PoolingStrategy::Mean;
};

// One tokenized text: ids and the attention mask (1 real, 0 padding).
struct TokenEncoding {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> attention_mask;
    std::vector<uint32_t> type_ids;  // segment ids; may be empty (all type 0)
};

// What the encoder model needs of a tokenizer: a batch encoded with special
// tokens, truncated and padded as the model's loader configured it.
class EncoderTokenizer {
  public:
    virtual ~EncoderTokenizer() = default;
    virtual Result<std::vector<TokenEncoding>> encode_batch(
        const std::vector<std::string>& texts) const = 0;
};

// A batch of encodings as zero-filled [batch, seq] arrays, seq the longest
// encoding: row b holds encoding b's ids, attention values (as f32) and type
// ids up to its own length, zeros after it. Nothing is copied past a row.
struct TokenBatch {
    Array<uint32_t> ids;
    ArrayF32 mask;
    Array<uint32_t> type_ids;
};
TokenBatch token_batch_arrays(const std::vector<TokenEncoding>& encodings);

struct HiddenStates {
    ArrayF32 hidden;  // [batch, seq, hidden]
    ArrayF32 mask;    // [batch, seq], f32
};

class EncoderModel {
  public:
    virtual ~EncoderModel() = default;

    // The model's CPU encoder, or null when it holds none.
    virtual const CpuEncoder* cpu_encoder_if_any() const = 0;
    // Stops with "CPU encoder not available" when there is none.
    const CpuEncoder& cpu_encoder() const;
    virtual bool has_gpu_encoder() const { return gpu_encoder_if_any() != nullptr; }
    // The model's GPU encoder, or null when it holds none.
    virtual const GpuEncoder* gpu_encoder_if_any() const { return nullptr; }
    // The GPU context the model's GPU parts run in, if any.
    virtual std::shared_ptr<WgpuContext> gpu_context() const { return nullptr; }
    // Token ids [batch, seq] -> embedded [batch, seq, hidden]. Token-type ids,
    // when given, have the ids' shape; without them every token has type 0.
    virtual Result<ArrayF32> embed_tokens_cpu(const Array<uint32_t>& ids,
                                              const Array<uint32_t>* token_type_ids) const = 0;
    virtual const EncoderTokenizer* tokenizer() const = 0;
    virtual size_t model_hidden_size() const = 0;
    virtual Status embed_audio() const;  // "Audio embedding not supported for this model"
    // A [1, n] F32 tensor of ones on the context (the mask of an unpadded sequence).
    virtual Result<GpuTensor> ones_mask_gpu(const std::shared_ptr<WgpuContext>& context,
                                            size_t n) const;
    virtual Status embed_audio_batch() const;

    // ids, mask and the optional token types [batch, seq] (u32). The CPU
    // when the model holds a CPU encoder (embed, embed_norm, buffers, the
    // allocation-free layer loop), else the GPU encoder in one frame with
    // one readback ("GPU model missing context" without a context).
    Result<HiddenStates> get_hidden_states(const Array<uint32_t>& ids, const Array<uint32_t>& mask,
                                           const Array<uint32_t>* token_type_ids = nullptr) const;
    // Encodings must all have the first one's length; otherwise an error.
    Result<HiddenStates> encode_batch_hidden(const std::vector<std::string>& texts) const;
    Result<HiddenStates> hidden_from_encodings(const std::vector<TokenEncoding>& encodings) const;
    Result<std::vector<std::vector<float>>> encode_batch(const std::vector<std::string>& texts,
                                                         const EncodeOptions& options) const;
    Result<std::vector<float>> encode(const std::string& text, const EncodeOptions& options) const;
    // Pools [batch, seq, hidden] and L2-normalises rows when asked. Sequences
    // of length 0 have nothing to pool: an error.
    static Result<ArrayF32> pool_and_normalize(const HiddenStates& states,
                                               const EncodeOptions& options);
};

}  // namespace vemrix
