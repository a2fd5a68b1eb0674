#include "engine/cpu/kernels/linear_algebra.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/kernels/linear_algebra.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// The rows of y lie far apart (a cache row per key component, or one per
// position holding every head's values): a tile's row is a line or two, and
// the hardware prefetchers, which keep to one page, barely get ahead. The
// lines about kAheadBytes on in the order the tiles are read are requested
// into the second-level cache (requests into the first level were capped by
// its few miss buffers): at 2048 positions a decode step's attention took
// 0.6-0.7 of the time it took without them.
constexpr size_t kAheadBytes = 8192;

// HB (1..4) heads at once: out[h][c] = Σ_d x[h][d] · y[d][c] for c < C, the
// sum over d in order, each product rounded before the addition (Mul, Add:
// never fused), exactly as a scalar loop computes it. Accumulators are named
// variables rather than arrays so that sizeless vector types work as well.
template <size_t HB>
HWY_INLINE void HeadBlock(const float* HWY_RESTRICT x, size_t D, const float* HWY_RESTRICT y, ptrdiff_t ldy,
                          size_t C, float* HWY_RESTRICT out, size_t ldo) {
    static_assert(HB >= 1 && HB <= 4);
    const hn::ScalableTag<float> d;
    const size_t N = hn::Lanes(d);
    const float* x0 = x;
    const float* x1 = x + (HB > 1 ? 1 : 0) * D;
    const float* x2 = x + (HB > 2 ? 2 : 0) * D;
    const float* x3 = x + (HB > 3 ? 3 : 0) * D;
    if (D == 0) return;
    const size_t tile = 2 * N;
    const size_t ahead = std::max<size_t>(1, kAheadBytes / (tile * sizeof(float)));  // row visits
    size_t c = 0;
    for (; c + tile <= C; c += tile) {
        auto a00 = hn::Zero(d), a01 = hn::Zero(d), a10 = hn::Zero(d), a11 = hn::Zero(d);
        auto a20 = hn::Zero(d), a21 = hn::Zero(d), a30 = hn::Zero(d), a31 = hn::Zero(d);
        // The visit `ahead` visits on from the current one: row pk of the
        // tile at column pc.
        size_t pk = ahead % D, pc = c + ahead / D * tile;
        for (size_t k = 0; k < D; ++k) {
            const float* yr = y + static_cast<ptrdiff_t>(k) * ldy + c;
            if (pc + tile <= C) {
                const char* p = reinterpret_cast<const char*>(y + static_cast<ptrdiff_t>(pk) * ldy + pc);
                for (size_t off = 0; off < tile * sizeof(float); off += 64) __builtin_prefetch(p + off, 0, 2);
            }
            if (++pk == D) pk = 0, pc += tile;
            const auto y0 = hn::LoadU(d, yr), y1 = hn::LoadU(d, yr + N);
            const auto v0 = hn::Set(d, x0[k]);
            a00 = hn::Add(a00, hn::Mul(v0, y0));
            a01 = hn::Add(a01, hn::Mul(v0, y1));
            if constexpr (HB > 1) {
                const auto v1 = hn::Set(d, x1[k]);
                a10 = hn::Add(a10, hn::Mul(v1, y0));
                a11 = hn::Add(a11, hn::Mul(v1, y1));
            }
            if constexpr (HB > 2) {
                const auto v2 = hn::Set(d, x2[k]);
                a20 = hn::Add(a20, hn::Mul(v2, y0));
                a21 = hn::Add(a21, hn::Mul(v2, y1));
            }
            if constexpr (HB > 3) {
                const auto v3 = hn::Set(d, x3[k]);
                a30 = hn::Add(a30, hn::Mul(v3, y0));
                a31 = hn::Add(a31, hn::Mul(v3, y1));
            }
        }
        hn::StoreU(a00, d, out + c);
        hn::StoreU(a01, d, out + c + N);
        if constexpr (HB > 1) {
            hn::StoreU(a10, d, out + ldo + c);
            hn::StoreU(a11, d, out + ldo + c + N);
        }
        if constexpr (HB > 2) {
            hn::StoreU(a20, d, out + 2 * ldo + c);
            hn::StoreU(a21, d, out + 2 * ldo + c + N);
        }
        if constexpr (HB > 3) {
            hn::StoreU(a30, d, out + 3 * ldo + c);
            hn::StoreU(a31, d, out + 3 * ldo + c + N);
        }
    }
    // Remaining columns, one head at a time (vector, then scalar).
    for (size_t h = 0; h < HB; ++h) {
        const float* xh = x + h * D;
        float* oh = out + h * ldo;
        size_t cc = c;
        for (; cc + N <= C; cc += N) {
            auto a = hn::Zero(d);
            for (size_t k = 0; k < D; ++k)
                a = hn::Add(a, hn::Mul(hn::Set(d, xh[k]), hn::LoadU(d, y + static_cast<ptrdiff_t>(k) * ldy + cc)));
            hn::StoreU(a, d, oh + cc);
        }
        for (; cc < C; ++cc) {
            float s = 0.0f;
            for (size_t k = 0; k < D; ++k) {
                const float p = xh[k] * y[static_cast<ptrdiff_t>(k) * ldy + static_cast<ptrdiff_t>(cc)];
                s = s + p;
            }
            oh[cc] = s;
        }
    }
}

}  // namespace

// tile[k * tc + c] = y[c * syc + k] for k < D, c < tc: the columns of a
// matrix whose rows (c) are contiguous, transposed 4 × 4 at a time.
void PackTransposedKernel(const float* HWY_RESTRICT y, ptrdiff_t syc, size_t D, size_t tc, float* HWY_RESTRICT tile) {
    size_t c = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Full128<float> d4;
    const hn::Full128<double> d2;
    for (; c + 4 <= tc; c += 4) {
        const float* r0 = y + static_cast<ptrdiff_t>(c) * syc;
        const float* r1 = r0 + syc;
        const float* r2 = r1 + syc;
        const float* r3 = r2 + syc;
        size_t k = 0;
        for (; k + 4 <= D; k += 4) {
            const auto a = hn::LoadU(d4, r0 + k), b = hn::LoadU(d4, r1 + k);
            const auto e = hn::LoadU(d4, r2 + k), f = hn::LoadU(d4, r3 + k);
            const auto ab_lo = hn::BitCast(d2, hn::InterleaveLower(d4, a, b));    // a0 b0 a1 b1
            const auto ab_hi = hn::BitCast(d2, hn::InterleaveUpper(d4, a, b));    // a2 b2 a3 b3
            const auto ef_lo = hn::BitCast(d2, hn::InterleaveLower(d4, e, f));
            const auto ef_hi = hn::BitCast(d2, hn::InterleaveUpper(d4, e, f));
            float* t = tile + k * tc + c;
            hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d2, ab_lo, ef_lo)), d4, t);
            hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d2, ab_lo, ef_lo)), d4, t + tc);
            hn::StoreU(hn::BitCast(d4, hn::InterleaveLower(d2, ab_hi, ef_hi)), d4, t + 2 * tc);
            hn::StoreU(hn::BitCast(d4, hn::InterleaveUpper(d2, ab_hi, ef_hi)), d4, t + 3 * tc);
        }
        for (; k < D; ++k) {
            float* t = tile + k * tc + c;
            t[0] = r0[k];
            t[1] = r1[k];
            t[2] = r2[k];
            t[3] = r3[k];
        }
    }
#endif
    for (; c < tc; ++c) {
        const float* r = y + static_cast<ptrdiff_t>(c) * syc;
        for (size_t k = 0; k < D; ++k) tile[k * tc + c] = r[k];
    }
}

// x: nh contiguous rows of D; y: D rows of C (row stride ldy, unit column
// stride); out: nh rows, row stride ldo.
void RowsTimesMatrixKernel(const float* HWY_RESTRICT x, size_t nh, size_t D, const float* HWY_RESTRICT y, ptrdiff_t ldy,
                     size_t C, float* HWY_RESTRICT out, size_t ldo) {
    size_t h = 0;
    for (; h + 4 <= nh; h += 4) HeadBlock<4>(x + h * D, D, y, ldy, C, out + h * ldo, ldo);
    switch (nh - h) {
        case 3: HeadBlock<3>(x + h * D, D, y, ldy, C, out + h * ldo, ldo); break;
        case 2: HeadBlock<2>(x + h * D, D, y, ldy, C, out + h * ldo, ldo); break;
        case 1: HeadBlock<1>(x + h * D, D, y, ldy, C, out + h * ldo, ldo); break;
        default: break;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "engine/base/gemm.h"
#include "engine/base/pool.h"

namespace vemrix {

HWY_EXPORT(RowsTimesMatrixKernel);
HWY_EXPORT(PackTransposedKernel);

namespace {

// Columns of a strided y packed per tile when its column stride is not 1.
constexpr size_t kPackCols = 64;
// Fewest columns per unit of work when the columns are split among threads.
constexpr size_t kMinChunkCols = 128;

ptrdiff_t sd(size_t v) { return static_cast<ptrdiff_t>(v); }

ArrayF32 rows_times_matrix(const ArrayF32& x, const ArrayF32& y, size_t n_rep, const char* what, bool on_pool) {
    if (x.ndim() != 4 || y.ndim() != 4)
        invariant_stopf("{}: operands must be 4-D, got {} and {} axes", what, x.ndim(), y.ndim());
    const size_t B = x.dim(0), H = x.dim(1), D = x.dim(3);
    const size_t KVH = y.dim(1), DY = y.dim(2), C = y.dim(3);
    if (x.dim(2) != 1) invariant_stopf("{}: x must hold one position per head, got {}", what, x.dim(2));
    if (n_rep == 0) invariant_stopf("{}: n_rep must not be zero", what);
    if (y.dim(0) < B) invariant_stopf("{}: index out of range: batch {} but y holds {}", what, B, y.dim(0));
    if (H != KVH * n_rep)
        invariant_stopf("{}: {} query heads do not match {} key/value heads repeated {} times", what, H, KVH, n_rep);
    if (D > DY) invariant_stopf("{}: x's dimension {} exceeds y's dimension {}", what, D, DY);

    ArrayF32 out = ArrayF32::zeros({B, H, 1, C});
    if (out.size() == 0 || D == 0) return out;

    // Units of work: (batch, key/value group, column chunk). Every output is
    // computed by the same in-order loop whichever unit holds it, so the
    // split changes nothing in the result; it only feeds more threads when
    // B · KVH is small (one sequence at decode).
    const size_t groups = B * KVH;
    const size_t wanted = 4 * pool::num_threads();
    size_t cols = C;
    if (on_pool && groups < wanted) {
        const size_t per = (C * groups + wanted - 1) / wanted;
        cols = std::min(C, std::max(kMinChunkCols, (per + kPackCols - 1) / kPackCols * kPackCols));
    }
    const size_t chunks = (C + cols - 1) / cols;

    auto item = [&](size_t unit) {
        const size_t grp = unit / chunks, ch = unit % chunks;
        const size_t i = grp / KVH, g = grp % KVH, h0 = g * n_rep;
        const size_t cbeg = ch * cols, cend = std::min(C, cbeg + cols);
        // The group's query rows, contiguous.
        std::vector<float> xs(n_rep * D);
        const float* xp = x.data() + sd(i) * x.stride(0);
        for (size_t h = 0; h < n_rep; ++h)
            for (size_t k = 0; k < D; ++k) xs[h * D + k] = xp[sd(h0 + h) * x.stride(1) + sd(k) * x.stride(3)];
        const float* yp = y.data() + sd(i) * y.stride(0) + sd(g) * y.stride(1);
        const ptrdiff_t syd = y.stride(2), syc = y.stride(3);
        float* op = out.data() + sd(i * H + h0) * sd(C);
        if (syc == 1 || C == 1) {
            HWY_DYNAMIC_DISPATCH(RowsTimesMatrixKernel)(xs.data(), n_rep, D, yp + sd(cbeg) * syc, syd, cend - cbeg,
                                                  op + cbeg, C);
            return;
        }
        // Strided columns (keys seen as [D, T]): pack a tile [D, tc] first.
        std::vector<float> tile(D * kPackCols);
        for (size_t c0 = cbeg; c0 < cend; c0 += kPackCols) {
            const size_t tc = std::min(kPackCols, cend - c0);
            if (syd == 1) {
                HWY_DYNAMIC_DISPATCH(PackTransposedKernel)(yp + sd(c0) * syc, syc, D, tc, tile.data());
            } else {
                for (size_t c = 0; c < tc; ++c) {
                    const float* col = yp + sd(c0 + c) * syc;
                    for (size_t k = 0; k < D; ++k) tile[k * tc + c] = col[sd(k) * syd];
                }
            }
            HWY_DYNAMIC_DISPATCH(RowsTimesMatrixKernel)(xs.data(), n_rep, D, tile.data(), sd(tc), tc, op + c0, C);
        }
    };
    if (on_pool) {
        pool::parallel_for(0, groups * chunks, item);
    } else {
        for (size_t u = 0; u < groups * chunks; ++u) item(u);
    }
    return out;
}

}  // namespace

ArrayF32 matmul_3d_2d(const ArrayF32& x, const ArrayF32& w) {
    if (x.ndim() != 3 || w.ndim() != 2)
        invariant_stopf("matmul_3d_2d: expected 3-D x and 2-D w, got {} and {} axes", x.ndim(), w.ndim());
    const size_t batch = x.dim(0), seq = x.dim(1), k = x.dim(2), n = w.dim(1);
    if (k != w.dim(0)) invariant_stopf("assertion `left == right` failed\n  left: {}\n right: {}", k, w.dim(0));
    auto flat = x.reshape({batch * seq, k});
    if (!flat.ok()) invariant_stop(flat.error().to_string());
    ArrayF32 out = ArrayF32::zeros({batch * seq, n});
    const ArrayF32 ws = w.as_standard_layout();
    gemm_f32(MatRef{flat->data(), batch * seq, k, sd(k), 1}, MatRef{ws.data(), k, n, sd(n), 1}, out.data(), sd(n),
             GemmThreads::Pool);
    auto shaped = out.reshape({batch, seq, n});
    return *shaped;
}

ArrayF32 matmul_4d_rows(const ArrayF32& x, const ArrayF32& y, size_t n_rep) {
    return rows_times_matrix(x, y, n_rep, "matmul_4d_rows", true);
}

ArrayF32 matmul_4d_rows_t(const ArrayF32& x, const ArrayF32& y, size_t n_rep) {
    return rows_times_matrix(x, y, n_rep, "matmul_4d_rows_t", true);
}

ArrayF32 matmul_4d_rows_here(const ArrayF32& x, const ArrayF32& y, size_t n_rep) {
    return rows_times_matrix(x, y, n_rep, "matmul_4d_rows_here", false);
}

ArrayF32 batched_matmul_par(const ArrayF32& a, const ArrayF32& b) {
    if (a.ndim() != 4 || b.ndim() != 4)
        invariant_stopf("batched_matmul_par: operands must be 4-D, got {} and {} axes", a.ndim(), b.ndim());
    const size_t B = a.dim(0), H = a.dim(1), M = a.dim(2), K = a.dim(3), N = b.dim(3);
    if (b.dim(0) != B || b.dim(1) != H)
        invariant_stopf("batched_matmul_par: array dimensions differ: a {} and b {}", shape_to_string(a.shape()),
                        shape_to_string(b.shape()));
    if (b.dim(2) != K)
        invariant_stopf("batched_matmul_par: inner dimensions differ: a has {} columns, b has {} rows", K, b.dim(2));
    ArrayF32 out = ArrayF32::zeros({B, H, M, N});
    if (out.size() == 0) return out;
    pool::parallel_for(0, B * H, [&](size_t unit) {
        const size_t i = unit / H, h = unit % H;
        const ArrayF32 ah = a.index_axis(0, i).index_axis(0, h).as_standard_layout();
        const ArrayF32 bh = b.index_axis(0, i).index_axis(0, h).as_standard_layout();
        gemm_f32(MatRef{ah.data(), M, K, sd(K), 1}, MatRef{bh.data(), K, N, sd(N), 1},
                 out.data() + sd(unit) * sd(M * N), sd(N), GemmThreads::Caller);
    });
    return out;
}

void l2_normalize_rows(ArrayF32& matrix) {
    if (matrix.ndim() != 2) invariant_stopf("l2_normalize_rows: expected a 2-D array, got {} axes", matrix.ndim());
    const size_t rows = matrix.dim(0), cols = matrix.dim(1);
    const ptrdiff_t rs = matrix.stride(0), cs = matrix.stride(1);
    for (size_t r = 0; r < rows; ++r) {
        float* p = matrix.data() + sd(r) * rs;
        float s = 0.0f;
        for (size_t j = 0; j < cols; ++j) {
            const float v = p[sd(j) * cs];
            s = s + v * v;
        }
        if (!(s > 0.0f)) continue;
        const float norm = std::sqrt(s);
        for (size_t j = 0; j < cols; ++j) p[sd(j) * cs] = p[sd(j) * cs] / norm;
    }
}

}  // namespace vemrix
#endif  // HWY_ONCE
