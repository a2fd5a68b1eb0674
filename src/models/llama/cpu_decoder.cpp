/*
 * Builds the CPU layer stack from weights and runs hidden states through a range of its layers.
 * create checks the layout, loads the final norm, then builds the layers in parallel and collects
 * them in index order. forward_layers validates shape, layer range and positions first, then feeds
 * each layer's output to the next, with key and value rows taken from the cache or from scratch
 * arrays. All layers share one rotary table, so the first layer's table speaks for the stack.
 */
#include "models/llama/cpu_decoder.h"

#include "engine/base/invariant_guard.h"
#include "engine/base/pool.h"
#include "engine/cpu/decoder/layer_loaders.h"
#include "engine/kv_cache/cpu_kv_cache.h"

namespace vemrix {

namespace {

// The view borrows the layout's string, so the layout must stay alive while a loader uses it.
std::optional<std::string_view> llama_opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

Result<std::unique_ptr<LlamaCpuDecoder>> LlamaCpuDecoder::create(
    const ModelWeights& weights, ModelMetadata metadata, ModelLayout layout,
    std::shared_ptr<const RoPE> rope, std::optional<DType> target_dtype) {
    if (!layout.decoder) return Error("llama layout must have a decoder section");
    const DecoderLayout& dl = *layout.decoder;
    if (!dl.final_norm_weight) return Error("llama layout must name the final norm weight");
    VEMRIX_TRY(ArrayF32 norm_weight, weights.get_array1(*dl.final_norm_weight));

    const LayerLoadContext ctx{weights, target_dtype, F32MatmulStrategy::Native};
    const DecoderAttentionDims dims{metadata.hidden_size, metadata.num_attention_heads,
                                    metadata.num_kv_heads};
    auto load_layer = [&](uint64_t i) -> Result<RopeDecoderLayer> {
        VEMRIX_TRY(DecoderAttention attn, DecoderAttention::create(ctx, dims, dl.self_attn, i));
        VEMRIX_TRY(SwiGluFeedForward ffn, load_swiglu(ctx, dl.ffn, Activation::Silu, i));
        VEMRIX_TRY(Normalization attn_norm,
                   load_layer_norm(ctx, dl.self_attn.norm_weight,
                                   llama_opt_view(dl.self_attn.norm_bias), i, metadata.norm_eps));
        VEMRIX_TRY(Normalization ffn_norm,
                   load_layer_norm(ctx, dl.ffn.norm_weight, llama_opt_view(dl.ffn.norm_bias), i,
                                   metadata.norm_eps));
        // `rope` is copied as a shared pointer: each layer co-owns the same table, which
        // forward_layers relies on when it asks only the first layer for the limit.
        return RopeDecoderLayer{std::move(attn), std::move(ffn), rope, std::move(attn_norm),
                                std::move(ffn_norm)};
    };
    // Layers load side by side on the worker pool (what a layer converts,
    // such as Q8_0 row groups or reordered query/key rows, is built there);
    // the first failing layer's error is the result, as in a plain loop.
    std::vector<std::optional<Result<RopeDecoderLayer>>> built(metadata.num_layers);
    // Each task writes only its own slot, so the tasks need no lock and may finish in any order.
    pool::parallel_for(0, metadata.num_layers, [&](size_t i) { built[i].emplace(load_layer(i)); });
    std::vector<RopeDecoderLayer> layers;
    layers.reserve(metadata.num_layers);
    // Walking by index makes the error independent of timing: if layers 3 and 7 both fail, layer
    // 3's error is returned.
    for (auto& layer : built) {
        if (!layer->ok()) return std::move(*layer).error();
        layers.push_back(std::move(*layer).value());
    }
    // Copied out first, since the order in which the call below evaluates its arguments, one of
    // which moves metadata, is not fixed.
    const float eps = metadata.norm_eps;
    return std::unique_ptr<LlamaCpuDecoder>(new LlamaCpuDecoder(
        std::move(metadata), std::move(layers), RMSNorm(std::move(norm_weight), eps)));
}

Result<ArrayF32> LlamaCpuDecoder::forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                                 size_t position_offset, KVCache* cache,
                                                 size_t start_layer, size_t end_layer) const {
    if (hidden.ndim() != 3) return shape_error_incompatible_shape();
    // An empty range (start equal to end) is accepted and gives back a copy of the input.
    if (end_layer > layers_.size() || start_layer > end_layer)
        return make_error("layer range {}..{} does not fit {} layers", start_layer, end_layer,
                          layers_.size());
    const size_t batch = hidden.dim(0), seq = hidden.dim(1);
    CpuKVCache* kv = cache ? kv_cache_as<CpuKVCache>(*cache) : nullptr;
    if (!layers_.empty()) {
        const RoPE& rope = *layers_.front().rope;
        // Compared by subtraction so that a huge offset plus seq cannot wrap; the first test keeps
        // the subtraction from going below zero. With a table of 4096 and an offset of 4090, 6
        // positions fit and 7 do not.
        if (position_offset > rope.max_positions() || seq > rope.max_positions() - position_offset)
            return make_error("positions {}..{} are past the rotary table of {} positions",
                              position_offset, position_offset + seq, rope.max_positions());
    }
    return catch_invariants([&]() -> Result<ArrayF32> {
        ArrayF32 h = hidden.to_owned();
        for (size_t i = start_layer; i < end_layer; ++i) {
            const RopeDecoderLayer& layer = layers_[i];
            const size_t kv_width = layer.self_attn.num_kv_heads * layer.self_attn.head_dim;
            ArrayF32 k_view, v_view;
            if (kv) {
                VEMRIX_TRY(auto views, kv->layer_views_extended(i, seq));
                k_view = std::move(views.first);
                v_view = std::move(views.second);
            } else {
                // Without a cache the layer still needs rows for its keys and values: fresh ones
                // for just these seq positions, dropped after the layer.
                k_view = ArrayF32::zeros(Shape{batch, seq, kv_width});
                v_view = ArrayF32::zeros(Shape{batch, seq, kv_width});
            }
            VEMRIX_TRY(ArrayF32 next, layer.forward(h, &mask, position_offset, k_view, v_view));
            h = std::move(next);
        }
        // Moved once, after the loop, so that all layers of this call work from the same cached
        // length. A failing layer returns before this step.
        if (kv) VEMRIX_TRY_STATUS(kv->increment_len(seq));
        return h;
    });
}

}  // namespace vemrix
