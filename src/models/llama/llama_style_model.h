// The decoder model shared by the Llama-style families (Llama, Qwen2,
// Mistral, Phi-3): one record, one set of bodies; what differs between the
// families is data (`LlamaFamily`), not copies of the forward.
//
// A CPU step reads like llama2.c's forward: embeddings -> layers -> final norm
// -> LM head, each part pushed down into the pipeline it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/chat_templates/templates.h"
#include "engine/positions/rope.h"
#include "engine/config/generation_config.h"
#include "engine/gpu/blocks/rope.h"
#include "engine/model_interfaces/decoder_language_model.h"
#include "engine/config/load_config.h"
#include "engine/config/model_config.h"
#include "engine/hub/registry.h"
#include "models/pipeline/decoder/builder.h"
#include "engine/tokenizer/tokenizer.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// What sets one Llama-style family apart.
struct LlamaFamily {
    std::string_view log_target;
    // `eos_token_id` warns when the configuration lists several (Llama).
    bool warn_on_multiple_eos = false;
    // With stop tokens, the stop set is every configured end id plus the ids
    // of these tokens the tokenizer knows (Qwen2, Phi-3); without, the
    // LanguageModel default (the first end id and "<|eot_id|>").
    std::vector<std::string_view> stop_tokens;
    // Built-in generation settings (max_length is the context size).
    GenerationConfig builtin_generation;
    // A readable generation_config.json replaces the built-in settings.
    bool reads_generation_config = true;
    // CPU mask: all ones [1, seq] (Mistral) instead of the causal mask.
    bool ones_mask = false;
    // GPU caches take the pipeline's capacity override (Llama).
    bool uses_cache_override = false;
    std::string_view gpu_cache_error;
    // The GPU projection checks for a CPU head before falling back (Llama).
    bool checks_lm_head_fallback = false;
};

// The token facts a model reads from its configuration.
struct LlamaTokenIds {
    std::vector<uint32_t> eos;
    uint32_t bos = 0;
    std::optional<uint32_t> pad;
};

// Everything a Llama-style model is built from.
struct LlamaStyleParts {
    DecoderPipeline pipeline;
    tokenizer::Tokenizer tokenizer;
    // The settings of generation_config.json, when the directory has a readable one.
    std::optional<GenerationConfig> file_generation;
    SharedModelConfig config;
    LlamaTokenIds ids;
    std::unique_ptr<ChatTemplate> chat_template;
};

class LlamaStyleModel : public DecoderLanguageModel, public CpuDecoderOps, public GpuDecoderOps {
  public:
    LlamaStyleModel(const LlamaFamily& family, LlamaStyleParts parts);

    // ---- LanguageModel
    Device device() const override { return pipeline_.plan.layers; }
    std::shared_ptr<WgpuContext> context() const override { return pipeline_.context; }
    size_t vocab_size() const override { return config_->metadata().vocab_size; }
    size_t hidden_size() const override { return config_->metadata().hidden_size; }
    size_t num_layers() const override { return config_->metadata().num_layers; }
    size_t num_heads() const override { return config_->metadata().num_attention_heads; }
    size_t max_position_embeddings() const override {
        return config_->metadata().max_position_embeddings;
    }
    const tokenizer::Tokenizer& tokenizer() const override { return tokenizer_; }
    std::optional<uint32_t> eos_token_id() const override;
    std::optional<std::vector<uint32_t>> eos_token_ids() const override { return ids_.eos; }
    std::optional<uint32_t> bos_token_id() const override { return ids_.bos; }
    std::optional<uint32_t> pad_token_id() const override { return ids_.pad; }
    Result<std::unique_ptr<KVCache>> new_cache(size_t batch, size_t max_len) const override;
    std::unordered_set<uint32_t> stop_token_ids() const override;

    // ---- DecoderLanguageModel
    const CpuDecoderOps* cpu_ops() const override { return pipeline_.cpu_decoder ? this : nullptr; }
    const GpuDecoderOps* gpu_ops() const override { return pipeline_.gpu_decoder ? this : nullptr; }
    GenerationLoop loop_kind() const override { return GenerationLoop::Pipelined; }
    GenerationConfig default_generation_config() const override;
    const ChatTemplate* chat_template() const override { return chat_template_.get(); }

    // ---- CpuDecoderOps
    const CpuDecoder& cpu_decoder() const override;
    // The word rows of the ids (positions enter inside the layers); an id
    // past the vocabulary is an error.
    Result<ArrayF32> embed_tokens(const Array<uint32_t>& ids,
                                  size_t position_offset) const override;
    Result<ArrayF32> project_to_logits(const ArrayF32& hidden) const override;
    Result<ArrayF32> causal_mask(size_t seq_len, size_t past_len) const override;

    // ---- GpuDecoderOps
    const GpuDecoder& gpu_decoder() const override;
    Result<GpuTensor> project_to_logits_gpu(GpuFrameContext& frame,
                                            const GpuTensor& hidden) const override;

    const DecoderPipeline& pipeline() const { return pipeline_; }
    const LlamaFamily& family() const { return family_; }

  private:
    const LlamaFamily& family_;
    DecoderPipeline pipeline_;
    tokenizer::Tokenizer tokenizer_;
    std::optional<GenerationConfig> file_generation_;
    SharedModelConfig config_;
    LlamaTokenIds ids_;
    std::unique_ptr<ChatTemplate> chat_template_;
};

// Reads one family's configuration from opened weights.
struct LlamaStyleConfigRead {
    SharedModelConfig config;
    LlamaTokenIds ids;
};
using LlamaStyleConfigReader = std::function<Result<LlamaStyleConfigRead>(const ModelWeights&)>;

// The decoder pair of a load: the CPU stack, or on the GPU (with a context)
// the GPU stack alone; on the GPU without a context, neither.
Result<std::pair<std::unique_ptr<CpuDecoder>, std::unique_ptr<GpuDecoder>>> llama_style_decoders(
    const ModelWeights& weights, const ModelMetadata& metadata, const ModelLayout& layout,
    std::shared_ptr<const RoPE> rope, std::shared_ptr<const GpuRoPE> gpu_rope,
    const std::shared_ptr<WgpuContext>& context, const LoadConfig& options, bool on_gpu);

// The load of a Llama-style model directory (or GGUF file): weights,
// configuration, "tokenizer.json" beside them ("Tokenizer not found at {}"),
// truncation at the context size, rotary tables (with a GGUF file's
// "rope_freqs" factors), generation_config.json, the layer stack, the
// pipeline and the chat template of the catalogue type.
Result<LlamaStyleParts> load_llama_style_parts(const std::filesystem::path& path,
                                               const LlamaStyleConfigReader& read_config,
                                               std::optional<ModelType> model_type, Device device,
                                               std::shared_ptr<WgpuContext> context,
                                               const std::optional<LoadConfig>& options);

// The token ids of a family configuration next to its shared record.
template <typename C>
Result<LlamaStyleConfigRead> llama_style_config_read(Result<std::shared_ptr<const C>> read) {
    if (!read.ok()) return std::move(read).error();
    std::shared_ptr<const C> c = std::move(read).value();
    LlamaTokenIds ids{c->eos_token_id, c->bos_token_id, c->pad_token_id};
    return LlamaStyleConfigRead{std::move(c), std::move(ids)};
}

// Loads a family model M (a LlamaStyleModel with `read_config`).
template <typename M>
Result<std::shared_ptr<const M>> load_llama_family_model(const std::filesystem::path& path,
                                                         std::optional<ModelType> model_type,
                                                         Device device,
                                                         std::shared_ptr<WgpuContext> context,
                                                         const std::optional<LoadConfig>& options) {
    VEMRIX_TRY(LlamaStyleParts parts, load_llama_style_parts(path, &M::read_config, model_type,
                                                             device, std::move(context), options));
    return std::make_shared<const M>(std::move(parts));
}

}  // namespace vemrix
