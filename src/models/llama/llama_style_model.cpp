/*
 * Loads a Llama-style model and answers the generation loop's questions about it: stop ids,
 * caches, masks, embeddings and logits. load_llama_style_parts reads weights, then configuration,
 * builds rotary tables, decoder and pipeline while a second thread parses the tokenizer, and hands
 * over one LlamaStyleParts. The constructor takes these parts over, and the const methods then
 * work from them, branching on the LlamaFamily record where families differ. A load fills either
 * the CPU or the GPU decoder, and the device of the layers decides which cache type new_cache
 * makes.
 */
#include "models/llama/llama_style_model.h"

#include <chrono>
#include <future>

#include "engine/base/alloc_stats.h"
#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/config/generation_defaults.h"
#include "engine/cpu/attention/masks.h"
#include "engine/positions/rope_loader.h"
#include "engine/gpu/layers/gpu_kv_cache.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/text/debug_text.h"
#include "models/llama/cpu_decoder.h"
#include "models/llama/gpu_decoder.h"

namespace vemrix {

namespace {

constexpr std::string_view kLlamaStyleLoadLogTarget = "vemrix_transformers::models::llama::load";

}  // namespace

// The family record is held by reference, not copied, so it must outlive the model; the parts are
// moved in and owned here.
LlamaStyleModel::LlamaStyleModel(const LlamaFamily& family, LlamaStyleParts parts)
    : family_(family),
      pipeline_(std::move(parts.pipeline)),
      tokenizer_(std::move(parts.tokenizer)),
      file_generation_(std::move(parts.file_generation)),
      config_(std::move(parts.config)),
      ids_(std::move(parts.ids)),
      chat_template_(std::move(parts.chat_template)) {}

std::optional<uint32_t> LlamaStyleModel::eos_token_id() const {
    // No configured end id gives an empty optional, not an error. With ids {5, 9} the result is 5,
    // and 9 reaches callers through eos_token_ids or the stop set.
    if (ids_.eos.empty()) return std::nullopt;
    if (family_.warn_on_multiple_eos && ids_.eos.size() > 1)
        VEMRIX_WARN(family_.log_target,
                    "Model has multiple EOS token IDs; returning the first one.");
    return ids_.eos.front();
}

std::unordered_set<uint32_t> LlamaStyleModel::stop_token_ids() const {
    // A family without stop tokens keeps the base class rule. Otherwise the set starts from every
    // end id and adds the tokens the vocabulary knows: end id 2 and a stop token with id 7 give
    // {2, 7}. Unknown tokens are skipped and duplicates collapse.
    if (family_.stop_tokens.empty()) return LanguageModel::stop_token_ids();
    std::unordered_set<uint32_t> ids(ids_.eos.begin(), ids_.eos.end());
    for (std::string_view t : family_.stop_tokens)
        if (const auto id = tokenizer_.token_to_id(t)) ids.insert(*id);
    return ids;
}

Result<std::unique_ptr<KVCache>> LlamaStyleModel::new_cache(size_t batch, size_t max_len) const {
    const ModelMetadata m = config_->metadata();
    // The CPU cache takes one row width covering all key/value heads: 8 heads of 64 values make
    // rows of 512. The GPU cache below takes the head count and head size separately.
    if (device() == Device::Cpu)
        return CpuKVCache::new_boxed(m.num_layers, batch, max_len, m.num_kv_heads * m.head_dim);
    if (!pipeline_.context) return Error(std::string(family_.gpu_cache_error));
    // A set override replaces max_len even when it is smaller: max_len 4096 with an override of
    // 512 gives a capacity of 512. Families without the flag ignore the override.
    const size_t capacity = family_.uses_cache_override && pipeline_.cache_capacity_override
                                ? *pipeline_.cache_capacity_override
                                : max_len;
    VEMRIX_TRY(std::unique_ptr<GpuKVCache> cache,
               GpuKVCache::create(pipeline_.context, m.num_layers, batch, m.num_kv_heads,
                                  m.head_dim, capacity));
    return std::unique_ptr<KVCache>(std::move(cache));
}

GenerationConfig LlamaStyleModel::default_generation_config() const {
    if (family_.reads_generation_config && file_generation_) return *file_generation_;
    // Works on a copy, since the family's record is shared by its models while the context size
    // belongs to this one.
    GenerationConfig c = family_.builtin_generation;
    c.max_length = max_position_embeddings();
    return c;
}

const CpuDecoder& LlamaStyleModel::cpu_decoder() const {
    // Reaching this without a CPU decoder is a caller's mistake, so it stops instead of returning
    // an error. cpu_ops() is null in that case, and callers should test it first; gpu_ops() plays
    // the same part for gpu_decoder().
    if (!pipeline_.cpu_decoder)
        invariant_stop("CPU decoder not available - check ExecutionPlan or load with Device::Cpu");
    return *pipeline_.cpu_decoder;
}

const GpuDecoder& LlamaStyleModel::gpu_decoder() const {
    if (!pipeline_.gpu_decoder)
        invariant_stop("GPU decoder not available - check ExecutionPlan or load with Device::Wgpu");
    return *pipeline_.gpu_decoder;
}

Result<ArrayF32> LlamaStyleModel::embed_tokens(const Array<uint32_t>& ids,
                                               size_t /*position_offset*/) const {
    const auto& cpu = pipeline_.embeddings.cpu();
    if (!cpu) return Error("embeddings not loaded on CPU");
    // Ids are checked before the lookup so that a bad id comes back as an error value;
    // catch_invariants turns an invariant stop inside the lookup into one as well.
    VEMRIX_TRY_STATUS(cpu->check_lookup(ids, 0));
    return catch_invariants([&] { return pipeline_.embeddings.embed_cpu(ids, nullptr); });
}

Result<ArrayF32> LlamaStyleModel::project_to_logits(const ArrayF32& hidden) const {
    return pipeline_.lm_head.forward_cpu(hidden);
}

Result<ArrayF32> LlamaStyleModel::causal_mask(size_t seq_len, size_t past_len) const {
    if (family_.ones_mask) return ones_mask(1, seq_len);
    // The second argument is the total length, cached positions included: 1 new token after 9
    // cached ones asks for a mask of 1 by 10. The all-ones variant covers the new positions alone
    // and does not use past_len.
    return create_causal_mask(seq_len, past_len + seq_len);
}

Result<GpuTensor> LlamaStyleModel::project_to_logits_gpu(GpuFrameContext& frame,
                                                         const GpuTensor& hidden) const {
    const LoadedLMHead& head = pipeline_.lm_head;
    // With the head's weights on the GPU the projection is only recorded into the frame, and
    // nothing is read back.
    if (head.gpu_weights) {
        auto res = frame.resources();
        return head.forward_gpu(res.encoder, res.pool, hidden);
    }
    if (family_.checks_lm_head_fallback) {
        if (!head.cpu_weights) return Error("No LM head available on any device");
        VEMRIX_DEBUG(family_.log_target, "Using CPU fallback for LM head projection");
    }
    // The hidden states are only recorded so far: submit that work and read
    // them back before the CPU head reads them.
    VEMRIX_TRY(ArrayF32 host, frame.read_back_now(hidden));
    VEMRIX_TRY(ArrayF32 logits, head.forward_cpu(host));
    // The logits go back up as a tensor, so callers get the same type whichever device ran the
    // head.
    return GpuTensor::from_array_3d_f32(frame.context(), logits);
}

Result<std::pair<std::unique_ptr<CpuDecoder>, std::unique_ptr<GpuDecoder>>> llama_style_decoders(
    const ModelWeights& weights, const ModelMetadata& metadata, const ModelLayout& layout,
    std::shared_ptr<const RoPE> rope, std::shared_ptr<const GpuRoPE> gpu_rope,
    const std::shared_ptr<WgpuContext>& context, const LoadConfig& options, bool on_gpu) {
    // Both pointers start null and at most one is filled. GPU without a context leaves both null
    // and reports no error here, so the caller has to rule that case out, as load_rest does.
    std::pair<std::unique_ptr<CpuDecoder>, std::unique_ptr<GpuDecoder>> out;
    if (!on_gpu) {
        VEMRIX_TRY(auto cpu, LlamaCpuDecoder::create(weights, metadata, layout.clone(),
                                                     std::move(rope), options.weight_dtype));
        out.first = std::move(cpu);
    } else if (context) {
        VEMRIX_TRY(auto gpu, LlamaGpuDecoder::create(context, weights, metadata, layout.clone(),
                                                     std::move(gpu_rope), options.weight_dtype));
        out.second = std::move(gpu);
    }
    return out;
}

Result<LlamaStyleParts> load_llama_style_parts(const std::filesystem::path& path,
                                               const LlamaStyleConfigReader& read_config,
                                               std::optional<ModelType> model_type, Device device,
                                               std::shared_ptr<WgpuContext> context,
                                               const std::optional<LoadConfig>& options) {
    const LoadConfig opts = options.value_or(LoadConfig{});
    const bool on_gpu = device == Device::Wgpu;
    const auto start = std::chrono::steady_clock::now();
    // Measured from the start of the load, so the logged times are running totals and a stage's
    // own cost is the difference between two lines.
    const auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    const auto heap_mib = [] {
        return static_cast<double>(CountingAllocator::current_bytes()) / 1048576.0;
    };
    // The vocabulary is read on a thread of its own from the start, while
    // the weights load (either takes about as long as the other). The errors
    // keep their order: the weights' and the configuration's first, then a
    // missing or unreadable tokenizer, then the rest.
    std::error_code ec;
    // For a file the tokenizer is looked up beside it: models/a.gguf leads to
    // models/tokenizer.json. The error_code overload does not throw, and a path that does not
    // exist counts as a directory, leaving the error to ModelWeights::open.
    const std::filesystem::path dir =
        std::filesystem::is_regular_file(path, ec) ? path.parent_path() : path;
    const std::filesystem::path tok_path = dir / "tokenizer.json";
    const bool tok_exists = std::filesystem::exists(tok_path, ec);
    // Declared after the two lambdas the thread borrows: on an early return the future is
    // destroyed first, and its destructor waits for the thread while they still exist. The
    // tokenizer path is captured by copy.
    std::future<Result<tokenizer::Tokenizer>> tok_future;
    if (tok_exists)
        tok_future = std::async(std::launch::async, [tok_path, &elapsed_ms, &heap_mib]() {
            auto tok = tokenizer::Tokenizer::from_model_file(tok_path);
            VEMRIX_DEBUG(kLlamaStyleLoadLogTarget,
                         "tokenizer read: {:.1f} ms (library heap {:.1f} MiB)", elapsed_ms(),
                         heap_mib());
            return tok;
        });

    Result<ModelWeights> opened = ModelWeights::open(path);
    // A GGUF file's own errors do not name it (a folder's do).
    if (!opened.ok() && path != dir)
        return Error(fmt::format("cannot read {}", debug_quoted_path(path)),
                     std::move(opened).error());
    VEMRIX_TRY(ModelWeights weights, std::move(opened));
    VEMRIX_DEBUG(kLlamaStyleLoadLogTarget, "weights opened: {:.1f} ms (library heap {:.1f} MiB)",
                 elapsed_ms(), heap_mib());
    Result<LlamaStyleConfigRead> config_read = read_config(weights);
    if (!config_read.ok()) return weights.config_error(std::move(config_read).error());
    LlamaStyleConfigRead read = std::move(config_read).value();
    const ModelMetadata metadata = read.config->metadata();
    const ModelLayout layout = read.config->layout();
    // Tested only now to keep the error order. Past this line tok_future holds a running or
    // finished task, which the get() in finish_tokenizer relies on.
    if (!tok_exists) return Error("Tokenizer not found at " + tok_path.string());
    const size_t max_positions = metadata.max_position_embeddings;
    // Waits for the thread, then caps encoded prompts at the context size and clears any padding
    // setting. A future gives its value once, so this may run only once.
    auto finish_tokenizer = [&]() -> Result<tokenizer::Tokenizer> {
        VEMRIX_TRY(tokenizer::Tokenizer tok, tok_future.get());
        tokenizer::TruncationParams trunc;
        trunc.max_length = max_positions;
        trunc.stride = 0;
        VEMRIX_TRY_STATUS(tok.set_truncation(trunc));
        tok.set_padding(std::nullopt);
        return tok;
    };

    // Being a lambda, its early error returns end up in `rest` instead of leaving the loader,
    // which lets a tokenizer error be reported ahead of them.
    auto load_rest = [&]() -> Result<std::pair<DecoderPipeline, std::optional<GenerationConfig>>> {
        if (on_gpu && !context) return Error("GPU RoPE requires Context");
        RopeLoadParams rp;
        rp.head_dim = metadata.head_dim;
        rp.max_position_embeddings = metadata.max_position_embeddings;
        rp.rope_theta = metadata.rope_theta;
        rp.rope_scaling = metadata.rope_scaling;
        // Only the CPU rotations read the tables (a GPU upload needs them
        // whole): rows are filled as generation reaches them.
        rp.fill_on_use = !on_gpu;
        VEMRIX_TRY(rp.freq_factors, load_rope_freq_factors(weights));
        VEMRIX_TRY(auto ropes, load_rope_for_device(context, rp, on_gpu));
        VEMRIX_DEBUG(kLlamaStyleLoadLogTarget, "rotary tables: {:.1f} ms (library heap {:.1f} MiB)",
                     elapsed_ms(), heap_mib());

        std::optional<GenerationConfig> file_generation;
        // Absent generation defaults are no failure: the optional stays empty and
        // default_generation_config uses the family's built-in settings.
        if (const auto defaults = HFGenerationDefaults::load(path))
            file_generation = defaults->to_generation_config(metadata.max_position_embeddings);

        VEMRIX_TRY(auto decoders, llama_style_decoders(weights, metadata, layout, ropes.first,
                                                       ropes.second, context, opts, on_gpu));
        VEMRIX_DEBUG(kLlamaStyleLoadLogTarget,
                     "decoder layers: {:.1f} ms (library heap {:.1f} MiB)", elapsed_ms(),
                     heap_mib());
        // On a CPU load the pipeline gets no context, even when the caller passed one.
        VEMRIX_TRY(DecoderPipeline pipeline,
                   build_decoder_pipeline(
                       DecoderPipelineBuilder(weights, read.config, opts)
                           .with_decoders(std::move(decoders.first), std::move(decoders.second))
                           .with_context(on_gpu ? context : nullptr)));
        pipeline.cache_capacity_override = opts.kv_cache_capacity;
        return std::make_pair(std::move(pipeline), std::move(file_generation));
    };
    // Runs before the join so that this work overlaps with the tokenizer thread. The results are
    // then checked in the opposite order: if both failed, the tokenizer's error is the one
    // returned.
    auto rest = load_rest();
    Result<tokenizer::Tokenizer> tok = finish_tokenizer();
    if (!tok.ok()) return std::move(tok).error();
    if (!rest.ok()) return std::move(rest).error();
    // The parsed header, configuration and vocabulary texts are freed by now.
    trim_c_library_heap();
    VEMRIX_DEBUG(kLlamaStyleLoadLogTarget,
                 "embeddings and head: {:.1f} ms (library heap {:.1f} MiB)", elapsed_ms(),
                 heap_mib());
    // Without a catalogue type the model has no chat template, and chat_template() returns null.
    std::unique_ptr<ChatTemplate> tmpl = model_type ? select_chat_template(*model_type) : nullptr;
    return LlamaStyleParts{std::move(rest->first), std::move(tok).value(), std::move(rest->second),
                           std::move(read.config), std::move(read.ids),    std::move(tmpl)};
}

}  // namespace vemrix
