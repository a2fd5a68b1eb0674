// DecoderLanguageModel: a LanguageModel that generation can drive, with its
// CPU and GPU halves as two narrower views of the same model
// (CpuDecoderOps, GpuDecoderOps) that hand out the layer stacks.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/kv_cache/kv_cache.h"
#include "engine/chat_templates/templates.h"
#include "engine/model_interfaces/cpu_decoder.h"
#include "engine/config/generation_config.h"
#include "engine/model_interfaces/gpu_decoder.h"
#include "engine/gpu/device/frame_context.h"
#include "engine/model_interfaces/language_model.h"

namespace vemrix {

class CpuDecoderOps {
  public:
    virtual ~CpuDecoderOps() = default;

    // The model's CPU layer stack (present whenever this view is handed out).
    virtual const CpuDecoder& cpu_decoder() const = 0;
    // ids [batch, seq] -> hidden [batch, seq, hidden].
    virtual Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids,
                                          size_t position_offset) const = 0;
    // hidden [batch, seq, hidden] -> logits [batch, seq, vocab].
    virtual Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const = 0;
    // The 2-D mask for seq_len new positions after past_len cached ones.
    virtual Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const = 0;

    // embed_tokens, then the stack's forward (every layer and the final norm).
    virtual Result<ArrayF32> forward_hidden(const Array<uint32_t>& ids, const ArrayF32& mask,
                                            size_t position_offset, KVCache* cache) const;
    // forward_hidden, then project_to_logits.
    virtual Result<ArrayF32> forward_logits(const Array<uint32_t>& ids, const ArrayF32& mask,
                                            size_t position_offset, KVCache* cache) const;
};

class GpuDecoderOps {
  public:
    virtual ~GpuDecoderOps() = default;

    virtual const GpuDecoder& gpu_decoder() const = 0;
    // A new f32 tensor [1, max_len] "AttentionMask": 1.0 below seq_len, 0.0 after.
    virtual Result<GpuTensor> attention_mask(GpuFrameContext& frame, size_t seq_len,
                                             size_t max_len) const;
    // Logits [batch, seq, vocab] recorded into the frame.
    virtual Result<GpuTensor> project_to_logits_gpu(GpuFrameContext& frame,
                                                    const GpuTensor& hidden) const = 0;
};

class DecoderLanguageModel : public LanguageModel {
  public:
    // This model as its CPU (GPU) half; null when it cannot run there.
    virtual const CpuDecoderOps* cpu_ops() const = 0;
    virtual const GpuDecoderOps* gpu_ops() const = 0;
    virtual GenerationLoop loop_kind() const = 0;
    // The model's own settings, under the caller's.
    virtual GenerationConfig default_generation_config() const = 0;
    virtual const ChatTemplate* chat_template() const { return nullptr; }
    bool has_chat_template() const { return chat_template() != nullptr; }

    // Logits [1, n, vocab] of a whole text on the CPU ("CPU Ops not
    // available" without a CPU half).
    virtual Result<ArrayF32> forward_text_cpu(std::string_view text) const;
    // The same on the GPU, in one frame under the context's inference lock,
    // read back before returning ("GPU Ops not available", "Model missing
    // WgpuContext").
    virtual Result<ArrayF32> forward_text_gpu(std::string_view text) const;
};

using SharedDecoderModel = std::shared_ptr<const DecoderLanguageModel>;

}  // namespace vemrix
