/*
 * Uploads a Llama-style decoder to the GPU and records its passes into command encoders supplied
 * by the caller. create loads the embeddings, the final norm and then the layers one by one; the
 * first layer builds the kernels and the later ones share them. While loading, it also tracks the
 * widest row count among hidden size, attention projections and feed-forward, which the decoder
 * keeps. A pass goes through embed, forward_layers and final_norm, and these only record work:
 * nothing here submits it.
 */
#include "models/llama/gpu_decoder.h"

#include <algorithm>

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/weights/layer_names.h"

namespace vemrix {

namespace {

// A layout without this bias gives an empty optional, not an error. A bias that exists is
// requested as F32 whatever the target type of the projections.
Result<std::optional<GpuTensor>> llama_gpu_bias(const std::shared_ptr<WgpuContext>& ctx,
                                                const ModelWeights& weights,
                                                const std::optional<std::string>& tmpl,
                                                uint64_t layer, const char* label) {
    if (!tmpl) return std::optional<GpuTensor>();
    VEMRIX_TRY(GpuTensor t,
               GpuTensor::from_weights(ctx, weights, layer_name(*tmpl, layer), DType::F32, label));
    return std::optional<GpuTensor>(std::move(t));
}

// Builds layer `i`. `ffn_rows` is a running maximum that the caller passes from layer to layer.
// `kernels_of` is null for the first layer, which creates its kernels, and otherwise names a
// finished layer whose kernels are reused.
Result<GpuPreNormDecoderLayer> llama_gpu_layer(const std::shared_ptr<WgpuContext>& ctx,
                                               const ModelWeights& weights,
                                               const ModelMetadata& meta, const DecoderLayout& dl,
                                               std::optional<DType> target, uint64_t i,
                                               size_t& ffn_rows,
                                               const GpuPreNormDecoderLayer* kernels_of) {
    const AttentionLayout& a = dl.self_attn;
    const FeedForwardLayout& f = dl.ffn;
    const auto upload = [&](const std::string& tmpl, const char* label) {
        return GpuTensor::from_weights(ctx, weights, layer_name(tmpl, i), target, label);
    };
    VEMRIX_TRY(GpuTensor q, upload(a.q_weight, "q"));
    VEMRIX_TRY(GpuTensor k, upload(a.k_weight, "k"));
    VEMRIX_TRY(GpuTensor v, upload(a.v_weight, "v"));
    VEMRIX_TRY(GpuTensor o, upload(a.o_weight, "o"));
    // Absent biases become zeros as long as their projection's output.
    VEMRIX_TRY(auto q_b, llama_gpu_bias(ctx, weights, a.q_bias, i, "q_b"));
    VEMRIX_TRY(auto k_b, llama_gpu_bias(ctx, weights, a.k_bias, i, "k_b"));
    VEMRIX_TRY(auto v_b, llama_gpu_bias(ctx, weights, a.v_bias, i, "v_b"));
    VEMRIX_TRY(auto o_b, llama_gpu_bias(ctx, weights, a.o_bias, i, "o_b"));
    // The tensors are moved in, so q, k, v, o and their biases are spent after this step.
    VEMRIX_TRY(GpuAttention attention, catch_invariants([&] {
                   return GpuAttention::create(std::move(q), std::move(q_b), std::move(k),
                                               std::move(k_b), std::move(v), std::move(v_b),
                                               std::move(o), std::move(o_b));
               }));
    VEMRIX_TRY(GpuNormalization attn_norm,
               GpuNormalization::from_weights(true, ctx, weights, target,
                                              layer_name(a.norm_weight, i), std::nullopt));
    // The layout's gate is optional, but SwiGLU multiplies the gate branch with the up branch, so
    // both are needed.
    if (!f.gate_weight) return Error("SwiGLU requires gate");
    // The fused gated kernels read gate and up as F32, BF16 or Q4_K, both of
    // one type: other stored types go up as BF16 (F32 for F16, exactly).
    const auto ffn_type = [&](const std::string& tmpl) -> std::optional<DType> {
        // A target the kernels can read is used as it is, whatever the stored type. The steps
        // below handle no target or one they cannot read, such as F16.
        if (target && (*target == DType::F32 || *target == DType::BF16 || *target == DType::Q4_K))
            return target;
        auto raw = weights.loader().get_raw(layer_name(tmpl, i));
        // A failed lookup is treated as F32 here, which leaves the error to the actual load of the
        // tensor below.
        const DType stored = raw.ok() ? raw->dtype : DType::F32;
        if (stored == DType::F32 || stored == DType::BF16 || stored == DType::Q4_K) {
            // No target and a readable stored type: no conversion is requested.
            if (!target) return std::nullopt;
            // An F16 target becomes F32 here; with another unreadable target no conversion is
            // requested and the readable stored type stays.
            return target == DType::F16 ? std::optional<DType>(DType::F32) : std::nullopt;
        }
        // Reached only for stored types the kernels cannot read: F16 goes up as F32, others, such
        // as Q8_0, as BF16.
        return stored == DType::F16 ? DType::F32 : DType::BF16;
    };
    // Each tensor gets its type on its own, so the two can still differ, for example a Q4_K gate
    // beside a BF16 up. The comparison after the uploads settles that.
    std::optional<DType> gate_type = ffn_type(*f.gate_weight), up_type = ffn_type(f.up_weight);
    VEMRIX_TRY(GpuTensor gate, GpuTensor::from_weights(ctx, weights, layer_name(*f.gate_weight, i),
                                                       gate_type, "gate"));
    VEMRIX_TRY(GpuTensor up,
               GpuTensor::from_weights(ctx, weights, layer_name(f.up_weight, i), up_type, "up"));
    // Compares the types the uploads really have, since a request without a type does not tell
    // them. Both are loaded again from the weights, even if one is BF16 already.
    if (gate.dtype() != up.dtype()) {
        // Mixed stored types: both as BF16.
        VEMRIX_TRY(gate, GpuTensor::from_weights(ctx, weights, layer_name(*f.gate_weight, i),
                                                 DType::BF16, "gate"));
        VEMRIX_TRY(up, GpuTensor::from_weights(ctx, weights, layer_name(f.up_weight, i),
                                               DType::BF16, "up"));
    }
    // `down` lies outside the rule for gate and up, so it follows the target type like the
    // attention projections.
    VEMRIX_TRY(GpuTensor down, upload(f.down_weight, "down"));
    // The shapes must be read here, as the tensors are moved into the feed-forward a few lines
    // below.
    ffn_rows = std::max(ffn_rows, gate.shape()[0]);
    VEMRIX_INFO(kLlamaGpuDecoderLogTarget, "gate_t shape: {}", format_shape(gate.shape()));
    VEMRIX_INFO(kLlamaGpuDecoderLogTarget, "up_t shape: {}", format_shape(up.shape()));
    VEMRIX_INFO(kLlamaGpuDecoderLogTarget, "down_t shape: {}", format_shape(down.shape()));
    VEMRIX_TRY(GpuSwiGLUFFN ffn, catch_invariants([&]() -> Result<GpuSwiGLUFFN> {
                   return GpuSwiGLUFFN(std::move(gate), std::move(up), std::move(down));
               }));
    VEMRIX_TRY(GpuNormalization ffn_norm,
               GpuNormalization::from_weights(true, ctx, weights, target,
                                              layer_name(f.norm_weight, i), std::nullopt));
    // Later layers leave here, before the size checks: those sizes go only into the kernels the
    // first layer builds.
    if (kernels_of != nullptr)
        return GpuPreNormDecoderLayer::sharing_kernels(*kernels_of, std::move(attention),
                                                       std::move(attn_norm), GpuFFN(std::move(ffn)),
                                                       std::move(ffn_norm));
    // The metadata holds wider integers than the kernels take; a value past 32 bits ends the build
    // instead of being cut off.
    VEMRIX_TRY(const uint32_t hidden, checked_u32(meta.hidden_size, "hidden size"));
    VEMRIX_TRY(const uint32_t heads, checked_u32(meta.num_attention_heads, "attention heads"));
    VEMRIX_TRY(const uint32_t kv_heads, checked_u32(meta.num_kv_heads, "key/value heads"));
    return GpuPreNormDecoderLayer::new_llama(ctx, hidden, heads, kv_heads, std::move(attention),
                                             std::move(attn_norm), GpuFFN(std::move(ffn)),
                                             std::move(ffn_norm), meta.norm_eps);
}

}  // namespace

Result<std::unique_ptr<LlamaGpuDecoder>> LlamaGpuDecoder::create(
    const std::shared_ptr<WgpuContext>& context, const ModelWeights& weights,
    ModelMetadata metadata, ModelLayout layout, std::shared_ptr<const GpuRoPE> rope,
    std::optional<DType> target_dtype) {
    if (!layout.decoder) return Error("Llama layout must have a decoder section");
    // Must come before the head width below, which may divide by this count.
    if (metadata.num_attention_heads == 0)
        return Error("Llama configuration has no attention heads");
    const DecoderLayout& dl = *layout.decoder;
    // The same tables the pipeline would load: it takes this one copy.
    EmbeddingConfig emb;
    emb.word_embedding = layout.token_embedding;
    emb.position_embedding = dl.position_embedding;
    emb.token_type_embedding = dl.token_type_embedding;
    emb.hidden_size = metadata.hidden_size;
    emb.position_offset = metadata.position_offset;
    emb.scale_embeddings = metadata.scale_embeddings;
    VEMRIX_TRY(LoadedEmbeddings embeddings,
               LoadedEmbeddings::load(context, weights, std::move(emb), false, true, target_dtype));
    if (!dl.final_norm_weight) return Error("Llama layout must name the final norm weight");
    // The final norm gets a pipeline of its own, separate from the kernels that the layers share.
    VEMRIX_TRY(GpuRMSNormKernel norm_kernel,
               GpuRMSNorm::create_pipeline(context, metadata.norm_eps));
    VEMRIX_TRY(GpuNormalization norm,
               GpuNormalization::from_weights(true, context, weights, target_dtype,
                                              *dl.final_norm_weight, std::nullopt));
    std::vector<GpuPreNormDecoderLayer> layers;
    layers.reserve(metadata.num_layers);
    // The attention's projections lie side by side: (heads + 2 kv heads) · d.
    const size_t head_dim = metadata.head_dim != 0
                                ? metadata.head_dim
                                : metadata.hidden_size / metadata.num_attention_heads;
    // Example: hidden size 4096, 32 heads, 8 key/value heads and a head width of 128 give (32 +
    // 16) · 128 = 6144, which beats 4096. A gate with 14336 rows then raises it to 14336 in the
    // loop.
    size_t widest =
        std::max<size_t>(metadata.hidden_size,
                         (metadata.num_attention_heads + 2 * metadata.num_kv_heads) * head_dim);
    for (uint64_t i = 0; i < metadata.num_layers; ++i) {
        // The first layer compiles the kernels every layer records with.
        VEMRIX_TRY(GpuPreNormDecoderLayer layer,
                   llama_gpu_layer(context, weights, metadata, dl, target_dtype, i, widest,
                                   layers.empty() ? nullptr : &layers.front()));
        layers.push_back(std::move(layer));
    }
    // forward_layers dereferences the table without a test, so no decoder may exist without one.
    if (!rope) return Error("Llama GPU Decoder requires GPU RoPE");
    return std::unique_ptr<LlamaGpuDecoder>(new LlamaGpuDecoder(
        GpuNormalizationKernel(std::move(norm_kernel)), std::move(metadata), std::move(embeddings),
        std::move(layers), std::move(norm), std::move(rope), context, widest));
}

// Only ids held in host memory can be checked here; other forms of input go to the lookup as they
// come.
Result<GpuTensor> LlamaGpuDecoder::embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                         const DecoderInput& input, size_t position_offset) const {
    // Host ids are checked before anything is recorded (the lookup checks none).
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input)) VEMRIX_TRY_STATUS(check_ids(*ids));
    return embeddings_.embed(encoder, pool, decoder_model_input(input), nullptr, position_offset);
}

Result<GpuTensor> LlamaGpuDecoder::forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                                  const GpuTensor& hidden, const GpuTensor& mask,
                                                  size_t position_offset, GpuKVCache* cache,
                                                  size_t start_layer, size_t end_layer) const {
    if (end_layer > layers_.size())
        return make_error("layer range {}..{} does not fit {} layers", start_layer, end_layer,
                          layers_.size());
    // The order of the tests matters: the offset test keeps the subtraction from wrapping, and the
    // rank test guards the read of shape()[1]. With a table of 2048 and an offset of 2000, 48
    // positions fit and 49 do not. A tensor of rank below 2 gets the same message.
    if (position_offset > rope_->max_positions() || hidden.rank() < 2 ||
        hidden.shape()[1] > rope_->max_positions() - position_offset)
        return make_error("positions from {} are past the rotary table of {} positions",
                          position_offset, rope_->max_positions());
    GpuTensor current = hidden;
    for (size_t i = start_layer; i < end_layer; ++i) {
        // `i` is the index in the whole stack, not in the range, so a call that starts at layer 8
        // passes 8 along with the cache. Unlike the CPU stack, this loop does not itself advance
        // the cache's length.
        VEMRIX_TRY(current, layers_[i].forward_llama(encoder, current, &mask, i, position_offset,
                                                     cache, pool, *rope_));
    }
    return current;
}

// Estimates the work for one position attending to `context` positions. Query and output
// projections cost h · q each, key and value h · kv each, the three feed-forward matrices h ·
// inner each, doubled for multiply and add. Scores and weighted sum add 4 · context · q. With h =
// q = 8, kv = 4, inner = 16 and context 10: 2 · (192 + 384) + 320 = 1472 per layer. Norms,
// embedding and output head are not counted.
double LlamaGpuDecoder::position_flops(size_t context) const {
    const ModelMetadata& m = metadata_;
    const double h = static_cast<double>(m.hidden_size);
    const double q = static_cast<double>(m.num_attention_heads * m.head_dim);
    const double kv = static_cast<double>(m.num_kv_heads * m.head_dim);
    const double inner = static_cast<double>(m.intermediate_size);
    const double per_layer =
        2.0 * (h * (2.0 * q + 2.0 * kv) + 3.0 * h * inner) + 4.0 * static_cast<double>(context) * q;
    return static_cast<double>(layers_.size()) * per_layer;
}

Result<GpuTensor> LlamaGpuDecoder::final_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                              const GpuTensor& hidden) const {
    // The output comes from the pool in the input's shape, so `hidden` is not overwritten. Its
    // contents are valid only once the recorded commands have run.
    GpuTensor out = pool.get(hidden.shape());
    GpuNormalization::forward(final_norm_, encoder, final_norm_weights_, hidden, out);
    return out;
}

}  // namespace vemrix
