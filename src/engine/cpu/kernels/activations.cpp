/*
 * Applies an activation, exp or erf in place to float data, with the vector code compiled once per
 * Highway target and the rest compiled once. The public functions turn the Activation into a
 * checked byte code, then hand flat data to run_slice and arrays to run_array, which chooses
 * between one flat run and a walk over strides. Both routes end in run_contiguous, which calls the
 * version for the processor's target. Since each element is computed on its own, runs may be cut,
 * reversed or copied through a buffer freely.
 */
#include "engine/cpu/kernels/activations.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must keep naming this very
// source.
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/activations.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
// Per-target vector math (must follow foreach_target.h).
#include "engine/cpu/kernels/activations-inl.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// code: an Activation code (0..4), or 100 exp, 101 erf.
void ActivationApplyContiguous(float* HWY_RESTRICT p, size_t n, uint8_t code) {
    actmath::ApplyInPlace(hn::ScalableTag<float>(), p, n, code);
}

}  // namespace HWY_NAMESPACE
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "engine/base/pool.h"

namespace vemrix {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH reads in run_contiguous.
HWY_EXPORT(ActivationApplyContiguous);

namespace {

constexpr uint8_t kExpCode = 100;
constexpr uint8_t kErfCode = 101;
// Pieces handed to one pool task.
constexpr size_t kParallelPiece = 8192;
// Elements of a strided run gathered into a local buffer at a time.
constexpr size_t kGatherChunk = 512;

uint8_t code_of(Activation a) {
    const auto c = static_cast<uint8_t>(a);
    // Stops values past the last activation, which also keeps a stray enum value from reaching the
    // exp and erf codes 100 and 101.
    if (c > 4) invariant_stopf("unknown activation code {}", c);
    return c;
}

void run_contiguous(float* p, size_t n, uint8_t code) {
    if (n == 0) return;
    HWY_DYNAMIC_DISPATCH(ActivationApplyContiguous)(p, n, code);
}

void run_slice(float* p, size_t n, uint8_t code, bool parallel) {
    if (!parallel) {
        run_contiguous(p, n, code);
        return;
    }
    pool::parallel_ranges(0, n, kParallelPiece,
                          [&](size_t lo, size_t hi) { run_contiguous(p + lo, hi - lo, code); });
}

// One run of `len` elements `stride` apart starting at p.
void run_strided(float* p, size_t len, ptrdiff_t stride, uint8_t code) {
    if (stride == 1) return run_contiguous(p, len, code);
    // With stride -1, p is the highest address of the run. For len 4 the elements are p, p-1, p-2
    // and p-3, so the same memory is the forward run from p-3; the reversed order does not matter
    // to an element-wise function.
    if (stride == -1) return run_contiguous(p - static_cast<ptrdiff_t>(len) + 1, len, code);
    std::array<float, kGatherChunk> buf;
    // Other strides go chunk by chunk through the stack buffer: gather, apply, scatter to the same
    // places. With stride 3 the second chunk (lo = 512) starts at p + 1536.
    for (size_t lo = 0; lo < len; lo += kGatherChunk) {
        const size_t m = std::min(kGatherChunk, len - lo);
        float* q = p + static_cast<ptrdiff_t>(lo) * stride;
        for (size_t k = 0; k < m; ++k) buf[k] = q[static_cast<ptrdiff_t>(k) * stride];
        run_contiguous(buf.data(), m, code);
        for (size_t k = 0; k < m; ++k) q[static_cast<ptrdiff_t>(k) * stride] = buf[k];
    }
}

// Walks a non-standard layout: axes are ordered by decreasing |stride| so the
// innermost run has the smallest stride (often 1, as in a transposed matrix).
void run_array_strided(const ArrayF32& a, uint8_t code, bool parallel) {
    const size_t rank = a.ndim();
    std::vector<size_t> axes;
    // Axes of length 1 are dropped: their index is always 0, so their stride, even a zero one, has
    // no effect on any address.
    for (size_t i = 0; i < rank; ++i)
        if (a.dim(i) > 1) axes.push_back(i);
    for (size_t ax : axes)
        if (a.stride(ax) == 0) invariant_stop("apply_activation: array elements alias (zero stride)");
    // Magnitudes are compared because strides may be negative; the stable sort keeps equal strides
    // in axis order.
    std::stable_sort(axes.begin(), axes.end(), [&](size_t x, size_t y) {
        return std::abs(a.stride(x)) > std::abs(a.stride(y));
    });
    const size_t inner_axis = axes.back();
    const size_t inner_len = a.dim(inner_axis);
    const ptrdiff_t inner_stride = a.stride(inner_axis);
    axes.pop_back();
    size_t rows = 1;
    for (size_t ax : axes) rows *= a.dim(ax);

    // Start address of outer row r, whose index is split into one digit per outer axis, the last
    // axis in the sorted order varying fastest. With outer lengths 3 and 4, r = 7 gives 7 % 4 = 3
    // on the last axis, then 7 / 4 = 1 on the first.
    auto row_base = [&](size_t r) {
        float* p = a.data();
        for (size_t k = axes.size(); k-- > 0;) {
            const size_t n = a.dim(axes[k]);
            p += static_cast<ptrdiff_t>(r % n) * a.stride(axes[k]);
            r /= n;
        }
        return p;
    };
    // Long inner runs are cut so that one row can be shared by several tasks: 20000 elements make
    // 3 segments of 8192, 8192 and 3616.
    const size_t segs = (inner_len + kParallelPiece - 1) / kParallelPiece;
    // A unit is one segment of one row, so distinct units touch distinct places in the walk. With
    // 3 segments per row, unit 4 is row 1, segment 1, starting at element 8192.
    auto unit = [&](size_t u) {
        const size_t r = u / segs, s = u % segs;
        const size_t lo = s * kParallelPiece;
        const size_t len = std::min(kParallelPiece, inner_len - lo);
        run_strided(row_base(r) + static_cast<ptrdiff_t>(lo) * inner_stride, len, inner_stride, code);
    };
    if (parallel) {
        // Short rows are grouped until a task holds about kParallelPiece elements: rows of 100
        // give a grain of 81 units. Rows longer than a piece would give 0, hence the lower bound
        // of 1.
        const size_t grain = std::max<size_t>(1, kParallelPiece / std::max<size_t>(inner_len, 1));
        pool::parallel_ranges(0, rows * segs, grain, [&](size_t lo, size_t hi) {
            for (size_t u = lo; u < hi; ++u) unit(u);
        });
    } else {
        for (size_t u = 0; u < rows * segs; ++u) unit(u);
    }
}

void run_array(const ArrayF32& a, uint8_t code) {
    const size_t n = a.size();
    if (n == 0) return;
    const bool parallel = n >= kActivationParallelThreshold;
    if (a.is_standard_layout()) return run_slice(a.data(), n, code, parallel);
    run_array_strided(a, code, parallel);
}

void check_rank(const ArrayF32& a, size_t rank, const char* what) {
    if (a.ndim() != rank) invariant_stopf("{}: expected a {}-D array, got {} axes", what, rank, a.ndim());
}

}  // namespace

void apply_activation_slice(std::span<float> values, Activation act, bool parallel) {
    run_slice(values.data(), values.size(), code_of(act), parallel);
}

void apply_activation_view2(const ArrayF32& view, Activation act) {
    check_rank(view, 2, "apply_activation_view2");
    run_array(view, code_of(act));
}

void apply_activation_array2(ArrayF32& array, Activation act) {
    check_rank(array, 2, "apply_activation_array2");
    run_array(array, code_of(act));
}

void apply_activation_view3(ArrayF32& array, Activation act) {
    check_rank(array, 3, "apply_activation_view3");
    run_array(array, code_of(act));
}

void apply_activation_array(const ArrayF32& array, Activation act) { run_array(array, code_of(act)); }

namespace detail {
// Passes its code straight to run_contiguous, since code_of would reject it, and stays on the
// calling thread.
void exp_inplace(std::span<float> values) { run_contiguous(values.data(), values.size(), kExpCode); }
void erf_inplace(std::span<float> values) { run_contiguous(values.data(), values.size(), kErfCode); }
void tanh_inplace(std::span<float> values) {
    run_contiguous(values.data(), values.size(), static_cast<uint8_t>(Activation::Tanh));
}
}  // namespace detail

}  // namespace vemrix
#endif  // HWY_ONCE
