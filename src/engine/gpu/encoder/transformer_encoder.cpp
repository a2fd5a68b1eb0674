/*
 * Turns token ids into hidden states by recording GPU commands, and builds the encoder that does
 * so from named checkpoint weights. A call goes through embed or embed_norm and then
 * forward_layers, which feeds each layer's output to the next. A caller can instead split one
 * layer, taking the halfway states from attend and passing them to feed_forward_rows in runs of
 * token rows. Both roads get their rotary and relative-bias inputs from call_positions.
 * build_gpu_encoder checks shapes while loading, shares one kernel set among the layers and moves
 * the finished parts into the encoder.
 */
#include "engine/gpu/encoder/transformer_encoder.h"

#include <cmath>
#include <string>

#include "engine/base/error.h"
#include "engine/config/attention_heads.h"
#include "engine/positions/rope.h"
#include "engine/weights/layer_names.h"

namespace vemrix {

// ---- forward ----

double GpuTransformerEncoder::attention_flops(size_t seq) const {
    // Counts one layer, with a multiply and an add as two operations. The four hidden × hidden
    // projections give 2·s·4·h², and the scores plus the weighted sum of values give 4·s²·h. For s
    // = 2 and h = 4 that is 256 + 64 = 320.
    const double s = static_cast<double>(seq), h = static_cast<double>(metadata_.hidden_size);
    return 2.0 * s * 4.0 * h * h + 4.0 * s * s * h;
}

// Counts one layer's feed-forward, again two operations per multiply-add. With s = 2, h = 4 and an
// inner width of 16, two matrices cost 2·2·2·4·16 = 512 and the gated three cost 768.
double GpuTransformerEncoder::feed_forward_flops(size_t seq) const {
    const double s = static_cast<double>(seq), h = static_cast<double>(metadata_.hidden_size);
    // build_gpu_encoder writes the width it finds in the weights back into the metadata, so the
    // fallback of four times the hidden size serves an encoder whose metadata still says 0, such
    // as one built without layers.
    const double inner = static_cast<double>(
        metadata_.intermediate_size != 0 ? metadata_.intermediate_size : 4 * metadata_.hidden_size);
    // Layer 0 stands for the whole stack, since the builder chooses gated or standard from one
    // layout shared by the layers. The empty test must come first, because layers_[0] does not
    // exist in an encoder without layers.
    const bool gated = !layers_.empty() && std::holds_alternative<GpuSwiGLUFFN>(layers_[0].ffn());
    return 2.0 * s * (gated ? 3.0 : 2.0) * h * inner;
}

Result<GpuTensor> GpuTransformerEncoder::upload_distance_bias(const T5RelativePositionBias& rel,
                                                              size_t seq) const {
    // The bias of query i and key j is the table's row for the bucket of
    // j - i: one value per head and distance, -(seq - 1) .. seq - 1.
    const ArrayF32 table = rel.table.as_standard_layout();
    // seq must be at least 1: at 0 the unsigned 2 * seq - 1 would wrap to a huge width.
    // call_positions keeps that case away from here.
    const size_t heads = table.dim(1), width = 2 * seq - 1;
    std::vector<float> values(heads * width);
    for (size_t w = 0; w < width; ++w) {
        // Both operands become signed before the subtraction, because the left half of the row
        // holds negative distances. For seq = 3 the width is 5 and w = 0..4 gives -2, -1, 0, 1, 2.
        const int32_t distance = static_cast<int32_t>(w) - static_cast<int32_t>(seq - 1);
        const size_t bucket = static_cast<size_t>(rel.relative_position_bucket(distance));
        // This transposes while it copies. The table is laid out [buckets, heads], the result
        // [heads, width], so one head's distances end up next to each other and several distances
        // may repeat the same bucket's value.
        for (size_t h = 0; h < heads; ++h) values[h * width + w] = table.data()[bucket * heads + h];
    }
    // The size grows with heads and sequence length: 12 heads and 512 tokens take 12 · 1023 · 4 =
    // 49104 bytes. Testing before the upload turns an oversized call into an error that names the
    // token count.
    if (values.size() * sizeof(float) > context_->storage_binding_limit())
        return make_error(
            "the relative-position bias of {} tokens takes {} bytes, above the storage-binding "
            "limit of {} bytes",
            seq, values.size() * sizeof(float), context_->storage_binding_limit());
    return GpuTensor::from_slice(context_, values, {heads, width}, "relative position bias");
}

Result<GpuTensor> GpuTransformerEncoder::embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                               const ModelInput& input,
                                               const ModelInput* token_types) const {
    return embeddings_.embed(encoder, pool, input, token_types, 0);
}

Result<GpuTensor> GpuTransformerEncoder::embed_norm(wgpu::CommandEncoder encoder,
                                                    GpuTensorPool& pool, const ModelInput& input,
                                                    const ModelInput* token_types) const {
    VEMRIX_TRY(GpuTensor embedded, embed(encoder, pool, input, token_types));
    // Pre-norm models normalise inside every layer, not after the embeddings.
    if (metadata_.is_prenorm) return embedded;
    // The normalisation writes to a tensor of its own from the pool, so the embedded input is read
    // and the result written in different places.
    GpuTensor out = pool.get(embedded.shape());
    GpuNormalization::forward(embedding_norm_kernel_, encoder, embedding_norm_, embedded, out);
    return out;
}

Result<GpuEncoderPositions> GpuTransformerEncoder::call_positions(const GpuTensor& hidden,
                                                                  const GpuTensor& mask,
                                                                  GpuTensor& bias) const {
    // The shapes are checked before anything is uploaded or recorded for the layers, so a mismatch
    // leaves the command encoder as it was.
    if (hidden.rank() != 3 || hidden.shape()[2] != metadata_.hidden_size)
        return make_error("hidden states must be [batch, seq, {}], got {}", metadata_.hidden_size,
                          format_shape(hidden.shape()));
    if (mask.rank() != 2 || mask.shape()[0] != hidden.shape()[0] ||
        mask.shape()[1] != hidden.shape()[1])
        return make_error("attention mask {} does not match hidden states {}",
                          format_shape(mask.shape()), format_shape(hidden.shape()));
    GpuEncoderPositions positions;
    // The positions hold plain pointers into this encoder and to the caller's `bias`. They own
    // nothing, so they must not outlive either of them.
    positions.rope = rope_.get();
    if (rotary_table_) positions.rotary_table = &*rotary_table_;
    // A sequence length of 0 has no distances, and the width computed in upload_distance_bias
    // would wrap, so such a call goes on without a score bias.
    if (relative_bias_ && hidden.shape()[1] > 0) {
        // One bias for every layer of this call, uploaded before anything is
        // recorded, added to the scaled scores.
        VEMRIX_TRY(bias, upload_distance_bias(*relative_bias_, hidden.shape()[1]));
        positions.score_bias = &bias;
    }
    return positions;
}

Result<GpuTensor> GpuTransformerEncoder::forward_layers(wgpu::CommandEncoder encoder,
                                                        GpuTensorPool& pool,
                                                        const GpuTensor& hidden,
                                                        const GpuTensor& mask, size_t start,
                                                        size_t end) const {
    GpuTensor current = hidden;
    // A bad range is a caller's mistake, so it is handled as a broken invariant and not as a
    // returned error. Testing end < start as well matters because the loop would otherwise
    // silently do nothing.
    if (end < start || end > layers_.size())
        invariant_stopf("layer range {}..{} outside 0..{}", start, end, layers_.size());
    // An empty range hands the input back before call_positions runs, so neither the shapes nor
    // the mask are checked and no bias is uploaded.
    if (start == end) return current;
    // Declared outside the loop and before the positions, which point to it: the tensor has to
    // stay alive while the layers are recorded.
    GpuTensor bias;
    VEMRIX_TRY(const GpuEncoderPositions positions, call_positions(hidden, mask, bias));
    const bool prenorm = metadata_.is_prenorm;
    for (size_t i = start; i < end; ++i) {
        // Each layer reads `current` and returns a new tensor, which replaces it only after the
        // error check. On a failure, the commands of earlier layers have already been recorded in
        // the encoder.
        Result<GpuTensor> next =
            prenorm ? layers_[i].forward_prenorm(encoder, current, mask, pool, positions)
                    : layers_[i].forward_postnorm(encoder, current, mask, pool, positions);
        if (!next.ok()) return next.error();
        current = std::move(next).value();
    }
    return current;
}

Result<GpuEncoderHalfway> GpuTransformerEncoder::attend(wgpu::CommandEncoder encoder,
                                                        GpuTensorPool& pool,
                                                        const GpuTensor& hidden,
                                                        const GpuTensor& mask, size_t layer) const {
    if (layer >= layers_.size()) invariant_stopf("layer {} outside 0..{}", layer, layers_.size());
    // As in forward_layers, the positions point to this tensor, so it is declared first and lives
    // until the layer has recorded its attention.
    GpuTensor bias;
    VEMRIX_TRY(const GpuEncoderPositions positions, call_positions(hidden, mask, bias));
    // Stops before the feed-forward half. The result is what feed_forward_rows takes as `half`,
    // and it must be given the same layer index for the two halves to belong together.
    return layers_[layer].attend(encoder, hidden, mask, pool, positions, metadata_.is_prenorm);
}

Status GpuTransformerEncoder::feed_forward_rows(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                                const GpuEncoderHalfway& half, size_t layer,
                                                size_t row0, size_t row1,
                                                const GpuTensor& out) const {
    if (layer >= layers_.size()) invariant_stopf("layer {} outside 0..{}", layer, layers_.size());
    const GpuTensor& h = half.states;
    // `out` needs the full shape of the halfway states, not that of the row range, because rows
    // are written back at the position they were read from.
    if (h.rank() != 3 || out.shape() != h.shape())
        invariant_stopf("halfway states {} and output {} differ", format_shape(h.shape()),
                        format_shape(out.shape()));
    // Batch and sequence are flattened into one row index, b · seq + t. With batch 2 and seq 4
    // there are 8 rows, and row 5 is token 1 of sequence 1.
    const size_t width = h.shape()[2], rows = h.shape()[0] * h.shape()[1];
    // The range is half open and must hold at least one row, so the subtraction below cannot wrap
    // and the copies are never empty.
    if (row0 >= row1 || row1 > rows)
        invariant_stopf("token rows {}..{} outside 0..{}", row0, row1, rows);
    const wgpu::Api& a = wgpu::api();
    // Offsets are in bytes of f32 values, computed in 64 bits. For width 384 and rows 5..7, a row
    // takes 1536 bytes, the offset is 7680 and the copy 3072.
    const uint64_t row_bytes = uint64_t{4} * width, offset = row0 * row_bytes,
                   bytes = (row1 - row0) * row_bytes;
    const auto rows_of = [&](const GpuTensor& t) {
        // The run of rows is shaped as a batch of one. That suits the feed-forward half, which
        // treats tokens independently, even when the run crosses from one sequence into the next.
        GpuTensor part = pool.get({1, row1 - row0, width});
        a.commandEncoderCopyBufferToBuffer(encoder, t.buffer(), offset, part.buffer(), 0, bytes);
        return part;
    };
    GpuEncoderHalfway part{rows_of(h), std::nullopt};
    // The normalised states are present just for some halves. When they are, the same rows must be
    // cut from them, or they would no longer line up with the states.
    if (half.normed) part.normed = rows_of(*half.normed);
    VEMRIX_TRY(GpuTensor done,
               layers_[layer].feed_forward_half(encoder, part, pool, metadata_.is_prenorm));
    // Only the requested rows of `out` are written, at their original offset. Calls over adjoining
    // ranges can therefore fill one output piece by piece, and a range nobody records keeps its
    // former contents.
    a.commandEncoderCopyBufferToBuffer(encoder, done.buffer(), 0, out.buffer(), offset, bytes);
    return ok_status();
}

// ---- construction ----

namespace {

// Passes a missing template through as a missing name, so callers can tell a weight the layout
// does not mention from one that has a name.
std::optional<std::string> gpu_layer_name(const std::optional<std::string>& tmpl, size_t i) {
    if (!tmpl) return std::nullopt;
    return layer_name(*tmpl, i);
}

// Demands exactly two dimensions of exactly these sizes. A transposed matrix is refused unless it
// is square, where the shape cannot tell the two apart.
Status gpu_expect_shape(const std::vector<size_t>& shape, size_t rows, size_t cols,
                        const std::string& name) {
    if (shape.size() != 2 || shape[0] != rows || shape[1] != cols)
        return make_error("weight '{}' is {}, expected [{}, {}]", name, format_shape(shape), rows,
                          cols);
    return Status{};
}

// For a bias that must be there: a failed read is returned as an error, unlike in the two optional
// loaders below.
Result<GpuTensor> gpu_upload_bias(const std::shared_ptr<WgpuContext>& ctx,
                                  const ModelWeights& weights, const std::string& name,
                                  size_t length) {
    VEMRIX_TRY(ArrayF32 b, weights.get_array1(name));
    if (b.size() != length)
        return make_error("bias '{}' holds {} values, expected {}", name, b.size(), length);
    return GpuTensor::from_array_1d_f32(ctx, b);
}

// A bias whose template is given and whose tensor the checkpoint holds.
Result<std::optional<GpuTensor>> gpu_optional_bias(const std::shared_ptr<WgpuContext>& ctx,
                                                   const ModelWeights& weights,
                                                   const std::optional<std::string>& name,
                                                   size_t length) {
    // No name or no such tensor gives an empty optional and counts as success. A tensor that
    // exists with the wrong length is still an error, so a bad checkpoint does not pass as one
    // without a bias.
    if (!name || !weights.loader().contains(*name)) return std::optional<GpuTensor>();
    VEMRIX_TRY(GpuTensor b, gpu_upload_bias(ctx, weights, *name, length));
    return std::optional<GpuTensor>(std::move(b));
}

// One layer's projections in the two forms the kernels may need: separate GPU tensors for
// GpuAttention, and the biases as one CPU array that is uploaded only for the fused kernels.
struct GpuQkv {
    GpuTensor q, k, v;
    std::optional<GpuTensor> q_bias, k_bias, v_bias;
    ArrayF32 stacked_bias;  // [3·H]: the three biases, zeros for an absent one
};

// A bias whose template is given and whose tensor the checkpoint holds, as
// values of the expected length.
Result<std::optional<ArrayF32>> gpu_optional_bias_values(const ModelWeights& weights,
                                                         const std::optional<std::string>& name,
                                                         size_t length) {
    // The values stay on the CPU because the caller uses them twice, once in the stacked array and
    // once as a GPU tensor of their own.
    if (!name || !weights.loader().contains(*name)) return std::optional<ArrayF32>();
    VEMRIX_TRY(ArrayF32 b, weights.get_array1(*name));
    if (b.size() != length)
        return make_error("bias '{}' holds {} values, expected {}", *name, b.size(), length);
    return std::optional<ArrayF32>(std::move(b));
}

Result<GpuQkv> gpu_load_fused_qkv(const std::shared_ptr<WgpuContext>& ctx,
                                  const ModelWeights& weights, const std::string& name,
                                  const std::optional<std::string>& bias_name, size_t hidden) {
    VEMRIX_TRY(ArrayF32 w, weights.get_array2(name));
    // Rows run query, key, value, with `hidden` rows each. For hidden = 4, rows 0..4, 4..8 and
    // 8..12 are the three parts. Rows past 3 · hidden are accepted and ignored.
    if (w.dim(0) < 3 * hidden || w.dim(1) != hidden)
        return make_error("fused QKV weight '{}' is [{}, {}], expected at least [{}, {}]", name,
                          w.dim(0), w.dim(1), 3 * hidden, hidden);
    GpuQkv out;
    // Starts as zeros and stays so when no bias is found, so adding it changes nothing.
    out.stacked_bias = ArrayF32::zeros({3 * hidden});
    GpuTensor* parts[3] = {&out.q, &out.k, &out.v};
    for (size_t p = 0; p < 3; ++p) {
        VEMRIX_TRY(*parts[p], GpuTensor::from_array_2d_f32(
                                  ctx, w.slice_axis(0, p * hidden, (p + 1) * hidden).to_owned()));
    }
    if (bias_name && weights.loader().contains(*bias_name)) {
        VEMRIX_TRY(ArrayF32 b, weights.get_array1(*bias_name));
        if (b.size() < 3 * hidden)
            return make_error("fused QKV bias '{}' holds {} values, expected at least {}",
                              *bias_name, b.size(), 3 * hidden);
        // The stacked copy and the three tensors below are cut from the same array and must stay
        // in the order query, key, value.
        out.stacked_bias = b.slice_axis(0, 0, 3 * hidden).to_owned();
        std::optional<GpuTensor>* biases[3] = {&out.q_bias, &out.k_bias, &out.v_bias};
        for (size_t p = 0; p < 3; ++p) {
            VEMRIX_TRY(GpuTensor t,
                       GpuTensor::from_array_1d_f32(
                           ctx, b.slice_axis(0, p * hidden, (p + 1) * hidden).to_owned()));
            *biases[p] = std::move(t);
        }
    }
    return out;
}

Result<GpuTensor> gpu_projection(const std::shared_ptr<WgpuContext>& ctx,
                                 const ModelWeights& weights, const std::string& name,
                                 std::optional<DType> dtype, size_t rows, size_t cols) {
    VEMRIX_TRY(GpuTensor w, GpuTensor::from_weights(ctx, weights, name, dtype, name.c_str()));
    // Checked after the upload, because the shape is read from the tensor that from_weights
    // returns. gpu_f32_matrix has the array at hand and checks before it uploads.
    VEMRIX_TRY_STATUS(gpu_expect_shape(w.shape(), rows, cols, name));
    return w;
}

Result<GpuTensor> gpu_f32_matrix(const std::shared_ptr<WgpuContext>& ctx,
                                 const ModelWeights& weights, const std::string& name, size_t rows,
                                 size_t cols) {
    VEMRIX_TRY(ArrayF32 a, weights.get_array2(name));
    VEMRIX_TRY_STATUS(gpu_expect_shape({a.dim(0), a.dim(1)}, rows, cols, name));
    return GpuTensor::from_array_2d_f32(ctx, a);
}

Result<GpuNormalization> gpu_load_norm(const std::shared_ptr<WgpuContext>& ctx,
                                       const ModelWeights& weights, bool rms,
                                       std::optional<DType> dtype, const std::string& weight,
                                       const std::optional<std::string>& bias, size_t hidden) {
    // An RMS norm may go without a bias name, a LayerNorm may not. Testing first gives an error
    // that names the weight before anything is read.
    if (!rms && !bias) return make_error("LayerNorm '{}' has no bias name in the layout", weight);
    // The view borrows the characters of `bias`, which the caller keeps alive until this function
    // returns.
    std::optional<std::string_view> bias_view;
    if (bias) bias_view = *bias;
    VEMRIX_TRY(GpuNormalization n,
               GpuNormalization::from_weights(rms, ctx, weights, dtype, weight, bias_view));
    // The two norm kinds are different variant alternatives, and std::get throws on the wrong one,
    // so the kind is asked of the loaded norm first.
    const GpuTensor& gamma = n.is_rms_norm() ? std::get<GpuRMSNorm>(n.variant()).gamma()
                                             : std::get<GpuLayerNorm>(n.variant()).gamma();
    if (gamma.shape() != std::vector<size_t>{hidden})
        return make_error("norm weight '{}' is {}, expected [{}]", weight,
                          format_shape(gamma.shape()), hidden);
    return n;
}

// `intermediate` is both input and output. A value of 0 is replaced by the row count of the first
// layer loaded, and later layers are then held to that width.
Result<GpuFFN> gpu_load_ffn(const std::shared_ptr<WgpuContext>& ctx, const ModelWeights& weights,
                            const FeedForwardLayout& fl, size_t i, size_t hidden,
                            size_t& intermediate) {
    const std::string un = layer_name(fl.up_weight, i), dn = layer_name(fl.down_weight, i);
    VEMRIX_TRY(ArrayF32 up, weights.get_array2(un));
    // Gate and up may be stacked in one tensor: the gate rows first.
    const std::optional<std::string> gn = gpu_layer_name(fl.gate_weight, i);
    // Equal gate and up names mean one stacked tensor. With 16 rows, `rows` is 8: rows 0..8 are
    // the gate and 8..16 the up matrix.
    const bool stacked = gn && *gn == un;
    const size_t rows = stacked ? up.dim(0) / 2 : up.dim(0);
    if (intermediate == 0) intermediate = rows;
    if (rows != intermediate)
        return make_error("weight '{}' has {} rows but the configuration's intermediate_size is {}",
                          un, rows, intermediate);
    if (up.dim(1) != hidden)
        return make_error("weight '{}' has {} columns, expected {}", un, up.dim(1), hidden);
    if (gn) {
        const auto up_bias = gpu_layer_name(fl.up_bias, i);
        const auto down_bias = gpu_layer_name(fl.down_bias, i);
        const auto gate_bias = gpu_layer_name(fl.gate_bias, i);
        // The gated block is built from three matrices and has no place for biases. A name in the
        // layout alone does no harm: the load fails when the checkpoint really holds such a
        // tensor, so its values are not dropped unnoticed.
        for (const auto* b : {&up_bias, &down_bias, &gate_bias})
            if (*b && weights.loader().contains(**b))
                return make_error("gated feed-forward bias '{}' is not supported on the GPU", **b);
        ArrayF32 gate, upw;
        if (stacked) {
            gate = up.slice_axis(0, 0, rows).to_owned();
            upw = up.slice_axis(0, rows, up.dim(0)).to_owned();
        } else {
            VEMRIX_TRY(gate, weights.get_array2(*gn));
            // The up matrix has passed its row and column checks already. A gate from a tensor of
            // its own needs the same check, since it must match up element for element.
            VEMRIX_TRY_STATUS(
                gpu_expect_shape({gate.dim(0), gate.dim(1)}, intermediate, hidden, *gn));
            upw = std::move(up);
        }
        VEMRIX_TRY(GpuTensor g, GpuTensor::from_array_2d_f32(ctx, gate));
        VEMRIX_TRY(GpuTensor u, GpuTensor::from_array_2d_f32(ctx, upw));
        // The down matrix maps back to the hidden size, so its shape is the reverse of up and
        // gate: [hidden, intermediate].
        VEMRIX_TRY(GpuTensor d, gpu_f32_matrix(ctx, weights, dn, hidden, intermediate));
        return GpuFFN(GpuSwiGLUFFN(std::move(g), std::move(u), std::move(d)));
    }
    const auto up_bias = gpu_layer_name(fl.up_bias, i);
    const auto down_bias = gpu_layer_name(fl.down_bias, i);
    // Both bias names are required before the first upload, and gpu_upload_bias then requires the
    // tensors as well. Their lengths differ: intermediate for up, hidden for down.
    if (!up_bias || !down_bias) return Error("Standard FFN requires bias");
    VEMRIX_TRY(GpuTensor fc1, GpuTensor::from_array_2d_f32(ctx, up));
    VEMRIX_TRY(GpuTensor fc1_b, gpu_upload_bias(ctx, weights, *up_bias, intermediate));
    VEMRIX_TRY(GpuTensor fc2, gpu_f32_matrix(ctx, weights, dn, hidden, intermediate));
    VEMRIX_TRY(GpuTensor fc2_b, gpu_upload_bias(ctx, weights, *down_bias, hidden));
    return GpuFFN(
        GpuFeedForward(std::move(fc1), std::move(fc1_b), std::move(fc2), std::move(fc2_b)));
}

}  // namespace

Result<std::unique_ptr<GpuTransformerEncoder>> build_gpu_encoder(
    const ModelWeights& weights, std::shared_ptr<WgpuContext> ctx, ModelMetadata md,
    ModelLayout layout, const LoadConfig& options, bool fused_kernels) {
    if (!layout.encoder) return Error("ModelLayout is missing the required 'encoder' layout");
    if (!ctx) return Error("GPU context required");
    const EncoderLayout& el = *layout.encoder;
    const std::optional<DType> dtype = options.weight_dtype;
    const size_t hidden = md.hidden_size;

    EmbeddingConfig emb;
    emb.word_embedding = layout.token_embedding;
    emb.position_embedding = el.position_embedding;
    emb.token_type_embedding = el.token_type_embedding;
    emb.hidden_size = hidden;
    emb.position_offset = md.position_offset;
    emb.scale_embeddings = false;
    VEMRIX_TRY(LoadedEmbeddings embeddings,
               LoadedEmbeddings::load(ctx, weights, std::move(emb), options.offload_embeddings,
                                      true, dtype));

    // Required of pre-norm models too: the norm is loaded whatever is_prenorm says, although
    // embed_norm then returns without applying it.
    if (!el.embedding_norm_weight) return Error("missing emb_norm");
    VEMRIX_TRY(GpuNormalization embedding_norm,
               gpu_load_norm(ctx, weights, md.use_rms_norm, dtype, *el.embedding_norm_weight,
                             el.embedding_norm_bias, hidden));
    // Held as an optional because its kind depends on use_rms_norm. Both branches fill it or
    // return an error, so it can be dereferenced at the end. The condition must match the one
    // given to gpu_load_norm.
    std::optional<GpuNormalizationKernel> embedding_norm_kernel;
    if (md.use_rms_norm) {
        VEMRIX_TRY(GpuRMSNormKernel k, GpuRMSNorm::create_pipeline(ctx, md.norm_eps));
        embedding_norm_kernel.emplace(std::move(k));
    } else {
        VEMRIX_TRY(GpuLayerNormKernel k, GpuLayerNorm::create_pipeline(ctx, md.norm_eps));
        embedding_norm_kernel.emplace(std::move(k));
    }

    const bool gated = el.ffn.gate_weight.has_value();
    // Compiled once and shared by the layers through the same pointer, which is why the gate
    // choice comes from the layout and not from a single layer.
    VEMRIX_TRY(auto kernels,
               GpuEncoderLayerKernels::create(ctx, md, md.activation, gated, fused_kernels));
    // A head size given in the configuration wins, and 0 means to take the one the attention
    // kernel uses. It sets the size of the rotary tables below.
    const size_t head_dim = md.head_dim != 0 ? md.head_dim : kernels->attention.head_dim();
    size_t intermediate = md.intermediate_size;

    const AttentionLayout& al = el.self_attn;
    std::vector<GpuEncoderLayer> layers;
    layers.reserve(md.num_layers);
    for (size_t i = 0; i < md.num_layers; ++i) {
        const std::string qn = layer_name(al.q_weight, i), kn = layer_name(al.k_weight, i),
                          vn = layer_name(al.v_weight, i);
        GpuQkv qkv;
        // Three equal names mean one tensor holds all three projections. The bias is then looked
        // up under the query's name alone, as it too is expected to be stacked.
        if (qn == kn && kn == vn) {
            VEMRIX_TRY(qkv,
                       gpu_load_fused_qkv(ctx, weights, qn, gpu_layer_name(al.q_bias, i), hidden));
        } else {
            VEMRIX_TRY(qkv.q, gpu_projection(ctx, weights, qn, dtype, hidden, hidden));
            VEMRIX_TRY(qkv.k, gpu_projection(ctx, weights, kn, dtype, hidden, hidden));
            VEMRIX_TRY(qkv.v, gpu_projection(ctx, weights, vn, dtype, hidden, hidden));
            // Filled with zeros first, so that a projection without a bias adds nothing while the
            // others keep their place.
            qkv.stacked_bias = ArrayF32::zeros({3 * hidden});
            const std::optional<std::string> bias_names[3] = {gpu_layer_name(al.q_bias, i),
                                                              gpu_layer_name(al.k_bias, i),
                                                              gpu_layer_name(al.v_bias, i)};
            std::optional<GpuTensor>* biases[3] = {&qkv.q_bias, &qkv.k_bias, &qkv.v_bias};
            for (size_t p = 0; p < 3; ++p) {
                VEMRIX_TRY(std::optional<ArrayF32> values,
                           gpu_optional_bias_values(weights, bias_names[p], hidden));
                if (!values) continue;
                // Part p covers p · hidden up to (p + 1) · hidden: for hidden = 768 the key bias
                // goes to 768..1536. The length was checked on loading, so the slice and the
                // values agree.
                qkv.stacked_bias.slice_axis(0, p * hidden, (p + 1) * hidden).assign(*values);
                VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_1d_f32(ctx, *values));
                *biases[p] = std::move(t);
            }
        }
        const std::string on = layer_name(al.o_weight, i);
        VEMRIX_TRY(GpuTensor o, gpu_projection(ctx, weights, on, dtype, hidden, hidden));
        VEMRIX_TRY(std::optional<GpuTensor> o_bias,
                   gpu_optional_bias(ctx, weights, gpu_layer_name(al.o_bias, i), hidden));
        // The projections and their biases are moved out of `qkv` here, but stacked_bias is not,
        // and it is still read further down.
        VEMRIX_TRY(GpuAttention attention,
                   GpuAttention::create(std::move(qkv.q), std::move(qkv.q_bias), std::move(qkv.k),
                                        std::move(qkv.k_bias), std::move(qkv.v),
                                        std::move(qkv.v_bias), std::move(o), std::move(o_bias)));
        VEMRIX_TRY(GpuFFN ffn, gpu_load_ffn(ctx, weights, el.ffn, i, hidden, intermediate));
        VEMRIX_TRY(
            GpuNormalization attention_norm,
            gpu_load_norm(ctx, weights, md.use_rms_norm, dtype, layer_name(al.norm_weight, i),
                          gpu_layer_name(al.norm_bias, i), hidden));
        VEMRIX_TRY(
            GpuNormalization ffn_norm,
            gpu_load_norm(ctx, weights, md.use_rms_norm, dtype, layer_name(el.ffn.norm_weight, i),
                          gpu_layer_name(el.ffn.norm_bias, i), hidden));
        std::optional<GpuTensor> stacked_bias;
        // The plain kernels take the biases from the attention block, so the stacked copy is
        // uploaded just for the fused ones.
        if (kernels->fused) {
            VEMRIX_TRY(stacked_bias, GpuTensor::from_array_1d_f32(ctx, qkv.stacked_bias));
        }
        VEMRIX_TRY(GpuEncoderLayer layer,
                   GpuEncoderLayer::with_kernels(kernels, std::move(attention),
                                                 std::move(attention_norm), std::move(ffn),
                                                 std::move(ffn_norm), std::move(stacked_bias)));
        layers.push_back(std::move(layer));
    }
    // Has to come after the loop, which finds the width, and before `md` is moved into the
    // encoder, where feed_forward_flops reads it.
    if (md.intermediate_size == 0) md.intermediate_size = intermediate;

    std::shared_ptr<const GpuRoPE> rope;
    std::optional<GpuTensor> rotary_table;
    if (md.rope_theta) {
        // The same tables as the CPU encoder, so both devices rotate alike.
        const RoPE cpu =
            RoPE::new_rope(head_dim, md.max_position_embeddings, nullptr, *md.rope_theta);
        VEMRIX_TRY(GpuRoPE gpu, GpuRoPE::create(ctx, cpu.cos_cache, cpu.sin_cache));
        rope = std::make_shared<const GpuRoPE>(std::move(gpu));
        if (kernels->fused) {
            // Joins the two caches column by column. With a head size of 64, half is 32: columns
            // 0..32 hold cosines and 32..64 sines, one row per position.
            const size_t half = head_dim / 2, positions = cpu.cos_cache.dim(0);
            ArrayF32 table = ArrayF32::zeros({positions, 2 * half});
            table.slice_axis(1, 0, half).assign(cpu.cos_cache.slice_axis(1, 0, half));
            table.slice_axis(1, half, 2 * half).assign(cpu.sin_cache.slice_axis(1, 0, half));
            VEMRIX_TRY(GpuTensor t, GpuTensor::from_array_2d_f32(ctx, table));
            rotary_table = std::move(t);
        }
    }
    std::optional<T5RelativePositionBias> relative_bias;
    if (md.relative_attention_num_buckets) {
        auto t = T5RelativePositionBias::from_weights(weights, "encoder", true,
                                                      *md.relative_attention_num_buckets,
                                                      md.relative_attention_max_distance);
        if (!t.ok()) return t.error();
        // upload_distance_bias takes its head count from this table, so a mismatch is caught at
        // load time and not in the middle of a call.
        if (t->table.dim(1) != kernels->attention.num_heads())
            return make_error("relative attention bias has {} heads, the encoder {}",
                              t->table.dim(1), kernels->attention.num_heads());
        relative_bias = std::move(*t);
    }
    const float scale = kernels->attention.scale();
    // The arguments follow the constructor's order. Nearly everything is moved, so `md`, `ctx` and
    // the layers must not be used after this.
    return std::make_unique<GpuTransformerEncoder>(
        std::move(*embedding_norm_kernel), std::move(md), std::move(embeddings), std::move(layers),
        std::move(embedding_norm), std::move(ctx), std::move(rope), std::move(rotary_table),
        std::move(relative_bias), scale);
}

}  // namespace vemrix
