/*
 * Assembles a DecoderPipeline from a filled builder. The execution plan comes first, since it
 * decides which devices need tables and a head; the embeddings load next, because a tied head may
 * reuse them; the head follows. The layer stacks arrive already built and are only moved in,
 * though a GPU stack may lend its embedding tables. The last step validates the result against the
 * plan.
 */
#include "models/pipeline/decoder/builder.h"

#include "engine/base/log.h"
#include "engine/base/alloc_stats.h"

namespace vemrix {

namespace {

constexpr const char* kDecoderBuilderLogTarget = "vemrix_transformers::pipeline::decoder::builder";

// Bytes divided by 1024 * 1024, so 3145728 bytes are logged as 3.00 MB.
double heap_mb() { return static_cast<double>(CountingAllocator::current_bytes()) / 1048576.0; }

std::string dtype_debug(const std::optional<DType>& d) {
    return d ? fmt::format("Some({})", *d) : std::string("None");
}

// The embedding word table as a LinearLayer over the same storage (no copy).
std::optional<LinearLayer> tied_cpu_layer(const LoadedEmbeddings& e) {
    // Without a CPU table there is no CPU half, and the tied head is built from the GPU tensor
    // alone.
    if (!e.cpu()) return std::nullopt;
    // The lambda is compiled for every storage alternative, so a new table type must also be
    // accepted by LinearWeights.
    return std::visit(
        [](const auto& table) -> std::optional<LinearLayer> {
            return LinearLayer(LinearWeights(table), std::nullopt, F32MatmulStrategy::Native);
        },
        e.cpu()->word_embeddings().storage());
}

}  // namespace

// Only names are compared: equal matrices stored under two names count as untied.
bool lm_head_is_tied(const ModelLayout& layout) { return layout.lm_head == layout.token_embedding; }

Status DecoderPipeline::validate(const ExecutionPlan& p) const {
    // Each test looks only at the planned device. A plan with layers on Wgpu fails when just a CPU
    // decoder is present.
    if (p.embeddings == Device::Wgpu ? !embeddings.has_gpu() : !embeddings.has_cpu())
        return make_error("Plan requires {} embeddings but not loaded",
                          p.embeddings == Device::Wgpu ? "GPU" : "CPU");
    if (p.layers == Device::Wgpu ? !gpu_decoder : !cpu_decoder)
        return make_error("Plan requires {} decoder but not loaded",
                          p.layers == Device::Wgpu ? "GPU" : "CPU");
    if (p.lm_head == Device::Wgpu ? !lm_head.gpu_weights : !lm_head.cpu_weights)
        return make_error("Plan requires {} LM head but not loaded",
                          p.lm_head == Device::Wgpu ? "GPU" : "CPU");
    if (p.uses_gpu() && !context) return Error("Plan requires GPU but no WgpuContext available");
    return ok_status();
}

Result<DecoderPipeline> build_decoder_pipeline(DecoderPipelineBuilder b) {
    const ModelMetadata meta = b.config_->metadata();
    const ModelLayout layout = b.config_->layout();
    const ExecutionPlan plan = ExecutionPlan::derive(b.context_ != nullptr, b.load_config_);
    // Must precede the embedding setup, which dereferences layout.decoder.
    if (!layout.decoder) return Error("Pipeline requires a DecoderLayout in ModelLayout");
    const double mb0 = heap_mb();
    VEMRIX_DEBUG(kDecoderBuilderLogTarget, "[Builder] Pre-Embeddings RAM: {:.2f} MB", mb0);

    EmbeddingConfig emb_cfg;
    emb_cfg.word_embedding = layout.token_embedding;
    emb_cfg.position_embedding = layout.decoder->position_embedding;
    emb_cfg.token_type_embedding = layout.decoder->token_type_embedding;
    emb_cfg.hidden_size = meta.hidden_size;
    emb_cfg.position_offset = meta.position_offset;
    emb_cfg.scale_embeddings = meta.scale_embeddings;

    const bool tied = lm_head_is_tied(layout);
    bool emb_cpu = plan.embeddings == Device::Cpu, emb_gpu = plan.embeddings == Device::Wgpu;
    // A tied head reads the token table, so the table must also exist on the head's device. With
    // embeddings on Cpu and the head on Wgpu, both flags end up true.
    if (tied) {
        emb_cpu = emb_cpu || plan.lm_head == Device::Cpu;
        emb_gpu = emb_gpu || plan.lm_head == Device::Wgpu;
    }
    // One GPU copy of the token table: a GPU stack that holds the tables
    // already lends them (with their buffers) to the pipeline and a tied head.
    const LoadedEmbeddings* stack_tables =
        b.gpu_decoder_ ? b.gpu_decoder_->embeddings_if_any() : nullptr;
    std::optional<LoadedEmbeddings> loaded;
    // stack_tables is borrowed from the GPU decoder, which the builder still owns at this point;
    // it is moved into the pipeline only at the end.
    if (emb_gpu && stack_tables != nullptr && stack_tables->has_gpu()) {
        std::optional<LoadedEmbeddings> cpu;
        if (emb_cpu) {
            // Loads just the CPU half (true, false), since the GPU half comes from the stack.
            VEMRIX_TRY(LoadedEmbeddings c,
                       LoadedEmbeddings::load(b.context_, *b.weights_, emb_cfg, true, false,
                                              b.load_config_.weight_dtype));
            cpu = std::move(c);
        }
        loaded = LoadedEmbeddings::sharing_gpu(*stack_tables, std::move(cpu));
    } else {
        VEMRIX_TRY(LoadedEmbeddings e,
                   LoadedEmbeddings::load(b.context_, *b.weights_, std::move(emb_cfg), emb_cpu,
                                          emb_gpu, b.load_config_.weight_dtype));
        loaded = std::move(e);
    }
    LoadedEmbeddings embeddings = std::move(*loaded);
    const double mb1 = heap_mb();
    VEMRIX_DEBUG(kDecoderBuilderLogTarget,
                 "[Builder] Post-Embeddings RAM: {:.2f} MB (Delta: {:.2f} MB)", mb1, mb1 - mb0);
    VEMRIX_DEBUG(kDecoderBuilderLogTarget, "LM head quantization: {}",
                 dtype_debug(b.load_config_.lm_head_dtype));

    const LMHeadConfig head_cfg{layout.lm_head, meta.vocab_size, meta.hidden_size};
    bool load_by_name = !tied;
    std::optional<DType> tied_head_dtype = b.load_config_.lm_head_dtype;
    if (tied) {
        // A failed lookup is not an error here: both decisions below require raw.ok(), so the head
        // then stays on the tied path.
        auto raw = b.weights_->loader().get_raw(layout.lm_head);
        // A CPU table that holds the stored blocks serves as the CPU head
        // itself (one copy of the vocabulary matrix, read in place).
        const bool table_is_stored_blocks =
            raw.ok() && embeddings.cpu() &&
            embeddings.cpu()->word_embeddings().dtype() == raw->dtype &&
            plan.lm_head == Device::Cpu &&
            (!b.load_config_.lm_head_dtype || *b.load_config_.lm_head_dtype == raw->dtype);
        // A Wgpu head over block-quantized storage also lands here, because table_is_stored_blocks
        // demands a CPU head. share_gpu below can then still avoid a second GPU copy.
        if (raw.ok() && dtype_is_block(raw->dtype) && !table_is_stored_blocks) {
            VEMRIX_INFO(
                kDecoderBuilderLogTarget,
                "LM head shares a tensor with the embeddings but loads it quantised, to avoid a "
                "vocab-sized F32 matmul every token");
            load_by_name = true;
        }
        if (table_is_stored_blocks) tied_head_dtype.reset();  // already the wanted kind
    }
    // A starting value only; both branches assign head before it is read.
    Result<LoadedLMHead> head = Error("unset");
    if (load_by_name) {
        // A quantized tied table is on the GPU in its stored blocks, which the
        // projection reads too: the GPU head takes it instead of a second copy.
        const std::optional<DType> want = b.load_config_.lm_head_dtype;
        // Both sides must be block types: the table as it sits on the GPU, and the requested head
        // dtype if one is set. A request for a non-block dtype makes the head load its own
        // weights.
        const bool share_gpu = tied && plan.lm_head == Device::Wgpu && embeddings.gpu() &&
                               dtype_is_block(embeddings.gpu()->word_embeddings().dtype()) &&
                               (!want || dtype_is_block(*want));
        // When share_gpu is true both device flags are false, so the GPU weights and the linear
        // layer are filled in just below.
        head = LoadedLMHead::create(b.context_, *b.weights_, head_cfg, plan.lm_head == Device::Cpu,
                                    plan.lm_head == Device::Wgpu && !share_gpu, want);
        // A failed create must not be dereferenced; its error is returned after the branches join.
        if (head.ok() && share_gpu) {
            VEMRIX_TRY(GpuLinear linear, GpuLinear::create(b.context_));
            head->gpu_weights = embeddings.gpu()->word_embeddings();
            head->gpu_linear = std::move(linear);
        }
    } else {
        VEMRIX_INFO(kDecoderBuilderLogTarget, "Using tied weights between embeddings and LM head");
        // The GPU half shares the word table's buffer when the head runs there.
        std::optional<GpuTensor> tied_gpu;
        if (plan.lm_head == Device::Wgpu && embeddings.gpu())
            tied_gpu = embeddings.gpu()->word_embeddings();
        head = LoadedLMHead::from_tied_weights(b.context_, tied_cpu_layer(embeddings),
                                               std::move(tied_gpu), head_cfg, tied_head_dtype);
    }
    // Covers both ways of building the head, and has to come before value() is taken.
    if (!head.ok()) return std::move(head).error();
    const double mb2 = heap_mb();
    VEMRIX_DEBUG(kDecoderBuilderLogTarget,
                 "[Builder] Post-LMHead RAM: {:.2f} MB (Delta: {:.2f} MB)", mb2, mb2 - mb1);

    // Positional initialization, so the values must follow the member order of DecoderPipeline,
    // which also fixes the release order. The nullopt leaves cache_capacity_override unset.
    DecoderPipeline p{plan,
                      meta.num_layers,
                      meta.hidden_size,
                      meta.vocab_size,
                      std::nullopt,
                      b.context_,
                      std::move(head).value(),
                      std::move(b.gpu_decoder_),
                      std::move(b.cpu_decoder_),
                      std::move(embeddings)};
    // The builder accepts whatever decoders it is given, so a stack missing for the planned device
    // is reported only here, after the tables and the head have loaded.
    VEMRIX_TRY_STATUS(p.validate(plan));
    return p;
}

}  // namespace vemrix
