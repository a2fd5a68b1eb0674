/*
 * Normalises rows of floats in place with vector kernels that are compiled once per SIMD target,
 * while the code under HWY_ONCE is compiled a single time and picks the target's kernel at run
 * time. A contiguous row passes through three kernels in a fixed order: maximum, exponentials with
 * their sum, scaling; each needs the result of the one before. A strided row borrows only the
 * exponential kernel, through a small stack buffer. The masked variant runs the whole sequence
 * inside one dispatched kernel. Nothing is kept between calls, so the caller's row is the only
 * memory that changes.
 */
#include "engine/cpu/kernels/softmax.h"

#include <algorithm>
#include <array>
#include <limits>

#undef HWY_TARGET_INCLUDE
// Must name this very file: foreach_target.h includes it again for each further target, and the
// code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is what gets repeated.
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/softmax.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
// Per-target vector math (must follow foreach_target.h).
#include "engine/cpu/kernels/activations-inl.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Largest non-NaN value of p[0..n), or -inf.
float SoftmaxRowMax(const float* HWY_RESTRICT p, size_t n) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto ninf = hn::Set(d, -std::numeric_limits<float>::infinity());
    // Starting from minus infinity gives an empty or all-NaN row a defined maximum.
    auto m0 = ninf, m1 = ninf;
    size_t i = 0;
    for (; i + 2 * N <= n; i += 2 * N) {
        const auto a = hn::LoadU(d, p + i), b = hn::LoadU(d, p + i + N);
        // NaN lanes are replaced before Max, so the result does not hang on how a target's Max
        // treats a NaN operand.
        m0 = hn::Max(m0, hn::IfThenElse(hn::IsNaN(a), ninf, a));
        m1 = hn::Max(m1, hn::IfThenElse(hn::IsNaN(b), ninf, b));
    }
    m0 = hn::Max(m0, m1);
    float m = hn::GetLane(hn::MaxOfLanes(d, m0));
    // Takes up to 2N - 1 leftover values: with N = 8 and n = 21 the vector loop covers 0..15 and
    // this one 16..20.
    for (; i < n; ++i)
        if (p[i] > m) m = p[i];  // NaN never compares greater
    return m;
}

// p[i] = exp(p[i] - m) for i < n; returns the sum of the results. The sum is
// accumulated in two vector accumulators, then across lanes.
float SoftmaxExpSubSum(float* HWY_RESTRICT p, size_t n, float m) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto vmax = hn::Set(d, m);
    auto s0 = hn::Zero(d), s1 = hn::Zero(d);
    size_t i = 0;
    for (; i + 2 * N <= n; i += 2 * N) {
        const auto a = actmath::ExpV(d, hn::Sub(hn::LoadU(d, p + i), vmax));
        const auto b = actmath::ExpV(d, hn::Sub(hn::LoadU(d, p + i + N), vmax));
        hn::StoreU(a, d, p + i);
        hn::StoreU(b, d, p + i + N);
        s0 = hn::Add(s0, a);
        s1 = hn::Add(s1, b);
    }
    // At most one whole vector is left here. It joins s0 and the partial vector below joins s1;
    // changing that assignment changes the rounding of the sum.
    for (; i + N <= n; i += N) {
        const auto a = actmath::ExpV(d, hn::Sub(hn::LoadU(d, p + i), vmax));
        hn::StoreU(a, d, p + i);
        s0 = hn::Add(s0, a);
    }
    // The last n % N values go through the same vector exp in a padded buffer, so a value's
    // exponential does not depend on its position in the row. With N = 8 and n = 21, rem is 5.
    if (i < n) {
        HWY_ALIGN float buf[HWY_MAX_BYTES / sizeof(float)] = {};
        const size_t rem = n - i;
        std::memcpy(buf, p + i, rem * sizeof(float));
        const auto a = actmath::ExpV(d, hn::Sub(hn::Load(d, buf), vmax));
        hn::Store(a, d, buf);
        std::memcpy(p + i, buf, rem * sizeof(float));
        // The padding lanes hold exp(0 - m), not zero, so FirstN must keep them out of the sum.
        s1 = hn::Add(s1, hn::IfThenElseZero(hn::FirstN(d, rem), a));
    }
    return hn::GetLane(hn::SumOfLanes(d, hn::Add(s0, s1)));
}

// Multiplies by r, the reciprocal of the sum. The scalar tail does the same single multiplication,
// so vector and tail elements round alike.
void SoftmaxScale(float* HWY_RESTRICT p, size_t n, float r) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto vr = hn::Set(d, r);
    size_t i = 0;
    for (; i + N <= n; i += N) hn::StoreU(hn::Mul(hn::LoadU(d, p + i), vr), d, p + i);
    for (; i < n; ++i) p[i] = p[i] * r;
}

// x[i] = keep[i] != 0 ? x[i] * scale : -inf for i < n, then the softmax of
// the row as softmax_contiguous does it (same maximum, same exponentials and
// sum, same scaling); a row without any key left becomes zeros. One pass
// scales, masks and finds the maximum.
void SoftmaxScaledMaskedRow(float* HWY_RESTRICT p, size_t n, const float* HWY_RESTRICT keep,
                            float scale) {
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const auto ninf = hn::Set(d, -std::numeric_limits<float>::infinity());
    const auto vs = hn::Set(d, scale);
    const auto zero = hn::Zero(d);
    auto m = ninf;
    auto kept = zero;  // all-ones lanes where a key stayed
    size_t i = 0;
    for (; i + N <= n; i += N) {
        // Both this test and the scalar one below treat -0.0 as dropped and a NaN in keep as kept.
        const auto k = hn::Ne(hn::LoadU(d, keep + i), zero);
        const auto v = hn::IfThenElse(k, hn::Mul(hn::LoadU(d, p + i), vs), ninf);
        hn::StoreU(v, d, p + i);
        // A NaN score is stored and reaches the exponentials, but is left out of the maximum.
        m = hn::Max(m, hn::IfThenElse(hn::IsNaN(v), ninf, v));
        kept = hn::Or(kept, hn::VecFromMask(d, k));
    }
    float mx = hn::GetLane(hn::MaxOfLanes(d, m));
    // Kept keys are tracked apart from the maximum, because a kept score may itself be minus
    // infinity and its row must not be mistaken for a fully dropped one.
    bool any = !hn::AllFalse(d, hn::MaskFromVec(kept));
    for (; i < n; ++i) {
        const bool k = keep[i] != 0.0f;
        p[i] = k ? p[i] * scale : -std::numeric_limits<float>::infinity();
        if (p[i] > mx) mx = p[i];  // NaN never compares greater
        any = any || k;
    }
    // Without this exit a fully dropped row would compute -inf - (-inf), which is NaN. An empty
    // row also leaves here.
    if (!any) {
        std::fill_n(p, n, 0.0f);
        return;
    }
    // Scores {1, 2, 3} with keep {1, 0, 1} and scale 0.5 arrive as {0.5, -inf, 1.5} with mx = 1.5;
    // the exponentials are about {0.368, 0, 1}, s is 1.368 and the row ends as {0.269, 0, 0.731}.
    const float s = SoftmaxExpSubSum(p, n, mx);
    if (s > 0.0f) SoftmaxScale(p, n, 1.0f / s);
}

}  // namespace HWY_NAMESPACE
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {

// Builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH looks up; a kernel
// called from the code below needs its entry here.
HWY_EXPORT(SoftmaxRowMax);
HWY_EXPORT(SoftmaxExpSubSum);
HWY_EXPORT(SoftmaxScale);
HWY_EXPORT(SoftmaxScaledMaskedRow);

namespace {

// Floats gathered per step of a strided row; the buffer lives on the stack, 2048 bytes at this
// size.
constexpr size_t kSoftmaxGatherChunk = 512;

void softmax_contiguous(float* p, size_t n) {
    if (n == 0) return;
    const float m = HWY_DYNAMIC_DISPATCH(SoftmaxRowMax)(p, n);
    const float s = HWY_DYNAMIC_DISPATCH(SoftmaxExpSubSum)(p, n, m);
    if (s > 0.0f) HWY_DYNAMIC_DISPATCH(SoftmaxScale)(p, n, 1.0f / s);
}

// The stride counts elements, not bytes. With fewer than two values the stride has no effect, so
// such rows take the contiguous path too.
void softmax_row(float* p, size_t n, ptrdiff_t stride) {
    if (stride == 1 || n < 2) return softmax_contiguous(p, n);
    auto at = [&](size_t k) -> float& { return p[static_cast<ptrdiff_t>(k) * stride]; };
    float m = -std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < n; ++k)
        if (at(k) > m) m = at(k);
    // Exponentials through the same vector code, a gathered chunk at a time.
    std::array<float, kSoftmaxGatherChunk> buf;
    float s = 0.0f;
    // The maximum of the whole row is used for every chunk, which keeps the exponentials on one
    // scale: 1200 values run as 512, 512 and 176. Adding chunk sums can round differently from the
    // contiguous sum of the same values.
    for (size_t lo = 0; lo < n; lo += kSoftmaxGatherChunk) {
        const size_t len = std::min(kSoftmaxGatherChunk, n - lo);
        for (size_t k = 0; k < len; ++k) buf[k] = at(lo + k);
        s += HWY_DYNAMIC_DISPATCH(SoftmaxExpSubSum)(buf.data(), len, m);
        for (size_t k = 0; k < len; ++k) at(lo + k) = buf[k];
    }
    if (s > 0.0f)
        for (size_t k = 0; k < n; ++k) at(k) = at(k) / s;
}

// Writes through the array's data pointer although the reference is const, which is how views are
// served. The name in what only labels the error.
void softmax_4d(const ArrayF32& a, const char* what) {
    if (a.ndim() != 4) invariant_stopf("{}: expected a 4-D array, got {} axes", what, a.ndim());
    if (a.size() == 0) return;
    const size_t d0 = a.dim(0), d1 = a.dim(1), d2 = a.dim(2), n = a.dim(3);
    const ptrdiff_t s0 = a.stride(0), s1 = a.stride(1), s2 = a.stride(2), s3 = a.stride(3);
    for (size_t i = 0; i < d0; ++i)
        for (size_t j = 0; j < d1; ++j)
            for (size_t k = 0; k < d2; ++k)
                softmax_row(a.data() + static_cast<ptrdiff_t>(i) * s0 + static_cast<ptrdiff_t>(j) * s1 +
                                static_cast<ptrdiff_t>(k) * s2,
                            n, s3);
}

}  // namespace

void softmax_inplace(std::span<float> values) { softmax_contiguous(values.data(), values.size()); }

void softmax_scaled_masked_inplace(std::span<float> values, const float* keep, float scale) {
    if (values.empty()) return;
    HWY_DYNAMIC_DISPATCH(SoftmaxScaledMaskedRow)(values.data(), values.size(), keep, scale);
}

void softmax_1d(ArrayF32& array) {
    if (array.ndim() != 1) invariant_stopf("softmax_1d: expected a 1-D array, got {} axes", array.ndim());
    softmax_row(array.data(), array.dim(0), array.stride(0));
}

void softmax_last_axis(ArrayF32& array) { softmax_4d(array, "softmax_last_axis"); }
void softmax_last_axis_view(const ArrayF32& view) { softmax_4d(view, "softmax_last_axis_view"); }

}  // namespace vemrix
#endif  // HWY_ONCE
