/*
 * Builds the GPT-2 layer stack on the GPU and records its forward pass. create derives metadata
 * and layout from the config, loads the embedding tables and the final norm, then calls
 * build_layer for each block; the first failing step returns its error and drops what was built so
 * far. At run time the expected order is embed, forward_layers, final_norm, each taking the tensor
 * the step before returned. They share the caller's encoder and tensor pool, so results exist only
 * once the recorded commands have been submitted.
 */
#include "models/gpt2/gpu_decoder.h"

#include "engine/base/invariant_guard.h"
#include "engine/base/log.h"
#include "engine/weights/layer_names.h"

namespace vemrix {

namespace {

// Columns [from, from + n) of a stored [in, out] matrix as a row-major
// [n, in] array: element [o][i] is the stored [i][from + o].
ArrayF32 gpt2_gpu_columns_transposed(const ArrayF32& m, size_t from, size_t n) {
    // With h = 768, the key part is from = 768, n = 768: its element [2][5] is the stored
    // [5][770]. The final call puts the elements in row-major order, because a transposed slice
    // walks memory in column order.
    return m.slice_axis(1, from, from + n).t().as_standard_layout();
}

ArrayF32 gpt2_gpu_transposed(const ArrayF32& m) { return m.t().as_standard_layout(); }

// Returns a reference into the caller's optional, so the layout must outlive the result. An absent
// name stops through the invariant path instead of returning an error, since the layout is derived
// by the program and is not user input.
const std::string& gpt2_gpu_required(const std::optional<std::string>& name, const char* what) {
    if (!name) invariant_stopf("GPT-2 layout must name the {}", what);
    return *name;
}

// Reads scale and shift as one-dimensional arrays and uploads both before building the norm. The
// epsilon is not part of the result; it goes into the pipeline made by
// GpuLayerNorm::create_pipeline, which must be paired with these weights when the norm runs.
Result<GpuNormalization> gpt2_gpu_layer_norm(const std::shared_ptr<WgpuContext>& ctx,
                                             const ModelWeights& weights, const std::string& weight,
                                             const std::string& bias) {
    VEMRIX_TRY(ArrayF32 g, weights.get_array1(weight));
    VEMRIX_TRY(ArrayF32 b, weights.get_array1(bias));
    VEMRIX_TRY(GpuTensor gamma, GpuTensor::from_array_1d_f32(ctx, g));
    VEMRIX_TRY(GpuTensor beta, GpuTensor::from_array_1d_f32(ctx, b));
    // An invariant stop raised by the constructor is turned into an error result here, so load
    // failures reach the caller through the usual path.
    return catch_invariants([&]() -> Result<GpuNormalization> {
        return GpuNormalization(GpuLayerNorm(std::move(gamma), std::move(beta)));
    });
}

}  // namespace

// Loads one block in the order attention, attention norm, feed-forward, feed-forward norm. The
// layout must have a decoder section, because it is dereferenced here without a test; create
// checks that before its loop. Shapes are tested on the host arrays before any upload for this
// layer.
Result<GpuPreNormDecoderLayer> Gpt2GpuDecoder::build_layer(const std::shared_ptr<WgpuContext>& ctx,
                                                           const ModelWeights& weights,
                                                           const ModelMetadata& meta,
                                                           const ModelLayout& layout, uint64_t i) {
    const DecoderLayout& dl = *layout.decoder;
    const AttentionLayout& a = dl.self_attn;
    const FeedForwardLayout& f = dl.ffn;
    const size_t h = meta.hidden_size;

    const std::string qkv_name = layer_name(a.q_weight, i);
    const std::string qkv_bias_name = layer_name(gpt2_gpu_required(a.q_bias, "attention bias"), i);
    VEMRIX_TRY(ArrayF32 qkv, weights.get_array2(qkv_name));
    VEMRIX_TRY(ArrayF32 qkv_bias, weights.get_array1(qkv_bias_name));
    VEMRIX_INFO(kGpt2GpuDecoderLogTarget,
                "Layer {}: QKV weight shape (file): [{}, {}], expected [In={}, Out={}]", i,
                qkv.dim(0), qkv.dim(1), h, 3 * h);
    // The columns are cut only from a weight of the expected shape.
    if (qkv.dim(0) != h || qkv.dim(1) != 3 * h)
        return make_error(
            "'{}' has shape [{}, {}], the fused query/key/value projection needs [{}, {}]",
            qkv_name, qkv.dim(0), qkv.dim(1), h, 3 * h);
    // The third bias part ends at 3 * h, so this length check is what keeps the slices taken by
    // part within the array.
    if (qkv_bias.size() != 3 * h)
        return make_error("'{}' has {} values, the fused query/key/value projection needs {}",
                          qkv_bias_name, qkv_bias.size(), 3 * h);
    VEMRIX_TRY(ArrayF32 o, weights.get_array2(layer_name(a.o_weight, i)));
    VEMRIX_TRY(ArrayF32 o_bias,
               weights.get_array1(layer_name(gpt2_gpu_required(a.o_bias, "output bias"), i)));

    const auto up2 = [&](const ArrayF32& m) { return GpuTensor::from_array_2d_f32(ctx, m); };
    const auto up1 = [&](const ArrayF32& v) { return GpuTensor::from_array_1d_f32(ctx, v); };
    // Part n covers [n * h, (n + 1) * h): with h = 768, part(1) is values 768 to 1535. The indices
    // 0, 1 and 2 are query, key and value, the same order as the column blocks of the weight.
    const auto part = [&](size_t n) {
        return qkv_bias.slice_axis(0, n * h, (n + 1) * h).to_owned();
    };
    VEMRIX_TRY(GpuTensor qw, up2(gpt2_gpu_columns_transposed(qkv, 0, h)));
    VEMRIX_TRY(GpuTensor qb, up1(part(0)));
    VEMRIX_TRY(GpuTensor kw, up2(gpt2_gpu_columns_transposed(qkv, h, h)));
    VEMRIX_TRY(GpuTensor kb, up1(part(1)));
    VEMRIX_TRY(GpuTensor vw, up2(gpt2_gpu_columns_transposed(qkv, 2 * h, h)));
    VEMRIX_TRY(GpuTensor vb, up1(part(2)));
    // The output projection maps the hidden width to itself, so its matrix is square and a
    // forgotten transpose would not show in its shape, only in wrong results.
    VEMRIX_TRY(GpuTensor ow, up2(gpt2_gpu_transposed(o)));
    VEMRIX_TRY(GpuTensor ob, up1(o_bias));
    // The eight tensors are moved into the attention block and must not be used after this call.
    // Weight and bias alternate in the argument list, so the order has to match exactly.
    VEMRIX_TRY(GpuAttention attention, catch_invariants([&] {
                   return GpuAttention::create(std::move(qw), std::move(qb), std::move(kw),
                                               std::move(kb), std::move(vw), std::move(vb),
                                               std::move(ow), std::move(ob));
               }));

    VEMRIX_TRY(GpuNormalization attn_norm,
               gpt2_gpu_layer_norm(ctx, weights, layer_name(a.norm_weight, i),
                                   layer_name(gpt2_gpu_required(a.norm_bias, "ln_1 bias"), i)));
    VEMRIX_TRY(GpuLayerNormKernel attn_norm_kernel,
               GpuLayerNorm::create_pipeline(ctx, meta.norm_eps));

    // The stored fc1 is [h, inner] and the stored fc2 is [inner, h]. After the transposes below
    // they are [inner, h] and [h, inner], for example [3072, 768] and [768, 3072]. The biases have
    // one axis and go up as they are.
    VEMRIX_TRY(ArrayF32 fc1, weights.get_array2(layer_name(f.up_weight, i)));
    VEMRIX_TRY(ArrayF32 fc2, weights.get_array2(layer_name(f.down_weight, i)));
    VEMRIX_TRY(ArrayF32 fc1_b,
               weights.get_array1(layer_name(gpt2_gpu_required(f.up_bias, "fc1 bias"), i)));
    VEMRIX_TRY(ArrayF32 fc2_b,
               weights.get_array1(layer_name(gpt2_gpu_required(f.down_bias, "fc2 bias"), i)));
    VEMRIX_TRY(GpuTensor fc1_w, up2(gpt2_gpu_transposed(fc1)));
    VEMRIX_TRY(GpuTensor fc1_bt, up1(fc1_b));
    VEMRIX_TRY(GpuTensor fc2_w, up2(gpt2_gpu_transposed(fc2)));
    VEMRIX_TRY(GpuTensor fc2_bt, up1(fc2_b));
    VEMRIX_TRY(GpuFeedForward ffn, catch_invariants([&]() -> Result<GpuFeedForward> {
                   return GpuFeedForward(std::move(fc1_w), std::move(fc1_bt), std::move(fc2_w),
                                         std::move(fc2_bt));
               }));
    // The activation is fixed when the pipelines are created, so it comes from the metadata here
    // and is not stored with the weights.
    VEMRIX_TRY(GpuFeedForwardKernels ffn_kernels,
               GpuFeedForward::create_pipelines(ctx, meta.activation));

    VEMRIX_TRY(GpuNormalization ffn_norm,
               gpt2_gpu_layer_norm(ctx, weights, layer_name(f.norm_weight, i),
                                   layer_name(gpt2_gpu_required(f.norm_bias, "ln_2 bias"), i)));
    VEMRIX_TRY(GpuLayerNormKernel ffn_norm_kernel,
               GpuLayerNorm::create_pipeline(ctx, meta.norm_eps));

    // The block takes 32-bit sizes. The checked conversion returns an error for a value that does
    // not fit instead of cutting off its high bits.
    VEMRIX_TRY(const uint32_t hidden, checked_u32(h, "hidden size"));
    VEMRIX_TRY(const uint32_t heads, checked_u32(meta.num_attention_heads, "attention heads"));
    return GpuPreNormDecoderLayer::new_gpt2(
        ctx, std::move(attention), GpuNormalizationKernel(std::move(attn_norm_kernel)),
        std::move(attn_norm), GpuFFNKernels(std::move(ffn_kernels)), GpuFFN(std::move(ffn)),
        GpuNormalizationKernel(std::move(ffn_norm_kernel)), std::move(ffn_norm), hidden, heads,
        heads);
}

Result<std::unique_ptr<Gpt2GpuDecoder>> Gpt2GpuDecoder::create(
    const std::shared_ptr<WgpuContext>& context, const ModelWeights& weights,
    std::shared_ptr<const Gpt2Config> config, std::optional<DType> table_dtype) {
    VEMRIX_INFO(kGpt2GpuDecoderLogTarget, "Building GPT-2 GPU decoder...");
    // A bad head count is refused before the metadata is derived and before any tensor is read.
    if (config->n_head == 0)
        return Error("GPT-2 configuration has no attention heads (n_head is 0)");
    ModelMetadata meta = gpt2_metadata(*config);
    const ModelLayout layout = gpt2_model_layout(*config);
    // The layout is computed by gpt2_model_layout, so a gap in it is a programming error and
    // stops, while a bad configuration value returns an Error.
    if (!layout.decoder) invariant_stop("GPT-2 layout must have a decoder section");
    const DecoderLayout& dl = *layout.decoder;
    if (!dl.position_embedding) invariant_stop("GPT-2 requires position embeddings");

    EmbeddingConfig emb;
    emb.word_embedding = layout.token_embedding;
    emb.position_embedding = dl.position_embedding;
    emb.hidden_size = meta.hidden_size;
    // table_dtype reaches the embedding tables only; build_layer does not receive it and uploads
    // its weights as F32.
    VEMRIX_TRY(LoadedEmbeddings embeddings,
               LoadedEmbeddings::load(context, weights, std::move(emb), false, true, table_dtype));

    VEMRIX_TRY(GpuLayerNormKernel norm_kernel,
               GpuLayerNorm::create_pipeline(context, meta.norm_eps));
    VEMRIX_TRY(GpuNormalization norm,
               gpt2_gpu_layer_norm(context, weights,
                                   gpt2_gpu_required(dl.final_norm_weight, "final norm weight"),
                                   gpt2_gpu_required(dl.final_norm_bias, "final norm bias")));
    std::vector<GpuPreNormDecoderLayer> layers;
    layers.reserve(meta.num_layers);
    for (uint64_t i = 0; i < meta.num_layers; ++i) {
        VEMRIX_INFO(kGpt2GpuDecoderLogTarget, "Building GPT-2 layer {}/{}", i + 1, meta.num_layers);
        VEMRIX_TRY(GpuPreNormDecoderLayer layer, build_layer(context, weights, meta, layout, i));
        layers.push_back(std::move(layer));
    }
    VEMRIX_INFO(kGpt2GpuDecoderLogTarget, "✓ GPT-2 GPU decoder built successfully");
    // The inner width is read from the stored shape of layer 0's fc1. Taking the larger side works
    // in either orientation: [768, 3072] gives 3072, which makes position_bytes 4 * 3072 = 12288.
    // If the shape cannot be read or is not two-dimensional, inner stays 0 and position_bytes
    // falls back to the hidden size.
    size_t inner = 0;
    if (meta.num_layers > 0) {
        auto raw = weights.loader().get_raw(layer_name(dl.ffn.up_weight, 0));
        if (raw.ok() && raw->shape.size() == 2) inner = std::max(raw->shape[0], raw->shape[1]);
    }
    // The constructor is private, which rules out std::make_unique. The metadata is moved away
    // here, so the reads of meta.num_layers have to come before this statement.
    auto decoder = std::unique_ptr<Gpt2GpuDecoder>(new Gpt2GpuDecoder(
        std::move(layers), GpuNormalizationKernel(std::move(norm_kernel)), std::move(norm), context,
        std::move(config), std::move(meta), std::move(embeddings)));
    decoder->inner_size_ = inner;
    return decoder;
}

Result<GpuTensor> Gpt2GpuDecoder::embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                        const DecoderInput& input, size_t position_offset) const {
    // Host ids are checked before anything is recorded (the lookup checks none).
    if (const auto* ids = std::get_if<Array<uint32_t>>(&input)) VEMRIX_TRY_STATUS(check_ids(*ids));
    return embeddings_.embed(encoder, pool, decoder_model_input(input), nullptr, position_offset);
}

// Runs the half-open range start_layer to end_layer, cut at the stack size: with 12 layers, 6 to
// 100 runs layers 6 to 11. An empty range returns the input tensor unchanged, so a stack may be
// run in several pieces.
Result<GpuTensor> Gpt2GpuDecoder::forward_layers(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                                 const GpuTensor& hidden, const GpuTensor& mask,
                                                 size_t position_offset, GpuKVCache* cache,
                                                 size_t start_layer, size_t end_layer) const {
    GpuTensor current = hidden;
    for (size_t i = start_layer; i < end_layer && i < layers_.size(); ++i) {
        // The index passed down is the absolute layer number, not the position within the range,
        // so a partial run still addresses the cache entry of its own layer.
        VEMRIX_TRY(auto out, layers_[i].forward_gpt2(encoder, current, &mask, i, position_offset,
                                                     cache, pool, nullptr));
        current = std::move(out.output);
    }
    return current;
}

Result<GpuTensor> Gpt2GpuDecoder::final_norm(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                             const GpuTensor& hidden) const {
    // The result goes to a separate pool tensor of the same shape, so hidden is still readable by
    // later commands. The kernel holds the pipeline with the epsilon, and final_norm_weights_
    // holds the scale and shift.
    GpuTensor out = pool.get(hidden.shape());
    GpuNormalization::forward(final_norm_, encoder, final_norm_weights_, hidden, out);
    return out;
}

}  // namespace vemrix
