/*
 * Builds a GPT-2 decoder for the CPU from named weights and runs its layers. Construction loads
 * the embedding tables and the final norm, then for each layer splits the fused query/key/value
 * tensor into separate projections and loads the feed-forward block and both norms; the first
 * tensor that fails to load or fit ends it with an error. The forward pass sends hidden states
 * through a range of layers, each adding an attention and a feed-forward result to its input, and
 * writes new keys and values to the cache only at the end.
 */
#include "models/gpt2/cpu_decoder.h"

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/kv_cache/cpu_kv_cache.h"
#include "engine/weights/layer_names.h"

namespace vemrix {

namespace {

constexpr const char* kGpt2CpuDecoderLogTarget = "vemrix_models::models::gpt2::cpu_decoder";

// An absent template becomes an empty name, which load_optional_norm and bias_or_zeros both read
// as "no such tensor".
std::string template_name(const std::optional<std::string>& tmpl, uint64_t layer) {
    return tmpl ? layer_name(*tmpl, layer) : std::string();
}

// No norm for an empty weight name; LayerNorm with a bias, RMSNorm without.
Result<std::optional<Normalization>> load_optional_norm(const ModelWeights& w,
                                                        const std::string& weight,
                                                        const std::string& bias, float eps) {
    if (weight.empty()) return std::optional<Normalization>();
    VEMRIX_TRY(ArrayF32 gamma, w.get_array1(weight));
    if (bias.empty()) return std::optional<Normalization>(RMSNorm(std::move(gamma), eps));
    VEMRIX_TRY(ArrayF32 beta, w.get_array1(bias));
    // The norm pairs one scale with one shift per feature, so unequal lengths are refused here,
    // where both tensor names can still be reported.
    if (beta.size() != gamma.size())
        return make_error("LayerNorm weight '{}' has {} values but its bias '{}' has {}", weight,
                          gamma.size(), bias, beta.size());
    return std::optional<Normalization>(LayerNorm(std::move(gamma), std::move(beta), eps));
}

// Zeros stand in for a bias the layout does not name, so the projection code needs no separate
// path without one. A named tensor is returned as loaded: len sizes only the zeros, and checking a
// loaded length is left to the caller.
Result<ArrayF32> bias_or_zeros(const ModelWeights& w, const std::string& name, size_t len) {
    if (name.empty()) return ArrayF32::zeros(Shape{len});
    return w.get_array1(name);
}

// The residual sum a + b into a new row-major array (shapes agree by construction).
ArrayF32 add_arrays(const ArrayF32& a, const ArrayF32& b) {
    if (a.shape() != b.shape()) invariant_stop("residual shapes differ");
    ArrayF32 out = a.to_owned();
    // The loop below walks both buffers by one flat index, so b has to be in row-major order too;
    // a transposed view would otherwise add the wrong elements.
    const ArrayF32 bs = b.as_standard_layout();
    float* o = out.data();
    const float* p = bs.data();
    for (size_t i = 0, n = out.size(); i < n; ++i) o[i] += p[i];
    return out;
}

// Columns [from, from + n) of a [rows, cols] matrix, copied.
ArrayF32 gpt2_columns(const ArrayF32& m, size_t from, size_t n) {
    return m.slice_axis(1, from, from + n).to_owned();
}

}  // namespace

Result<std::unique_ptr<Gpt2CpuDecoder>> Gpt2CpuDecoder::create(
    const ModelWeights& weights, std::shared_ptr<const Gpt2Config> config) {
    VEMRIX_INFO(kGpt2CpuDecoderLogTarget, "Building GPT-2 CPU decoder...");
    // Checked before gpt2_metadata, which stops on an invariant for zero heads instead of
    // returning an error; the config may have been built without deserialize.
    if (config->n_head == 0)
        return Error("GPT-2 configuration has no attention heads (n_head is 0)");
    ModelMetadata meta = gpt2_metadata(*config);
    ModelLayout layout = gpt2_model_layout(*config);
    if (!layout.decoder) return Error("GPT-2 layout must have a decoder section");
    const DecoderLayout& dl = *layout.decoder;
    const size_t h = config->n_embd;
    const float eps = config->layer_norm_epsilon;

    VEMRIX_TRY(ArrayF32 wte, weights.get_array2(layout.token_embedding));
    std::optional<ArrayF32> wpe;
    if (dl.position_embedding) {
        VEMRIX_DEBUG(kGpt2CpuDecoderLogTarget, "[CPU Decoder] Position embeddings: {}",
                     *dl.position_embedding);
        VEMRIX_TRY(ArrayF32 p, weights.get_array2(*dl.position_embedding));
        wpe = std::move(p);
    } else {
        VEMRIX_DEBUG(kGpt2CpuDecoderLogTarget, "[CPU Decoder] Position embeddings: None");
    }
    VEMRIX_TRY(CpuEmbeddings embeddings,
               CpuEmbeddings::from_tables(std::make_shared<const ArrayF32>(std::move(wte)),
                                          std::move(wpe), std::nullopt));

    VEMRIX_DEBUG(kGpt2CpuDecoderLogTarget, "  Loading final layer norm...");
    VEMRIX_TRY(std::optional<Normalization> final_norm,
               load_optional_norm(weights, dl.final_norm_weight.value_or(""),
                                  dl.final_norm_bias.value_or(""), eps));
    // An empty weight name makes the loader return no norm without failing, so the missing final
    // norm has to be caught here.
    if (!final_norm) return Error("Final layer normalization is required");

    VEMRIX_DEBUG(kGpt2CpuDecoderLogTarget, "  Building {} decoder layers...", config->n_layer);
    std::vector<Gpt2CpuDecoderLayer> layers;
    layers.reserve(config->n_layer);
    for (uint64_t i = 0; i < config->n_layer; ++i) {
        const AttentionLayout& a = dl.self_attn;
        const FeedForwardLayout& f = dl.ffn;
        const std::string qkv_name = layer_name(a.q_weight, i);
        VEMRIX_TRY(ArrayF32 qkv, weights.get_array2(qkv_name));
        const std::string qkv_bias_name = template_name(a.q_bias, i);
        VEMRIX_TRY(ArrayF32 qkv_bias, bias_or_zeros(weights, qkv_bias_name, 3 * h));
        // Must hold before the columns are cut below. GPT-2 stores this weight as [inputs,
        // outputs], so the three projections lie side by side: for h = 768 the shape is [768,
        // 2304], with query in columns 0 to 767, key in 768 to 1535 and value in 1536 to 2303.
        if (qkv.dim(0) != h || qkv.dim(1) != 3 * h)
            return make_error(
                "'{}' has shape [{}, {}], the fused query/key/value projection needs [{}, {}]",
                qkv_name, qkv.dim(0), qkv.dim(1), h, 3 * h);
        // The bias is cut at the same offsets, h and 2h, so its length needs the same check before
        // slicing.
        if (qkv_bias.size() != 3 * h)
            return make_error("'{}' has {} values, the fused query/key/value projection needs {}",
                              qkv_bias_name, qkv_bias.size(), 3 * h);
        VEMRIX_TRY(ArrayF32 o, weights.get_array2(layer_name(a.o_weight, i)));
        VEMRIX_TRY(ArrayF32 o_bias, bias_or_zeros(weights, template_name(a.o_bias, i), h));
        VEMRIX_TRY(
            MultiHeadAttention attn,
            MultiHeadAttention::create(
                h, config->n_head, gpt2_columns(qkv, 0, h), qkv_bias.slice_axis(0, 0, h).to_owned(),
                gpt2_columns(qkv, h, h), qkv_bias.slice_axis(0, h, 2 * h).to_owned(),
                gpt2_columns(qkv, 2 * h, h), qkv_bias.slice_axis(0, 2 * h, 3 * h).to_owned(),
                std::move(o), std::move(o_bias), config->n_head));
        VEMRIX_TRY(ArrayF32 fc1, weights.get_array2(layer_name(f.up_weight, i)));
        VEMRIX_TRY(ArrayF32 fc2, weights.get_array2(layer_name(f.down_weight, i)));
        // 4 * h sizes only the substitute zeros and matches GPT-2's usual inner width; a bias
        // named by the layout keeps its own length.
        VEMRIX_TRY(ArrayF32 fc1_bias, bias_or_zeros(weights, template_name(f.up_bias, i), 4 * h));
        VEMRIX_TRY(ArrayF32 fc2_bias, bias_or_zeros(weights, template_name(f.down_bias, i), h));
        // The feed-forward constructor reports some failures by throwing InvariantError. The
        // lambda turns that into an Error so that create fails through its Result; other exception
        // types pass through.
        VEMRIX_TRY(LegacyFeedForward ffn, ([&]() -> Result<LegacyFeedForward> {
                       try {
                           return LegacyFeedForward::create(std::move(fc1), std::move(fc1_bias),
                                                            std::move(fc2), std::move(fc2_bias),
                                                            meta.activation);
                       } catch (const InvariantError& e) {
                           return Error(e.what());
                       }
                   }()));
        VEMRIX_TRY(std::optional<Normalization> attn_norm,
                   load_optional_norm(weights, layer_name(a.norm_weight, i),
                                      template_name(a.norm_bias, i), eps));
        if (!attn_norm) return Error("Attn Norm required");
        VEMRIX_TRY(std::optional<Normalization> ffn_norm,
                   load_optional_norm(weights, layer_name(f.norm_weight, i),
                                      template_name(f.norm_bias, i), eps));
        if (!ffn_norm) return Error("FFN Norm required");
        layers.push_back(Gpt2CpuDecoderLayer{std::move(attn), std::move(*attn_norm),
                                             FeedForward(std::move(ffn)), std::move(*ffn_norm)});
    }
    VEMRIX_DEBUG(kGpt2CpuDecoderLogTarget, "✓ Gpt2CpuDecoder built successfully");
    // dl refers into layout, so layout may be moved only now that the last layer has been built.
    return std::unique_ptr<Gpt2CpuDecoder>(
        new Gpt2CpuDecoder(std::move(embeddings), std::move(layers), std::move(*final_norm),
                           std::move(config), std::move(meta), std::move(layout)));
}

// Runs layers start_layer up to but not including end_layer on a [batch, sequence, hidden] array.
// The position offset is ignored and no position embedding is added here, so hidden must already
// contain it. The result has not been through the final norm.
Result<ArrayF32> Gpt2CpuDecoder::forward_layers(const ArrayF32& hidden, const ArrayF32& mask,
                                                size_t /*position_offset*/, KVCache* cache,
                                                size_t start_layer, size_t end_layer) const {
    if (hidden.ndim() != 3) return shape_error_incompatible_shape();
    CpuKVCache* kv = cache ? kv_cache_as<CpuKVCache>(*cache) : nullptr;
    const size_t seq = hidden.dim(1);
    // Invariant stops inside the lambda, such as unequal residual shapes in add_arrays, are meant
    // to reach the caller as an error result.
    return catch_invariants([&]() -> Result<ArrayF32> {
        ArrayF32 h = hidden.to_owned();
        std::vector<std::pair<ArrayF32, ArrayF32>> collected;
        // An end_layer past the last layer is clamped. When start_layer is not below the end, no
        // layer runs and the result is a copy of hidden.
        const size_t end = std::min(end_layer, layers_.size());
        for (size_t i = start_layer; i < end; ++i) {
            const Gpt2CpuDecoderLayer& layer = layers_[i];
            std::optional<std::pair<ArrayF32, ArrayF32>> past;
            // The cache is addressed by the layer's absolute index, not by its place in the
            // requested range.
            if (kv) past = kv->get_layer(i);
            const ArrayF32 x = layer.attn_norm.forward(h);
            VEMRIX_TRY(MultiHeadAttention::Output a,
                       layer.attention.forward(x, &mask, past ? &*past : nullptr));
            // Pre-norm order: attention sees the normalized x, but its output is added to the
            // unnormalized h. Adding to x instead would lose the residual path; the feed-forward
            // step below follows the same pattern.
            h = add_arrays(h, a.output);
            const ArrayF32 y = layer.ffn_norm.forward(h);
            VEMRIX_TRY(ArrayF32 f, layer.feed_forward.forward(y));
            h = add_arrays(h, f);
            collected.emplace_back(std::move(a.new_k), std::move(a.new_v));
        }
        if (kv) {
            // Writing waits until every layer has succeeded, so a failing layer leaves the cache
            // as it was. collected counts from 0, hence the offset: with start_layer 6, entry 2
            // belongs to layer 8.
            for (size_t j = 0; j < collected.size(); ++j)
                VEMRIX_TRY_STATUS(
                    kv->update(start_layer + j, collected[j].first, collected[j].second));
            // The length grows once per call by the number of new tokens, not once per layer, and
            // only after all updates have succeeded.
            VEMRIX_TRY_STATUS(kv->increment_len(seq));
        }
        return h;
    });
}

}  // namespace vemrix
