/*
 * Loads embedding tables for the CPU, the GPU or both, and turns token ids or ready hidden states
 * into one hidden-state tensor. `embed` picks the road from the kind of input and the tables
 * present: hidden states skip the lookup, GPU ids need the GPU tables, and CPU ids prefer the CPU
 * tables. Both lookups share one configuration for position offset and scaling. The private
 * forward helpers read their tables without testing for them, so callers must do that first.
 */
#include "engine/gpu/layers/loaded_embeddings.h"

#include <span>

#include "engine/base/error.h"
#include "engine/base/log.h"

namespace vemrix {

namespace {

constexpr std::string_view kEmbeddingsLoaderLogTarget = "vemrix_transformers::loaders::embeddings";

// The view borrows the characters of the config's string, so it is valid only while that string
// stays in place.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

Result<LoadedEmbeddings> LoadedEmbeddings::load(std::shared_ptr<WgpuContext> context,
                                                const ModelWeights& weights, EmbeddingConfig config,
                                                bool load_cpu, bool load_gpu,
                                                std::optional<DType> dtype) {
    std::optional<CpuEmbeddings> cpu;
    if (load_cpu) {
        log::logf(log::Level::Info, kEmbeddingsLoaderLogTarget, "loading embeddings to CPU RAM");
        VEMRIX_TRY(CpuEmbeddings tables,
                   CpuEmbeddings::create(weights, config.word_embedding,
                                         view_of(config.position_embedding),
                                         view_of(config.token_type_embedding), dtype));
        // A hidden_size of 0 means the width is not known beforehand, and the test is skipped.
        // With 768 configured, a table of 1024 columns is refused here instead of giving rows of
        // the wrong width later.
        if (config.hidden_size != 0 && tables.word_embeddings().hidden() != config.hidden_size)
            return make_error("token embedding '{}' has {} columns, the model's hidden size is {}",
                              config.word_embedding, tables.word_embeddings().hidden(),
                              config.hidden_size);
        cpu = std::move(tables);
    }
    std::optional<GpuEmbeddings> gpu;
    std::optional<GpuEmbeddingKernels> kernels;
    if (load_gpu) {
        // Only the GPU tables need a context; a CPU-only load may pass null, and `embed` then
        // reports the absence when it is called.
        if (!context) return Error("GPU embeddings require WgpuContext");
        log::logf(log::Level::Info, kEmbeddingsLoaderLogTarget, "loading embeddings to GPU VRAM");
        VEMRIX_TRY(GpuEmbeddings tables,
                   GpuEmbeddings::create(context, weights, config.word_embedding,
                                         view_of(config.position_embedding),
                                         view_of(config.token_type_embedding), dtype));
        const size_t width = tables.word_embeddings().shape()[1];
        if (config.hidden_size != 0 && width != config.hidden_size)
            return make_error("token embedding '{}' has {} columns, the model's hidden size is {}",
                              config.word_embedding, width, config.hidden_size);
        // The kernels are built before either GPU member is filled, so a failure here returns an
        // error and no half-filled record.
        VEMRIX_TRY(GpuEmbeddingKernels k, GpuEmbeddings::create_kernels(context));
        gpu = std::move(tables);
        kernels = std::move(k);
    }
    if (!load_cpu && !load_gpu) return Error("must load embeddings to at least one device");
    // The config is moved only now, because the name views and the error messages above read its
    // strings.
    LoadedEmbeddings out(std::move(cpu), std::move(config), std::move(context));
    // Tables and kernels are set as a pair. `embed` tests only gpu_kernels_, and `gpu_forward`
    // then dereferences both.
    out.gpu_ = std::move(gpu);
    out.gpu_kernels_ = std::move(kernels);
    return out;
}

LoadedEmbeddings LoadedEmbeddings::sharing_gpu(const LoadedEmbeddings& source,
                                               std::optional<LoadedEmbeddings> cpu) {
    // Config and context come from `source`, and the config inside `cpu` is dropped. The CPU
    // tables therefore run with the source's position offset and scaling, and should belong to the
    // same model.
    LoadedEmbeddings out(cpu ? std::move(cpu->cpu_) : std::nullopt, source.config_,
                         source.context_);
    out.gpu_ = source.gpu_;
    out.gpu_kernels_ = source.gpu_kernels_;
    return out;
}

LoadedEmbeddings LoadedEmbeddings::from_cpu(CpuEmbeddings cpu, EmbeddingConfig config,
                                            std::shared_ptr<WgpuContext> context) {
    // The table width is not compared with hidden_size on this path, and the GPU members stay
    // empty. Without a context the record still serves `embed_cpu`, while `embed` returns an
    // error.
    return LoadedEmbeddings(std::move(cpu), std::move(config), std::move(context));
}

Result<ArrayF32> LoadedEmbeddings::cpu_forward(const Array<uint32_t>& ids,
                                               const Array<uint32_t>* token_type_ids,
                                               size_t offset) const {
    // cpu_ must hold tables on entry; `embed_cpu` and `embed` both test it. The rank is checked
    // first because the shape message below reads dimensions 0 and 1.
    if (ids.ndim() != 2) return Error("token ids must be [batch, seq]");
    Array<uint32_t> types;
    if (token_type_ids != nullptr) {
        if (!(token_type_ids->shape() == ids.shape()))
            return make_error("token-type ids do not have the shape of the token ids [{}, {}]",
                              ids.dim(0), ids.dim(1));
        // The copy lives in this function's scope, so the pointer handed to the lookup stays valid
        // for the whole call.
        types = token_type_ids->as_standard_layout();
    }
    if (token_type_ids != nullptr) VEMRIX_TRY_STATUS(check_token_types(types));
    return cpu_->forward(ids, token_type_ids != nullptr ? &types : nullptr, offset,
                         config_.scale_embeddings);
}

size_t LoadedEmbeddings::vocab_size() const {
    // The GPU table is asked first when both are loaded. Without tables the result is 0, which
    // makes `check_ids` refuse any id at all, though an empty id array still passes.
    if (gpu_) return gpu_->word_embeddings().shape()[0];
    if (cpu_) return cpu_->word_embeddings().vocab();
    return 0;
}

Status LoadedEmbeddings::check_ids(const Array<uint32_t>& ids,
                                   const Array<uint32_t>* token_type_ids) const {
    const size_t vocab = vocab_size();
    // The loop walks raw memory, which matches the elements only in standard layout; a transposed
    // or sliced array would otherwise be read wrongly. The named local also keeps that memory
    // alive while the span is in use.
    const Array<uint32_t> std_ids = ids.as_standard_layout();
    for (uint32_t id : std::span<const uint32_t>(std_ids.data(), std_ids.size()))
        if (id >= vocab)
            return make_error("token id {} is outside the vocabulary of {} entries", id, vocab);
    if (token_type_ids == nullptr) return ok_status();
    return check_token_types(*token_type_ids);
}

Status LoadedEmbeddings::check_token_types(const Array<uint32_t>& token_type_ids) const {
    size_t rows = 0;
    // Kept apart from `rows` so that a table with no rows, which refuses every type, differs from
    // no table, which accepts every type. With 2 rows, types 0 and 1 pass and 2 is refused.
    bool has_table = false;
    if (gpu_ && gpu_->token_type_embeddings()) {
        has_table = true;
        rows = gpu_->token_type_embeddings()->shape()[0];
    } else if (cpu_ && cpu_->token_type_embeddings()) {
        has_table = true;
        rows = cpu_->token_type_embeddings()->dim(0);
    }
    if (!has_table) return ok_status();
    const Array<uint32_t> std_types = token_type_ids.as_standard_layout();
    for (uint32_t t : std::span<const uint32_t>(std_types.data(), std_types.size()))
        if (t >= rows) return make_error("Token type ID {} is out of range [0, {})", t, rows);
    return ok_status();
}

Result<ArrayF32> LoadedEmbeddings::embed_cpu(const Array<uint32_t>& ids,
                                             const Array<uint32_t>* token_type_ids) const {
    if (!cpu_) return Error("embeddings not loaded on CPU");
    // No earlier tokens are counted here, so the ids are taken as the start of their sequences.
    return cpu_forward(ids, token_type_ids, config_.position_offset);
}

Result<GpuTensor> LoadedEmbeddings::gpu_forward(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                                const GpuTensor& ids, const GpuTensor* token_types,
                                                size_t position) const {
    // gpu_ and gpu_kernels_ must both be set on entry.
    if (ids.rank() != 2 || ids.dtype() != DType::U32)
        return Error("token ids must be a U32 GPU tensor [batch, seq]");
    if (token_types != nullptr && token_types->shape() != ids.shape())
        return make_error("token-type ids do not have the shape of the token ids [{}, {}]",
                          ids.shape()[0], ids.shape()[1]);
    // When the config leaves the width open, the column count of the word table is used.
    const size_t hidden = config_.hidden_size != 0 ? config_.hidden_size
                                                   : gpu_->word_embeddings().shape()[1];
    // Position and configured offset travel as two arguments here, while the CPU road adds them
    // before its call.
    return GpuEmbeddings::forward(*gpu_kernels_, encoder, *gpu_, ids, token_types, position, hidden,
                                  config_.position_offset, config_.scale_embeddings, pool);
}

Result<GpuTensor> LoadedEmbeddings::embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                          const ModelInput& input, const ModelInput* token_types,
                                          size_t position) const {
    if (!context_) return Error("no GPU context for embeddings");
    // Hidden states already on the GPU come back as they are: nothing is recorded, and token types
    // and position have no effect.
    if (const auto* h = std::get_if<HiddenGpu>(&input)) return h->hidden;
    if (const auto* h = std::get_if<HiddenCpu>(&input))
        return GpuTensor::from_array_3d_f32(context_, h->hidden.as_standard_layout());
    if (const auto* t = std::get_if<TokensGpu>(&input)) {
        // CPU tables do not help here, because ids on the GPU are not read back.
        if (!gpu_kernels_) return Error("tokens on GPU but embeddings are CPU-only");
        const GpuTensor* types = nullptr;
        if (token_types != nullptr) {
            const auto* g = std::get_if<TokensGpu>(token_types);
            // Token types must be on the same side as the ids; neither is moved to meet the other.
            if (g == nullptr) return Error("input is GPU but token types are CPU");
            types = &g->ids;
        }
        return gpu_forward(encoder, pool, t->ids, types, position);
    }
    // The three other alternatives have returned by now, so this `get` cannot throw.
    const auto& ids = std::get<TokensCpu>(input).ids;
    const TokensCpu* cpu_types = nullptr;
    if (token_types != nullptr) {
        cpu_types = std::get_if<TokensCpu>(token_types);
        if (cpu_types == nullptr) return Error("input is CPU but token types are GPU");
    }
    // CPU tables win even when GPU tables are loaded too. With a configured offset of 2 and 5
    // earlier tokens, the lookup starts at position 7; the result is uploaded at once and the
    // encoder is not used.
    if (cpu_) {
        VEMRIX_TRY(ArrayF32 hidden, cpu_forward(ids, cpu_types ? &cpu_types->ids : nullptr,
                                                config_.position_offset + position));
        return GpuTensor::from_array_3d_f32(context_, hidden);
    }
    if (!gpu_kernels_) return Error("no embeddings loaded");
    if (ids.ndim() != 2) return Error("token ids must be [batch, seq]");
    // The lookup records no check: token types are checked here, before
    // anything is uploaded or recorded, as the CPU road checks them (ids
    // past the table give zero rows on both roads; decoders check their ids
    // before they record a step).
    if (cpu_types != nullptr) VEMRIX_TRY_STATUS(check_token_types(cpu_types->ids));
    VEMRIX_TRY(GpuTensor gpu_ids, GpuTensor::from_array_2d_u32(context_, ids.as_standard_layout()));
    // Declared outside the block so that the tensor outlives it: the call below takes a pointer to
    // it, or null when no types were given.
    std::optional<GpuTensor> gpu_types;
    if (cpu_types != nullptr) {
        if (cpu_types->ids.ndim() != 2) return Error("token-type ids must be [batch, seq]");
        VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_2d_u32(context_, cpu_types->ids.as_standard_layout()));
        gpu_types = std::move(t);
    }
    return gpu_forward(encoder, pool, gpu_ids, gpu_types ? &*gpu_types : nullptr, position);
}

}  // namespace vemrix
