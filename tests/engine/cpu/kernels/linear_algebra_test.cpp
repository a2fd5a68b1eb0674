#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/kernels/linear_algebra.h"
#include "engine/cpu/kernels/tensor_ops.h"
#include "support/target_checks.h"

namespace vemrix {
namespace {

ArrayF32 la_random_array(Shape s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(shape_numel(s));
    for (auto& x : v) x = u(rng);
    return ArrayF32::from_vector(s, v);
}

// Double-precision a[m,k] · b[k,n] over any layouts.
std::vector<double> matmul_ref(const ArrayF32& a, const ArrayF32& b) {
    const size_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
    std::vector<double> c(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            for (size_t p = 0; p < k; ++p) s += static_cast<double>(a(i, p)) * b(p, j);
            c[i * n + j] = s;
        }
    return c;
}

void la_expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
}

TEST(TensorMatmul, MatchesReferenceOverShapesAndLayouts) {
    struct Dims {
        size_t m, k, n;
    };
    const Dims dims[] = {{1, 1, 1}, {7, 9, 5}, {33, 17, 65}, {129, 31, 513}, {4, 0, 3}, {0, 5, 3}};
    uint32_t seed = 1;
    for (const Dims& d : dims) {
        const ArrayF32 a = la_random_array({d.m, d.k}, seed++), b = la_random_array({d.k, d.n}, seed++);
        const auto want = matmul_ref(a, b);
        const ArrayF32 c = tensor_matmul(a, b);
        EXPECT_EQ(c.shape(), (Shape{d.m, d.n}));
        la_expect_close(c.to_vector(), want, 1e-5 * std::max<size_t>(d.k, 1));
        // Transposed operands give the same values as their contiguous copies.
        const ArrayF32 at = a.t().to_owned().t(), bt = b.t().to_owned().t();
        EXPECT_EQ(tensor_matmul(at, bt).to_vector(), c.to_vector());
        EXPECT_EQ(pool::with_threads(1, [&] { return tensor_matmul(a, b); }).to_vector(), c.to_vector());
    }
    // k = 0 gives zeros.
    EXPECT_EQ(tensor_matmul(ArrayF32::zeros({2, 0}), ArrayF32::zeros({0, 3})).to_vector(), std::vector<float>(6, 0));
    try {
        tensor_matmul(ArrayF32::zeros({2, 3}), ArrayF32::zeros({4, 2}));
        FAIL();
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "Matmul dimension mismatch: A[3] != B[4]");
    }
}

TEST(Matmul3d2d, MatchesReferenceAndRejectsStridedX) {
    for (Shape xs : {Shape{2, 3, 5}, Shape{3, 7, 17}, Shape{1, 129, 33}}) {
        const size_t k = xs[2], n = 19;
        const ArrayF32 x = la_random_array(xs, 3), w = la_random_array({k, n}, 4);
        const ArrayF32 out = matmul_3d_2d(x, w);
        EXPECT_EQ(out.shape(), (Shape{xs[0], xs[1], n}));
        const auto want = matmul_ref(*x.reshape({xs[0] * xs[1], k}), w);
        la_expect_close(out.to_vector(), want, 1e-5 * k);
        // A transposed w gives the same result as a contiguous one.
        const ArrayF32 wt = w.t().to_owned().t();
        ASSERT_FALSE(wt.is_standard_layout());
        EXPECT_EQ(matmul_3d_2d(x, wt).to_vector(), out.to_vector());
    }
    // A non-contiguous x stops even when the shapes fit.
    const ArrayF32 x = la_random_array({4, 4, 4}, 5);
    EXPECT_THROW(matmul_3d_2d(x.swap_axes(0, 1), la_random_array({4, 2}, 6)), InvariantError);
    EXPECT_THROW(matmul_3d_2d(x, la_random_array({5, 2}, 6)), InvariantError);
}

// Plain loop of the specified row products: the sum over d in order, each
// product rounded to f32 first.
std::vector<float> rows_ref(const ArrayF32& x, const ArrayF32& y, size_t n_rep) {
    const size_t B = x.dim(0), H = x.dim(1), D = x.dim(3), C = y.dim(3);
    std::vector<float> out(B * H * C);
    for (size_t i = 0; i < B; ++i)
        for (size_t h = 0; h < H; ++h)
            for (size_t c = 0; c < C; ++c) {
                float s = 0.0f;
                for (size_t d = 0; d < D; ++d) {
                    const float p = x(i, h, 0, d) * y(i, h / n_rep, d, c);
                    s = s + p;
                }
                out[(i * H + h) * C + c] = s;
            }
    return out;
}

TEST(Matmul4dRows, GroupedHeadsBitExactForCacheLayouts) {
    struct Case {
        size_t B, H, KVH, D, T;
    };
    const Case cases[] = {{1, 8, 2, 16, 37}, {2, 6, 3, 9, 130},  {3, 4, 4, 7, 5},
                          {1, 32, 8, 64, 200}, {2, 3, 1, 5, 1}, {1, 4, 1, 33, 1001}};
    for (const Case& c : cases) {
        const size_t n_rep = c.H / c.KVH, kv_dim = c.KVH * c.D;
        // Caches [B, T, kv_dim]; keys seen as [B, KVH, D, T], values as [B, KVH, T, D].
        const ArrayF32 kcache = la_random_array({c.B, c.T, kv_dim}, 10), vcache = la_random_array({c.B, c.T, kv_dim}, 11);
        const ptrdiff_t ks = static_cast<ptrdiff_t>(c.T * kv_dim), kd = static_cast<ptrdiff_t>(kv_dim);
        const ArrayF32 keys = kcache.strided_view(0, {c.B, c.KVH, c.D, c.T}, {ks, static_cast<ptrdiff_t>(c.D), 1, kd});
        const ArrayF32 values =
            vcache.strided_view(0, {c.B, c.KVH, c.T, c.D}, {ks, static_cast<ptrdiff_t>(c.D), kd, 1});
        const ArrayF32 q = la_random_array({c.B, c.H, 1, c.D}, 12);
        const ArrayF32 probs = la_random_array({c.B, c.H, 1, c.T}, 13);
        // Keys kept position-minor ([B, kv_dim, stride], stride padded to
        // 16), read in place.
        const size_t stride = (c.T + 15) / 16 * 16;
        const ptrdiff_t ms = static_cast<ptrdiff_t>(stride);
        const ArrayF32 minor = la_random_array({c.B, kv_dim, stride}, 15);
        const ArrayF32 minor_keys = minor.strided_view(
            0, {c.B, c.KVH, c.D, c.T}, {static_cast<ptrdiff_t>(kv_dim) * ms, static_cast<ptrdiff_t>(c.D) * ms, ms, 1});
        // Under every instruction set: each form's tiles and the lines it
        // requests ahead of them change no result.
        vemrix::testing::for_each_hwy_target([&](const std::string& target) {
            EXPECT_EQ(matmul_4d_rows(q, keys, n_rep).to_vector(), rows_ref(q, keys, n_rep)) << target;
            EXPECT_EQ(matmul_4d_rows(q, minor_keys, n_rep).to_vector(), rows_ref(q, minor_keys, n_rep)) << target;
            EXPECT_EQ(matmul_4d_rows_t(probs, values, n_rep).to_vector(), rows_ref(probs, values, n_rep)) << target;
        });
        const ArrayF32 scores = matmul_4d_rows(q, keys, n_rep);
        EXPECT_EQ(scores.shape(), (Shape{c.B, c.H, 1, c.T}));
        EXPECT_EQ(scores.to_vector(), rows_ref(q, keys, n_rep));
        const ArrayF32 ctx = matmul_4d_rows_t(probs, values, n_rep);
        EXPECT_EQ(ctx.shape(), (Shape{c.B, c.H, 1, c.D}));
        EXPECT_EQ(ctx.to_vector(), rows_ref(probs, values, n_rep));
        // One thread and eight give the same bits; a contiguous y as well.
        EXPECT_EQ(pool::with_threads(1, [&] { return matmul_4d_rows(q, keys, n_rep); }).to_vector(),
                  scores.to_vector());
        EXPECT_EQ(pool::with_threads(8, [&] { return matmul_4d_rows(q, keys, n_rep); }).to_vector(),
                  scores.to_vector());
        EXPECT_EQ(matmul_4d_rows(q, keys.to_owned(), n_rep).to_vector(), scores.to_vector());
        // Queries as a strided view ([B, 1, H, D] with the middle axes swapped).
        const ArrayF32 qs = la_random_array({c.B, 1, c.H, c.D}, 14).swap_axes(1, 2);
        EXPECT_EQ(matmul_4d_rows(qs, keys, n_rep).to_vector(), rows_ref(qs, keys, n_rep));
    }
}

TEST(Matmul4dRows, HeadsReadTheirGroup) {
    // H = 8, KVH = 2: heads 0..3 read key head 0 and heads 4..7 key head 1.
    ArrayF32 y = ArrayF32::zeros({1, 2, 1, 1});
    y(0, 0, 0, 0) = 1.0f;
    y(0, 1, 0, 0) = 10.0f;
    const ArrayF32 x = ArrayF32::full({1, 8, 1, 1}, 1.0f);
    EXPECT_EQ(matmul_4d_rows(x, y, 4).to_vector(), (std::vector<float>{1, 1, 1, 1, 10, 10, 10, 10}));
}

TEST(Matmul4dRows, BrokenContractsStop) {
    const ArrayF32 x = la_random_array({2, 8, 1, 4}, 1);
    const ArrayF32 y = la_random_array({2, 2, 4, 5}, 2);
    struct Bad {
        ArrayF32 x, y;
        size_t n_rep;
    };
    const Bad bad[] = {
        {x, y, 0},                                // n_rep zero
        {x, la_random_array({1, 2, 4, 5}, 3), 4},    // y's batch smaller than B
        {x, y, 2},                                // H != KVH · n_rep (heads 4.. would read past KVH)
        {x, y, 8},                                // H != KVH · n_rep (every head reading group 0)
        {x, la_random_array({2, 16, 4, 5}, 4), 1},   // KVH > H
        {la_random_array({2, 6, 1, 4}, 5), la_random_array({2, 4, 4, 5}, 6), 1},  // H not a multiple of KVH
        {x, la_random_array({2, 2, 3, 5}, 7), 4},    // D larger than y's dimension: would read outside y
        {la_random_array({2, 8, 2, 4}, 8), y, 4},    // more than one position per head
        {la_random_array({2, 8, 4}, 9), y, 4},       // rank
    };
    for (const Bad& b : bad) {
        EXPECT_THROW(matmul_4d_rows(b.x, b.y, b.n_rep), InvariantError);
        EXPECT_THROW(matmul_4d_rows_t(b.x, b.y, b.n_rep), InvariantError);
    }
    // D smaller than y's dimension uses y's leading rows.
    const ArrayF32 y6 = la_random_array({2, 2, 6, 5}, 10);
    EXPECT_EQ(matmul_4d_rows(x, y6, 4).to_vector(), rows_ref(x, y6, 4));
    EXPECT_EQ(matmul_4d_rows(x, y6.slice_axis(2, 0, 4), 4).to_vector(), rows_ref(x, y6, 4));
}

TEST(BatchedMatmulPar, MatchesReferencePerHead) {
    struct Case {
        size_t B, H, M, K, N;
    };
    const Case cases[] = {{1, 1, 1, 1, 1}, {2, 3, 5, 7, 9}, {1, 4, 17, 33, 65}, {3, 2, 130, 16, 129}, {2, 2, 0, 3, 4}};
    for (const Case& c : cases) {
        const ArrayF32 a = la_random_array({c.B, c.H, c.M, c.K}, 20), b = la_random_array({c.B, c.H, c.K, c.N}, 21);
        const ArrayF32 out = batched_matmul_par(a, b);
        EXPECT_EQ(out.shape(), (Shape{c.B, c.H, c.M, c.N}));
        for (size_t i = 0; i < c.B; ++i)
            for (size_t h = 0; h < c.H; ++h)
                la_expect_close(out.index_axis(0, i).index_axis(0, h).to_vector(),
                             matmul_ref(a.index_axis(0, i).index_axis(0, h), b.index_axis(0, i).index_axis(0, h)),
                             1e-5 * c.K);
        // Transposed per-head blocks give the same values as contiguous copies.
        const ArrayF32 at = a.swap_axes(2, 3).to_owned().swap_axes(2, 3);
        const ArrayF32 bt = b.swap_axes(2, 3).to_owned().swap_axes(2, 3);
        EXPECT_EQ(batched_matmul_par(at, bt).to_vector(), out.to_vector());
        EXPECT_EQ(pool::with_threads(1, [&] { return batched_matmul_par(a, b); }).to_vector(), out.to_vector());
    }
    const ArrayF32 a = la_random_array({2, 3, 4, 5}, 1);
    EXPECT_THROW(batched_matmul_par(a, la_random_array({1, 3, 5, 2}, 2)), InvariantError);
    EXPECT_THROW(batched_matmul_par(a, la_random_array({2, 2, 5, 2}, 2)), InvariantError);
    EXPECT_THROW(batched_matmul_par(a, la_random_array({2, 3, 4, 2}, 2)), InvariantError);
}

TEST(L2Normalize, RowsTable) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    ArrayF32 m = ArrayF32::from_vector({4, 2}, {3, 4, 0, 0, kNaN, 1, -6, 8});
    l2_normalize_rows(m);
    EXPECT_FLOAT_EQ(m(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(m(0, 1), 0.8f);
    EXPECT_EQ(m(1, 0), 0.0f);
    EXPECT_EQ(m(1, 1), 0.0f);
    EXPECT_TRUE(std::isnan(m(2, 0)));
    EXPECT_EQ(m(2, 1), 1.0f);
    EXPECT_FLOAT_EQ(m(3, 0), -0.6f);

    // Random rows, odd widths, also through a strided (transposed) view.
    for (size_t cols : {size_t{1}, size_t{7}, size_t{384}, size_t{769}}) {
        const ArrayF32 src = la_random_array({5, cols}, static_cast<uint32_t>(cols));
        ArrayF32 a = src.to_owned();
        l2_normalize_rows(a);
        ArrayF32 t = src.t().to_owned();
        ArrayF32 tv = t.t();
        l2_normalize_rows(tv);
        for (size_t r = 0; r < 5; ++r) {
            double s = 0;
            for (size_t j = 0; j < cols; ++j) s += static_cast<double>(src(r, j)) * src(r, j);
            for (size_t j = 0; j < cols; ++j) {
                ASSERT_NEAR(a(r, j), src(r, j) / std::sqrt(s), 1e-6);
                ASSERT_EQ(tv(r, j), a(r, j));
            }
        }
    }
}

}  // namespace
}  // namespace vemrix
