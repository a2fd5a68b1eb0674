/*
 * Loads a GPT-2 folder for one device and serves the steps around its decoder: caches, token
 * embedding, masks and logits. load reads weights, tokenizer and config first, then takes either
 * the GPU or the CPU branch, so just one of the two decoders is set in the finished model. The
 * output head reuses the decoder's token table where type and shape allow, and is loaded
 * separately otherwise. The CPU methods compute on host arrays at once, while
 * project_to_logits_gpu records into the caller's frame.
 */
#include "models/gpt2/model.h"

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/gpu/kernels/linear_weights.h"
#include "engine/cpu/attention/masks.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"

namespace vemrix {

namespace {

constexpr const char* kGpt2ModelLogTarget = "vemrix_models::models::gpt2::model";

}  // namespace

Result<std::shared_ptr<const Gpt2Model>> Gpt2Model::load(const std::filesystem::path& model_dir,
                                                         ModelType model_type, Device device,
                                                         std::shared_ptr<WgpuContext> context,
                                                         const std::optional<LoadConfig>& options) {
    VEMRIX_TRY(ModelWeights weights, ModelWeights::open(model_dir));
    VEMRIX_TRY(tokenizer::Tokenizer tok,
               tokenizer::Tokenizer::from_model_file(model_dir / "tokenizer.json"));
    Result<Gpt2Config> read = Gpt2Config::deserialize(weights.config_json());
    if (!read.ok()) return weights.config_error(std::move(read).error());
    Gpt2Config cfg = std::move(read).value();
    // The name is set before the config becomes const and before the layout is derived from it, so
    // both the layout and the decoder see the DistilGPT-2 variant.
    if (model_type == ModelType::DistilGpt2) cfg.model_type = "distilgpt2";
    // new_cache divides n_embd by n_head, so a zero must not get past loading.
    if (cfg.n_head == 0) return Error("GPT-2 configuration has no attention heads (n_head is 0)");
    auto config = std::make_shared<const Gpt2Config>(std::move(cfg));
    const ModelLayout layout = gpt2_model_layout(*config);
    // Empty both when no options were given and when they name no weight type; the two cases are
    // treated alike below.
    const std::optional<DType> dtype = options ? options->weight_dtype : std::nullopt;

    if (device == Device::Wgpu) {
        VEMRIX_DEBUG(kGpt2ModelLogTarget, "Building GPU decoder...");
        if (!context) return Error("GPU device requires context");
        context->log_memory_usage();
        LinearLoadRequest req(layout.lm_head, weights, dtype);
        req.bias_name = std::string();
        // This host copy is kept in the model even when the GPU shares the decoder's table:
        // lm_head() returns it, and its shape is checked here before the decoder is built.
        VEMRIX_TRY(LinearLayer head, linear_from_weights(std::move(req)));
        if (head.shape() != std::make_pair(size_t{config->vocab_size}, size_t{config->n_embd}))
            return Error("LM head shape mismatch");
        VEMRIX_TRY(std::unique_ptr<Gpt2GpuDecoder> decoder,
                   Gpt2GpuDecoder::create(context, weights, config, dtype));
        // The head is the token table: without a block type asked for, it
        // reads the decoder's table (one GPU copy of it).
        std::optional<GpuTensor> shared_head;
        // The decoder's table was loaded with the same dtype, so a type that is not a block type
        // can serve both lookup and projection. The table is taken only if it is on the GPU and is
        // exactly [vocab_size, n_embd].
        if (!dtype || !dtype_is_block(*dtype)) {
            const LoadedEmbeddings* tables = decoder->embeddings_if_any();
            if (tables != nullptr && tables->gpu()) {
                const GpuTensor& word = tables->gpu()->word_embeddings();
                if (word.shape() ==
                    std::vector<size_t>{size_t{config->vocab_size}, size_t{config->n_embd}})
                    shared_head = word;
            }
        }
        // Reached when a block type was asked for, when the table is not on the GPU, or when its
        // shape differs. The head then gets its own upload from the host weights.
        if (!shared_head) {
            VEMRIX_TRY(GpuTensor uploaded, upload_linear_layer_weight(context, head.weights,
                                                                       head.f32_strategy, "to_gpu"));
            shared_head = std::move(uploaded);
        }
        GpuTensor gpu_head = std::move(*shared_head);
        VEMRIX_DEBUG(kGpt2ModelLogTarget, "✓ GPU model loaded successfully");
        VEMRIX_TRY(GpuLinear kernel, GpuLinear::create(context));
        // The context is copied, not moved, because the model keeps it for new_cache. The CPU
        // decoder passed below is null, so embed_tokens on this model returns an error.
        GpuParts parts{std::move(decoder), std::move(gpu_head), std::move(kernel), context};
        return std::make_shared<const Gpt2Model>(nullptr, std::move(tok), config, std::move(head),
                                                 device, std::move(parts));
    }
    VEMRIX_DEBUG(kGpt2ModelLogTarget, "Building CPU decoder...");
    VEMRIX_TRY(std::unique_ptr<Gpt2CpuDecoder> decoder, Gpt2CpuDecoder::create(weights, config));
    // The head is the token-embedding table: without a target type it shares
    // the decoder's word table instead of holding a second copy.
    std::optional<LinearLayer> head;
    // Sharing needs both no requested type and a table held as F32. A table in another storage
    // form leaves head empty, and any requested type, F32 included, takes the separate load below.
    if (!dtype) {
        if (const auto* table = std::get_if<EmbeddingTable::F32>(
                &decoder->embeddings().word_embeddings().storage()))
            head = LinearLayer(LinearWeights(*table), std::nullopt, F32MatmulStrategy::Native);
    }
    if (!head) {
        LinearLoadRequest req(layout.lm_head, weights, dtype);
        req.bias_name = std::string();
        VEMRIX_TRY(LinearLayer loaded, linear_from_weights(std::move(req)));
        head = std::move(loaded);
    }
    // Both ways of obtaining the head meet at this check, so a shared table is held to the same
    // [vocab_size, n_embd] shape as a loaded one.
    if (head->shape() != std::make_pair(size_t{config->vocab_size}, size_t{config->n_embd}))
        return Error("LM head shape mismatch");
    return std::make_shared<const Gpt2Model>(std::move(decoder), std::move(tok), config,
                                             std::move(*head), device);
}

// The CPU cache takes the full width n_embd, while the GPU cache takes the head count and the
// width per head: 768 and 12 give 64. max_len is the capacity in positions, and a GPU model
// without a context gets an error.
Result<std::unique_ptr<KVCache>> Gpt2Model::new_cache(size_t batch, size_t max_len) const {
    if (device_ == Device::Cpu)
        return CpuKVCache::new_boxed(config_->n_layer, batch, max_len, config_->n_embd);
    if (!context_) return Error("GPU model missing context");
    VEMRIX_TRY(std::unique_ptr<GpuKVCache> cache,
               GpuKVCache::create(context_, config_->n_layer, batch, config_->n_head,
                                  config_->n_embd / config_->n_head, max_len));
    return std::unique_ptr<KVCache>(std::move(cache));
}

GenerationConfig Gpt2Model::default_generation_config() const {
    GenerationConfig c;
    c.max_new_tokens = 50;
    c.strategy = Sample{50, 0.9f, 0.1f, 0.7f};
    c.max_length = 100;
    c.no_repeat_ngram_size = 0;
    c.repetition_penalty = 1.0f;
    c.add_bos = true;
    return c;
}

// Stops when the model was loaded for the other device. cpu_ops returns null in that case, so
// callers should go through it first; gpu_decoder and gpu_ops pair up the same way.
const CpuDecoder& Gpt2Model::cpu_decoder() const {
    if (!cpu_decoder_) invariant_stop("CPU decoder not initialized - use Device::Cpu");
    return *cpu_decoder_;
}

const GpuDecoder& Gpt2Model::gpu_decoder() const {
    if (!gpu_decoder_) invariant_stop("GPU decoder not initialized - use Device::Wgpu");
    return *gpu_decoder_;
}

Result<ArrayF32> Gpt2Model::embed_tokens(const Array<uint32_t>& ids, size_t position_offset) const {
    if (!cpu_decoder_) return Error("No GPT2 CPU Decoder");
    const CpuEmbeddings& e = cpu_decoder_->embeddings();
    // Ids and positions are checked before the lookup so that bad input comes back as an error.
    // Four ids at offset 10 need position rows 10 to 13.
    VEMRIX_TRY_STATUS(e.check_lookup(ids, position_offset));
    return e.forward(ids, nullptr, position_offset, false);
}

// Folds batch and sequence into one row axis, multiplies by the head, then unfolds. For example
// [2, 5, 768] becomes [10, 768], then [10, 50257], and finally [2, 5, 50257]. The width is
// compared with the head before the product, so a mismatch gives a message with both numbers.
Result<ArrayF32> Gpt2Model::project_to_logits(const ArrayF32& hidden) const {
    if (hidden.ndim() != 3) return shape_error_incompatible_shape();
    const size_t b = hidden.dim(0), s = hidden.dim(1), h = hidden.dim(2);
    VEMRIX_TRY(ArrayF32 x, hidden.reshape(Shape{b * s, h}));
    if (h != lm_head_.in_features())
        return make_error("hidden states have width {}, the LM head takes {}", h,
                          lm_head_.in_features());
    return catch_invariants([&]() -> Result<ArrayF32> {
        return lm_head_.matmul(x).reshape(Shape{b, s, config_->vocab_size});
    });
}

Result<ArrayF32> Gpt2Model::causal_mask(size_t seq_len, size_t past_len) const {
    // One new token after seven cached ones gives a [1, 8] mask, since attention looks at the
    // cached positions as well as the new ones.
    return ones_mask(1, seq_len + past_len);
}

// A missing head is returned as an error, but a hidden tensor of the wrong rank stops as a broken
// invariant. The output takes its last size from the head's first axis, so [1, 1, 768] gives [1,
// 1, vocab]. The logits can be read only after the frame's commands have run.
Result<GpuTensor> Gpt2Model::project_to_logits_gpu(GpuFrameContext& frame,
                                                   const GpuTensor& hidden) const {
    if (!gpu_lm_head_ || !gpu_lm_head_kernel_)
        return Error("internal error: the GPU LM head is not loaded");
    if (hidden.rank() != 3) invariant_stop("tensor is not rank 3");
    auto res = frame.resources();
    GpuTensor out = res.pool.get({hidden.shape()[0], hidden.shape()[1], gpu_lm_head_->shape()[0]});
    VEMRIX_TRY_STATUS(gpu_lm_head_kernel_->encode(res.encoder, hidden, *gpu_lm_head_, out));
    return out;
}

}  // namespace vemrix
