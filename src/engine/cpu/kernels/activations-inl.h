// Per-target vector math shared by the activation and softmax kernels.
//
// Included once per Highway target from activations.cpp and softmax.cpp
// (after hwy/foreach_target.h); the toggle guard below re-enables the body
// for each target.
//
// Accuracy (f32, measured against double-precision references in the tests):
//   ExpV  : Highway's Exp (about 1 ulp) with NaN kept, overflow to +inf and
//           0 below -104;
//   ErfV  : |x| < 1: x·P(x²), relative error below 2e-7;
//           1 ≤ |x| < 3.92: 1 − exp(−x²)·Q(1/x)/x, absolute error below 1.2e-7;
//           beyond: ±1; NaN stays NaN;
//   TanhV : Highway's Tanh (a few ulp), exactly ±1 beyond |x| ≈ 18.7.
// The erf polynomials were fitted for this file by weighted least squares on
// Chebyshev nodes against a double-precision erf.

#if defined(VEMRIX_ACTIVATIONS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VEMRIX_ACTIVATIONS_INL_H_
#undef VEMRIX_ACTIVATIONS_INL_H_
#else
#define VEMRIX_ACTIVATIONS_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {
namespace actmath {

namespace hn = hwy::HWY_NAMESPACE;

// Largest float whose exponential is finite in f32.
inline constexpr float kExpOverflow = 88.72283935546875f;

template <class D, class V = hn::Vec<D>>
HWY_INLINE V ExpV(D d, V x) {
    const V inf = hn::Set(d, std::numeric_limits<float>::infinity());
    V r = hn::Exp(d, x);
    r = hn::IfThenElse(hn::Gt(x, hn::Set(d, kExpOverflow)), inf, r);
    return hn::IfThenElse(hn::IsNaN(x), x, r);
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V ErfV(D d, V x) {
    const V one = hn::Set(d, 1.0f);
    const V ax = hn::Abs(x);
    const V sign = hn::And(x, hn::Set(d, -0.0f));

    // |x| < 1: erf(x) = x · P(x²)
    const V t = hn::Mul(x, x);
    V p = hn::Set(d, 7.882497448008507e-05f);
    p = hn::MulAdd(p, t, hn::Set(d, -0.0008018855005502701f));
    p = hn::MulAdd(p, t, hn::Set(d, 0.005189312156289816f));
    p = hn::MulAdd(p, t, hn::Set(d, -0.02685432881116867f));
    p = hn::MulAdd(p, t, hn::Set(d, 0.11283597350120544f));
    p = hn::MulAdd(p, t, hn::Set(d, -0.3761262595653534f));
    p = hn::MulAdd(p, t, hn::Set(d, 1.1283791065216064f));
    const V small = hn::Mul(x, p);

    // 1 ≤ |x| < 3.92: erfc(|x|) = exp(−x²) · Q(u) · u with u = 1/|x|
    const V u = hn::Div(one, hn::Max(ax, one));
    V q = hn::Set(d, 0.0537017397582531f);
    q = hn::MulAdd(q, u, hn::Set(d, -0.3080117404460907f));
    q = hn::MulAdd(q, u, hn::Set(d, 0.7492538690567017f));
    q = hn::MulAdd(q, u, hn::Set(d, -0.9660871028900146f));
    q = hn::MulAdd(q, u, hn::Set(d, 0.6091968417167664f));
    q = hn::MulAdd(q, u, hn::Set(d, 0.022523818537592888f));
    q = hn::MulAdd(q, u, hn::Set(d, -0.3003914952278137f));
    q = hn::MulAdd(q, u, hn::Set(d, 0.0034380750730633736f));
    q = hn::MulAdd(q, u, hn::Set(d, 0.5639595985412598f));
    const V e = hn::Exp(d, hn::Neg(hn::Min(t, hn::Set(d, 16.0f))));
    const V erfc = hn::Mul(e, hn::Mul(q, u));
    const V mid = hn::Or(hn::Sub(one, erfc), sign);

    V r = hn::IfThenElse(hn::Lt(ax, hn::Set(d, 3.92f)), mid, hn::Or(one, sign));
    r = hn::IfThenElse(hn::Lt(ax, one), small, r);
    return hn::IfThenElse(hn::IsNaN(x), x, r);
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V TanhV(D d, V x) {
    return hn::Tanh(d, x);
}

// Applies `op` to n contiguous floats in place. The last partial vector goes
// through the same vector code via a padded buffer, so every element's value
// depends on that element alone (never on n or on where a chunk starts).
template <class D, class Op>
HWY_INLINE void MapInPlace(D d, float* HWY_RESTRICT p, size_t n, const Op& op) {
    const size_t N = hn::Lanes(d);
    size_t i = 0;
    for (; i + 2 * N <= n; i += 2 * N) {
        const auto a = op(d, hn::LoadU(d, p + i));
        const auto b = op(d, hn::LoadU(d, p + i + N));
        hn::StoreU(a, d, p + i);
        hn::StoreU(b, d, p + i + N);
    }
    for (; i + N <= n; i += N) hn::StoreU(op(d, hn::LoadU(d, p + i)), d, p + i);
    if (i < n) {
        HWY_ALIGN float buf[HWY_MAX_BYTES / sizeof(float)] = {};
        std::memcpy(buf, p + i, (n - i) * sizeof(float));
        hn::Store(op(d, hn::Load(d, buf)), d, buf);
        std::memcpy(p + i, buf, (n - i) * sizeof(float));
    }
}

// The element-wise activations, one vector at a time.
struct GeluOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        const V h = hn::Mul(x, hn::Set(d, 0.5f));
        const V e = ErfV(d, hn::Mul(x, hn::Set(d, 0.70710677f)));
        return hn::Mul(h, hn::Add(e, hn::Set(d, 1.0f)));
    }
};

struct GeluNewOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        const V c = hn::Mul(hn::Mul(x, hn::Mul(x, x)), hn::Set(d, 0.044715f));
        const V u = hn::Mul(hn::Add(x, c), hn::Set(d, 0.7978845608f));
        const V h = hn::Mul(x, hn::Set(d, 0.5f));
        return hn::Mul(h, hn::Add(TanhV(d, u), hn::Set(d, 1.0f)));
    }
};

struct ReluOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        // A NaN fails the comparison and becomes 0.
        return hn::IfThenElseZero(hn::Gt(x, hn::Zero(d)), x);
    }
};

struct SiluOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        const V e = ExpV(d, hn::Neg(x));
        V r = hn::Div(x, hn::Add(e, hn::Set(d, 1.0f)));
        r = hn::IfThenZeroElse(hn::Le(x, hn::Set(d, -20.0f)), r);
        return hn::IfThenElse(hn::Ge(x, hn::Set(d, 20.0f)), x, r);
    }
};

struct TanhOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        return TanhV(d, x);
    }
};

struct ExpOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        return ExpV(d, x);
    }
};

struct ErfOp {
    template <class D, class V>
    HWY_INLINE V operator()(D d, V x) const {
        return ErfV(d, x);
    }
};

// Applies activation `code` (an Activation code 0..4, or 100 exp, 101 erf)
// to n contiguous floats in place; other codes leave them.
template <class D>
HWY_INLINE void ApplyInPlace(D d, float* HWY_RESTRICT p, size_t n, uint8_t code) {
    switch (code) {
        case 0: MapInPlace(d, p, n, GeluOp{}); break;
        case 1: MapInPlace(d, p, n, GeluNewOp{}); break;
        case 2: MapInPlace(d, p, n, ReluOp{}); break;
        case 3: MapInPlace(d, p, n, SiluOp{}); break;
        case 4: MapInPlace(d, p, n, TanhOp{}); break;
        case 100: MapInPlace(d, p, n, ExpOp{}); break;
        case 101: MapInPlace(d, p, n, ErfOp{}); break;
        default: break;
    }
}

}  // namespace actmath
}  // namespace HWY_NAMESPACE
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#endif  // VEMRIX_ACTIVATIONS_INL_H_
