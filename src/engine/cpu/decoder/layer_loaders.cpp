/*
 * Builds one decoder layer's linear, norm and feed-forward parts from a weight file, turning name
 * templates plus a layer index into tensor names. linear_from_rows is the core: a plain name is
 * handed to linear_from_weights, while a name with a row range is cut out of the stored tensor
 * here and copied into a layer of its own. load_swiglu calls it three times and then checks that
 * the projections chain; load_layer_norm reads its one-dimensional arrays directly. Failures
 * travel back as Result errors, so a caller gets either a complete part or nothing.
 */
#include "engine/cpu/decoder/layer_loaders.h"

#include "engine/weights/layer_names.h"
#include "engine/cpu/linear_layer/linear_from_weights.h"

namespace vemrix {

namespace {

// The view points into the characters of `s`, so the string has to outlive it; load_swiglu passes
// fields of a layout that lives for the whole call.
std::optional<std::string_view> layer_opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

template <typename T>
Result<Array<T>> copy_row_range(const Array<T>& a, uint64_t start, uint64_t end) {
    // Slicing along axis 0 means rows only for a 2-D array, so other ranks are turned away first.
    // to_owned then gives the layer its own copy of the rows instead of a view into the whole
    // fused tensor.
    if (a.ndim() != 2) return shape_error_incompatible_shape();
    return a.slice_axis(0, start, end).to_owned();
}

}  // namespace

Result<LinearLayer> linear_from_rows(const LayerLoadContext& ctx, std::string_view weight_template,
                                     std::optional<std::string_view> bias_template, uint64_t index,
                                     std::optional<size_t>* file_order_head_rows) {
    // Cleared before anything can fail, so an error return or the row-range path never leaves a
    // value from an earlier call.
    if (file_order_head_rows) file_order_head_rows->reset();
    const std::string name = layer_name(weight_template, index);
    std::optional<std::string> bias_name;
    if (bias_template) bias_name = layer_name(*bias_template, index);

    // The range is parsed after the index is filled in, so `name` is already a concrete tensor
    // name; no range means the ordinary loader does the work.
    const std::optional<RowRange> range = parse_row_range_suffix(name);
    if (!range) {
        LinearLoadRequest req(name, ctx.weights, ctx.dtype);
        req.bias_name = bias_name;
        req.f32_strategy = ctx.f32_strategy.value_or(F32MatmulStrategy::Native);
        req.file_order_head_rows = file_order_head_rows;
        return linear_from_weights(std::move(req));
    }

    VEMRIX_TRY(TypedTensor t, ctx.weights.get_raw(range->base));
    const std::vector<size_t> shape = t.shape();
    // A tensor without dimensions counts as zero rows, which makes the next check refuse any range
    // on it.
    const uint64_t rows = shape.empty() ? 0 : shape[0];
    // Rejects empty and reversed ranges as well as those running past the end, so `end - start`
    // below cannot wrap. With 12 rows, 4..8 passes and gives 4 rows, while 8..13 and 4..4 are
    // errors.
    if (!(range->start < range->end && range->end <= rows))
        return make_error("row range {}..{} does not fit '{}' with {} rows", range->start,
                          range->end, range->base, rows);

    // The bias is not sliced: it must already belong to the selected rows, and check_bias_fits is
    // run on the finished layer in each branch. It is moved into whichever layer gets built, which
    // is fine because a single branch runs.
    std::optional<ArrayF32> bias;
    if (bias_name) {
        VEMRIX_TRY(ArrayF32 b, ctx.weights.get_array1(*bias_name));
        bias = std::move(b);
    }
    if (const auto* a = std::get_if<Array<float>>(&t.storage())) {
        VEMRIX_TRY(ArrayF32 w, copy_row_range(*a, range->start, range->end));
        LinearLayer layer = LinearLayer::new_f32(std::move(w), std::move(bias));
        VEMRIX_TRY_STATUS(check_bias_fits(layer, bias_name.value_or("")));
        return layer;
    }
    if (const auto* a = std::get_if<Array<bf16>>(&t.storage())) {
        VEMRIX_TRY(Array<bf16> w, copy_row_range(*a, range->start, range->end));
        LinearLayer layer = LinearLayer::new_bf16(std::move(w), std::move(bias));
        VEMRIX_TRY_STATUS(check_bias_fits(layer, bias_name.value_or("")));
        return layer;
    }
    // Block-quantized rows are whole blocks: a row range is a contiguous run
    // of blocks, kept quantized.
    auto quantized_rows = [&](const auto& m) -> Result<LinearLayer> {
        using M = std::decay_t<decltype(m)>;
        // The part keeps the column count and block type of the source, so no value is decoded or
        // requantized.
        M part;
        part.rows = range->end - range->start;
        part.cols = m.cols;
        const size_t bpr = m.blocks_per_row();
        // Done before the iterators are formed, since an offset past the end of `blocks` would be
        // undefined behaviour. With 2 blocks per row, rows 4..8 copy blocks 8 up to but not
        // including 16.
        if (m.blocks.size() < m.rows * bpr)
            return make_error("'{}' holds fewer blocks than its {} rows need", range->base, m.rows);
        part.blocks.assign(m.blocks.begin() + static_cast<ptrdiff_t>(range->start * bpr),
                           m.blocks.begin() + static_cast<ptrdiff_t>(range->end * bpr));
        LinearLayer layer(std::make_shared<const M>(std::move(part)), std::move(bias));
        VEMRIX_TRY_STATUS(check_bias_fits(layer, bias_name.value_or("")));
        return layer;
    };
    if (const auto* m = std::get_if<QuantizedMatrix<BlockQ8_0>>(&t.storage())) return quantized_rows(*m);
    if (const auto* m = std::get_if<QuantizedMatrix<BlockQ4_K>>(&t.storage())) return quantized_rows(*m);
    if (const auto* m = std::get_if<QuantizedMatrix<BlockQ6_K>>(&t.storage())) return quantized_rows(*m);
    return make_error(
        "cannot take a row range of '{}': {} is not stored as a plain 2D array. Fused projections "
        "are only split for F32, BF16 and block-quantized (Q8_0, Q4_K, Q6_K) checkpoints.",
        range->base, t.dtype());
}

// The presence of a bias template, not of a bias tensor, picks the norm type: once a template is
// given, failing to read the bias is an error and there is no fallback to RMSNorm.
Result<Normalization> load_layer_norm(const LayerLoadContext& ctx, std::string_view weight_template,
                                      std::optional<std::string_view> bias_template, uint64_t index,
                                      float eps) {
    const std::string wname = layer_name(weight_template, index);
    VEMRIX_TRY(ArrayF32 weight, ctx.weights.get_array1(wname));
    if (!bias_template) return Normalization(RMSNorm(std::move(weight), eps));
    const std::string bname = layer_name(*bias_template, index);
    VEMRIX_TRY(ArrayF32 bias, ctx.weights.get_array1(bname));
    if (bias.size() != weight.size())
        return make_error("LayerNorm weight '{}' has {} values but its bias '{}' has {}", wname,
                          weight.size(), bname, bias.size());
    return Normalization(LayerNorm(std::move(weight), std::move(bias), eps));
}

// Gate and up may name different row ranges of one fused tensor, because each projection goes
// through linear_from_rows separately.
Result<SwiGluFeedForward> load_swiglu(const LayerLoadContext& ctx, const FeedForwardLayout& ffn,
                                      Activation activation, uint64_t index) {
    if (!ffn.gate_weight) return Error("SwiGLU requires gate_weight");
    VEMRIX_TRY(LinearLayer gate,
               linear_from_rows(ctx, *ffn.gate_weight, layer_opt_view(ffn.gate_bias), index));
    VEMRIX_TRY(LinearLayer up,
               linear_from_rows(ctx, ffn.up_weight, layer_opt_view(ffn.up_bias), index));
    VEMRIX_TRY(LinearLayer down,
               linear_from_rows(ctx, ffn.down_weight, layer_opt_view(ffn.down_bias), index));
    const auto [g_out, g_in] = gate.shape();
    const auto [u_out, u_in] = up.shape();
    const auto [d_out, d_in] = down.shape();
    // Shapes are [out, in]. Gate and up must match in both, as their outputs are combined element
    // by element, and down must accept that width: gate and up [16, 4] need a down with 16 inputs.
    if (g_out != u_out || g_in != u_in || d_in != g_out)
        return make_error(
            "SwiGLU projections of layer {} do not fit together: gate [{}, {}], up [{}, {}], down "
            "[{}, {}]",
            index, g_out, g_in, u_out, u_in, d_out, d_in);
    return SwiGluFeedForward{std::move(gate), std::move(up), std::move(down), activation};
}

}  // namespace vemrix
