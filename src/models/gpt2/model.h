// Gpt2Model: a loaded GPT-2 (or DistilGPT-2) model. It reads its folder
// itself, asks generation for the Legacy loop, and uses 50256 as its end,
// start and padding id; it has no chat template.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/gpu/kernels/linear.h"
#include "engine/cpu/linear_layer/linear_layer.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "engine/config/load_config.h"
#include "engine/hub/registry.h"
#include "engine/tokenizer/tokenizer.h"
#include "models/gpt2/config.h"
#include "models/gpt2/cpu_decoder.h"
#include "models/gpt2/gpu_decoder.h"

namespace vemrix {

inline constexpr uint32_t kGpt2SpecialTokenId = 50256;

class Gpt2Model final : public DecoderLanguageModel, public CpuDecoderOps, public GpuDecoderOps {
  public:
    // Weights, "tokenizer.json", config.json ("distilgpt2" names for
    // DistilGpt2), the LM head (the token-embedding table; "LM head shape
    // mismatch" unless it is [vocab_size, n_embd]) and the decoder of `device`
    // ("GPU device requires context" on the GPU without one).
    static Result<std::shared_ptr<const Gpt2Model>> load(const std::filesystem::path& model_dir,
                                                         ModelType model_type, Device device,
                                                         std::shared_ptr<WgpuContext> context,
                                                         const std::optional<LoadConfig>& options);

    Device device() const override { return device_; }
    std::shared_ptr<WgpuContext> context() const override { return context_; }
    size_t vocab_size() const override { return config_->vocab_size; }
    size_t hidden_size() const override { return config_->n_embd; }
    size_t num_layers() const override { return config_->n_layer; }
    size_t num_heads() const override { return config_->n_head; }
    size_t max_position_embeddings() const override { return config_->n_ctx; }
    const tokenizer::Tokenizer& tokenizer() const override { return tokenizer_; }
    std::optional<uint32_t> eos_token_id() const override { return kGpt2SpecialTokenId; }
    std::optional<uint32_t> bos_token_id() const override { return kGpt2SpecialTokenId; }
    std::optional<uint32_t> pad_token_id() const override { return kGpt2SpecialTokenId; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override;

    const CpuDecoderOps* cpu_ops() const override {
        return device_ == Device::Cpu ? this : nullptr;
    }
    const GpuDecoderOps* gpu_ops() const override {
        return device_ == Device::Wgpu ? this : nullptr;
    }
    GenerationLoop loop_kind() const override { return GenerationLoop::Legacy; }
    GenerationConfig default_generation_config() const override;

    const CpuDecoder& cpu_decoder() const override;
    // Word rows plus the position rows offset .. offset + seq - 1; ids past
    // the vocabulary and positions past the table are errors.
    Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids,
                                  size_t position_offset) const override;
    Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const override;
    // All ones [1, past + seq]: causality is applied inside the attention.
    Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const override;

    const GpuDecoder& gpu_decoder() const override;
    Result<GpuTensor> project_to_logits_gpu(GpuFrameContext& frame,
                                            const GpuTensor& hidden) const override;

    const LinearLayer& lm_head() const { return lm_head_; }
    // The GPU head of a model loaded for the GPU (the decoder's token table
    // unless a block type was asked for).
    const std::optional<GpuTensor>& gpu_lm_head() const { return gpu_lm_head_; }

    // The GPU parts of a model loaded for the GPU.
    struct GpuParts {
        std::unique_ptr<Gpt2GpuDecoder> decoder;
        GpuTensor lm_head;  // [vocab, n_embd]
        GpuLinear lm_head_kernel;
        std::shared_ptr<WgpuContext> context;
    };

    Gpt2Model(std::unique_ptr<Gpt2CpuDecoder> cpu, tokenizer::Tokenizer tok,
              std::shared_ptr<const Gpt2Config> config, LinearLayer lm_head, Device device,
              std::optional<GpuParts> gpu = std::nullopt)
        : cpu_decoder_(std::move(cpu)),
          tokenizer_(std::move(tok)),
          config_(std::move(config)),
          lm_head_(std::move(lm_head)),
          device_(device) {
        if (gpu) {
            gpu_decoder_ = std::move(gpu->decoder);
            gpu_lm_head_ = std::move(gpu->lm_head);
            gpu_lm_head_kernel_ = std::move(gpu->lm_head_kernel);
            context_ = std::move(gpu->context);
        }
    }

  private:
    std::unique_ptr<Gpt2CpuDecoder> cpu_decoder_;
    std::unique_ptr<Gpt2GpuDecoder> gpu_decoder_;
    tokenizer::Tokenizer tokenizer_;
    std::shared_ptr<const Gpt2Config> config_;
    LinearLayer lm_head_;
    std::optional<GpuTensor> gpu_lm_head_;
    std::optional<GpuLinear> gpu_lm_head_kernel_;
    std::shared_ptr<WgpuContext> context_;
    Device device_ = Device::Cpu;
};

}  // namespace vemrix
