/*
 * Runs feed-forward blocks over rows of hidden vectors: project to the intermediate width, apply
 * the activation in place, project back. The forward methods take [batch, seq, hidden]; the
 * standard and SwiGLU ones flatten batch and seq into rows and restore them at the end, while the
 * legacy one multiplies the 3-D array directly. The forward_noalloc methods take rows as they are
 * and work in the caller's two buffers, overwriting both, so concurrent passes need separate
 * buffers. FeedForward hands each call to whichever block its variant holds.
 */
#include "engine/cpu/feedforward/feed_forward.h"

#include "engine/base/pool.h"
#include "engine/cpu/matmul/matmul.h"
#include "engine/cpu/linear_layer/shared_input_products.h"
#include "engine/cpu/kernels/linear_algebra.h"

namespace vemrix {

namespace {

// Adds a [n] bias to every row of a standard-layout [..., n] array.
void ffn_add_bias_rows(ArrayF32& y, const ArrayF32& bias) {
    const size_t n = bias.size();
    const std::vector<float> b = bias.to_vector();
    const std::span<float> all = y.as_span();
    // A zero n would never advance i, so callers skip an empty bias. With n = 3 and 6 values, i
    // takes 0 and 3.
    for (size_t i = 0; i + n <= all.size(); i += n)
        for (size_t j = 0; j < n; ++j) all[i + j] += b[j];
}

// a *= b element by element; b may also be a single column broadcast along
// the rows. Other shapes stop.
void multiply_in_place(const ArrayF32& a, const ArrayF32& b) {
    const size_t rows = a.dim(0), cols = a.dim(1);
    // The loops below use raw pointers without bounds checks, so both shapes must be settled here.
    if (b.dim(0) != rows || (b.dim(1) != cols && b.dim(1) != 1))
        invariant_stopf("SwiGLU gate [{}, {}] and up [{}, {}] products cannot be multiplied", rows,
                        cols, b.dim(0), b.dim(1));
    const bool column = b.dim(1) == 1 && cols != 1;
    // The minimum range shrinks as rows widen: 3072 columns give 16384 / 3072 = 5 rows. The inner
    // max avoids dividing by zero columns, the outer one keeps at least 1 row.
    pool::parallel_ranges(
        0, rows, std::max<size_t>(1, 16384 / std::max<size_t>(cols, 1)), [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r) {
                // Rows may lie apart, since their starts follow stride(0), but elements within a
                // row are read one after another, so full-width operands need a column stride of
                // 1.
                float* ar = a.data() + static_cast<ptrdiff_t>(r) * a.stride(0);
                const float* br = b.data() + static_cast<ptrdiff_t>(r) * b.stride(0);
                if (column) {
                    for (size_t j = 0; j < cols; ++j) ar[j] *= br[0];
                } else {
                    for (size_t j = 0; j < cols; ++j) ar[j] *= br[j];
                }
            }
        });
}

// The first rows·n elements of a contiguous buffer, viewed as [rows, n].
ArrayF32 leading_region(const ArrayF32& buffer, size_t rows, size_t n, const char* what) {
    if (!buffer.is_standard_layout()) invariant_stopf("{} buffer must be contiguous", what);
    // Only the total count matters, not the buffer's own shape: one of [8, 4] can serve 4 rows of
    // 8.
    if (buffer.size() < rows * n)
        invariant_stopf("{} buffer holds {} values, {} x {} needed", what, buffer.size(), rows, n);
    return buffer.strided_view(0, {rows, n}, {static_cast<ptrdiff_t>(n), 1});
}

// The output buffer may have spare rows; the result goes to the leading ones and the rest are not
// part of the returned slice.
ArrayF32 ffn_output_rows(const ArrayF32& output, size_t rows) {
    if (output.ndim() != 2 || output.dim(0) < rows)
        invariant_stop("feed-forward output buffer has fewer rows than the input");
    return output.slice_axis(0, 0, rows);
}

}  // namespace

// ---- Standard ----------------------------------------------------------------

Result<ArrayF32> StandardFeedForward::forward(const ArrayF32& x) const {
    if (x.ndim() != 3) return shape_error_incompatible_shape();
    const size_t b = x.dim(0), s = x.dim(1);
    VEMRIX_TRY(ArrayF32 x2, x.to_shape({b * s, x.dim(2)}));
    ArrayF32 h = fc1.matmul(x2);
    apply_activation_array2(h, activation);
    const ArrayF32 y = fc2.matmul(h);
    return y.reshape({b, s, fc2.out_features()});
}

void StandardFeedForward::forward_noalloc(const ArrayF32& x,
                                          const FeedForwardBuffers& buffers) const {
    const size_t rows = x.dim(0), n = fc1.out_features();
    const ArrayF32 region = leading_region(buffers.intermediate, rows, n, "intermediate");
    fc1.matmul_into(x, region);
    apply_activation_view2(region, activation);
    fc2.matmul_into(region, ffn_output_rows(buffers.output, rows));
}

// ---- Legacy ------------------------------------------------------------------

LegacyFeedForward LegacyFeedForward::create(ArrayF32 fc1_weight, ArrayF32 fc1_bias,
                                            ArrayF32 fc2_weight, ArrayF32 fc2_bias,
                                            Activation activation) {
    // Ranks come first because the size checks below read dim(1) of both weights.
    if (fc1_weight.ndim() != 2 || fc2_weight.ndim() != 2 || fc1_bias.ndim() != 1 ||
        fc2_bias.ndim() != 1)
        invariant_stop("LegacyFeedForward expects 2-D weights and 1-D biases");
    if (fc1_weight.dim(1) != fc1_bias.size())
        assert_eq_failed("FC1 weight and bias dimensions do not match (intermediate_size)",
                         fc1_weight.dim(1), fc1_bias.size());
    if (fc2_weight.dim(1) != fc2_bias.size())
        assert_eq_failed("FC2 weight and bias dimensions do not match (hidden_size)",
                         fc2_weight.dim(1), fc2_bias.size());
    if (fc1_weight.dim(1) != fc2_weight.dim(0))
        assert_eq_failed("Inner dimensions of FC1 and FC2 do not match (intermediate_size)",
                         fc1_weight.dim(1), fc2_weight.dim(0));
    return LegacyFeedForward{std::move(fc1_weight), std::move(fc1_bias), std::move(fc2_weight),
                             std::move(fc2_bias), activation};
}

Result<ArrayF32> LegacyFeedForward::forward(const ArrayF32& x) const {
    ArrayF32 h = matmul_3d_2d(x, fc1_weight);
    // The bias goes in before the activation, which is nonlinear, so adding it afterwards would
    // change the result.
    if (fc1_bias.size() > 0) ffn_add_bias_rows(h, fc1_bias);
    apply_activation_view3(h, activation);
    ArrayF32 y = matmul_3d_2d(h, fc2_weight);
    if (fc2_bias.size() > 0) ffn_add_bias_rows(y, fc2_bias);
    return y;
}

// ---- SwiGLU ------------------------------------------------------------------

Result<ArrayF32> SwiGluFeedForward::forward(ArrayF32 x) const {
    if (x.ndim() != 3) return shape_error_incompatible_shape();
    const size_t b = x.dim(0), s = x.dim(1);
    // Tested before the reshape, because x2 may then hold the same storage and x would no longer
    // count as its sole holder.
    const bool input_alone = x.holds_storage_alone() && x.is_standard_layout();
    VEMRIX_TRY(ArrayF32 x2, x.reshape({b * s, x.dim(2)}));
    x = ArrayF32{};
    // A value here already combines the activated gate with the up product, so only the down
    // projection remains; otherwise the general path below runs.
    if (auto h = gated_product_row(x2, gate, up, activation)) {
        const ArrayF32 y = down.matmul(*h);
        return y.reshape({b, s, down.out_features()});
    }
    const LinearLayer* gu[2] = {&gate, &up};
    // down(act(gate(x)) * up(x)) over some rows of x.
    auto pass = [&](const ArrayF32& xr) {
        // Products come back in the order of gu: gate first, then up. Only the gate is activated,
        // so that must happen before the multiplication.
        std::vector<ArrayF32> prods = matmul_shared_input(xr, gu);
        ArrayF32 g = std::move(prods[0]);
        apply_activation_array2(g, activation);
        multiply_in_place(g, prods[1]);
        // Drops the up product before the down projection needs memory of its own.
        prods[1] = ArrayF32{};
        return down.matmul(g);
    };
    const size_t rows = b * s, width = down.out_features();
    if (rows <= kSwiGluRunRows) return pass(x2).reshape({b, s, width});
    // Long prompts go through in runs of rows, so the two intermediate
    // products (each rows x intermediate) and the down product's packed
    // input stay the size of one run; every row's sums are the same either way.
    const size_t runs = (rows + kSwiGluRunRows - 1) / kSwiGluRunRows;
    // Writing over the input works because a run's result is complete before its rows are
    // overwritten, and later runs read only later rows. Equal widths keep input and output rows
    // aligned.
    ArrayF32 y = input_alone && x2.dim(1) == width ? x2 : ArrayF32::uninit({rows, width});
    for (size_t r = 0; r < runs; ++r) {
        // For 1100 rows there are 3 runs, bounded by 0, 366, 733 and 1100. Each run starts where
        // the previous one ends, and none exceeds kSwiGluRunRows.
        const size_t lo = rows * r / runs, hi = rows * (r + 1) / runs;
        y.slice_axis(0, lo, hi).assign(pass(x2.slice_axis(0, lo, hi)));
    }
    return y.reshape({b, s, width});
}

void SwiGluFeedForward::forward_noalloc(const ArrayF32& x,
                                        const FeedForwardBuffers& buffers) const {
    const size_t rows = x.dim(0), n = gate.out_features();
    const ArrayF32 u = up.matmul(x);
    const ArrayF32 region = leading_region(buffers.intermediate, rows, n, "intermediate");
    gate.matmul_into(x, region);
    // The region holds only the gate product at this point; activating after the multiplication
    // would wrongly include u.
    apply_activation_view2(region, activation);
    multiply_in_place(region, u);
    down.matmul_into(region, ffn_output_rows(buffers.output, rows));
}

// ---- variant -----------------------------------------------------------------

Result<ArrayF32> FeedForward::forward(const ArrayF32& x) const {
    // SwiGLU takes its input by value, so x is copied here, not moved in.
    return std::visit([&](const auto& f) { return f.forward(x); }, v_);
}

void FeedForward::forward_noalloc(const ArrayF32& x, const FeedForwardBuffers& buffers) const {
    // At most one pointer is non-null. Legacy has no forward_noalloc, so a std::visit over all
    // three types would not compile here.
    if (const auto* f = standard()) return f->forward_noalloc(x, buffers);
    if (const auto* f = swiglu()) return f->forward_noalloc(x, buffers);
    invariant_stop("No-alloc forward not implemented for this FeedForward type");
}

}  // namespace vemrix
