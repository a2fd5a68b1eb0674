// SIMD form of the packed f32 product. A register tile of MR rows by two
// vectors of features keeps its sums in registers while the inputs run: each
// step loads two vectors of one panel's weights and, for every row, adds the
// broadcast input times them with one fused multiply-add. Rows are read in
// place; a product's last rows take a tile of their own height, copied
// step-major with zero rows when they do not fill one. Long inputs are cut
// into blocks of kBlockSteps steps; a tile's sums are stored between blocks
// and read back to carry on the same chain, so the cut changes no value.
//
// Pool tasks each take a run of rows and a block of panels, row runs inside
// panel blocks, so that one thread's consecutive tasks reuse the panel block
// from its cache.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/matmul/packed_gemm_simd.cpp"
#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/pool.h"
#include "engine/cpu/matmul/packed_gemm.h"
// Per-target vector math (must follow foreach_target.h).
#include "engine/cpu/kernels/activations-inl.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace packed_gemm_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Steps of one cache block: the tile-wide slice of a panel over them (16 KiB
// with 8 lanes, 32 KiB with 16) stays in the first-level cache while every
// group of rows meets it.
[[maybe_unused]] constexpr size_t kBlockSteps = 256;
// Steps ahead at which a tile requests its weights, about 400 cycles: a
// product of few rows (a short text) reads each slice of weights from memory
// once, half a panel at a time (every other line) with 8 lanes, a pattern
// the hardware does not foresee far enough.
#undef VEMRIX_PACKED_AHEAD
#if HWY_TARGET <= HWY_AVX3
#define VEMRIX_PACKED_AHEAD 32
#else
#define VEMRIX_PACKED_AHEAD 64
#endif
[[maybe_unused]] constexpr size_t kPrefetchSteps = VEMRIX_PACKED_AHEAD;
// Rows of one pool task (rounded to whole tiles) and panels of one block.
[[maybe_unused]] constexpr size_t kTaskRows = 96;
[[maybe_unused]] constexpr size_t kBlockPanels = 64;

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// Rows of a register tile: the sums (MR x 2 vectors), two weight vectors and a
// broadcast must fit the register file (16 with 8 lanes, 32 with 16). The
// sums are named variables, not an array, so that they stay in registers;
// tiles of a third and two thirds of the rows take a product's last rows.
#undef VEMRIX_PACKED_ROWS
#if HWY_TARGET <= HWY_AVX3
#define VEMRIX_PACKED_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
constexpr size_t kTileRows = 12;
#else
#define VEMRIX_PACKED_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)
constexpr size_t kTileRows = 6;
#endif

// c[r][0 .. cols) for r < rows of R rows of inputs over kc steps of the
// weights at b (one panel's columns, kPanel floats per step); with `carry`
// the sums start from c, otherwise from +0; with a bias it is added after the
// last step. kRows: the rows are read in place, row r at ap + r * lda;
// otherwise ap holds them step-major (R values per step, rows past `rows`
// zero).
template <size_t R, bool kRows>
HWY_NOINLINE void Tile(const float* HWY_RESTRICT ap, size_t lda, const float* HWY_RESTRICT b,
                       size_t kc, float* HWY_RESTRICT c, size_t ldc, size_t rows, size_t cols,
                       bool carry, const float* HWY_RESTRICT bias) {
    constexpr size_t P = PackedPanels::kPanel;
    const D d;
    const size_t N = hn::Lanes(d);
    const bool full = rows == R && cols == 2 * N;
    HWY_ALIGN float spill[kTileRows * 2 * hn::MaxLanes(d)];
#define VEMRIX_DECLARE(r) [[maybe_unused]] V s0_##r, s1_##r;
    VEMRIX_PACKED_ROWS(VEMRIX_DECLARE)
#undef VEMRIX_DECLARE
    if (carry && full) {
#define VEMRIX_LOAD(r)                          \
    if constexpr ((r) < R) {                    \
        s0_##r = hn::LoadU(d, c + (r)*ldc);     \
        s1_##r = hn::LoadU(d, c + (r)*ldc + N); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_LOAD)
#undef VEMRIX_LOAD
    } else if (carry) {
        std::fill_n(spill, R * 2 * N, 0.0f);
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(spill + r * 2 * N, c + r * ldc, cols * sizeof(float));
#define VEMRIX_LOAD(r)                               \
    if constexpr ((r) < R) {                         \
        s0_##r = hn::Load(d, spill + (r)*2 * N);     \
        s1_##r = hn::Load(d, spill + (r)*2 * N + N); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_LOAD)
#undef VEMRIX_LOAD
    } else {
#define VEMRIX_ZERO(r) \
    if constexpr ((r) < R) s0_##r = s1_##r = hn::Zero(d);
        VEMRIX_PACKED_ROWS(VEMRIX_ZERO)
#undef VEMRIX_ZERO
    }
    for (size_t i = 0; i < kc; ++i) {
        hwy::Prefetch(b + (i + kPrefetchSteps) * P);
        // A tile two vectors wide spans two lines per step when they are 64 bytes each.
        if constexpr (2 * hn::MaxLanes(D()) * sizeof(float) > 64)
            hwy::Prefetch(b + (i + kPrefetchSteps) * P + 16);
        const V b0 = hn::LoadU(d, b + i * P);
        const V b1 = hn::LoadU(d, b + i * P + N);
        const float* HWY_RESTRICT x = kRows ? ap + i : ap + i * R;
        const size_t rs = kRows ? lda : 1;
#define VEMRIX_STEP(r)                       \
    if constexpr ((r) < R) {                 \
        const V xv = hn::Set(d, x[(r)*rs]);  \
        s0_##r = hn::MulAdd(xv, b0, s0_##r); \
        s1_##r = hn::MulAdd(xv, b1, s1_##r); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_STEP)
#undef VEMRIX_STEP
    }
    if (bias != nullptr) {
        V c0, c1;
        if (cols == 2 * N) {
            c0 = hn::LoadU(d, bias);
            c1 = hn::LoadU(d, bias + N);
        } else {
            std::fill_n(spill, 2 * N, 0.0f);
            std::memcpy(spill, bias, cols * sizeof(float));
            c0 = hn::Load(d, spill);
            c1 = hn::Load(d, spill + N);
        }
#define VEMRIX_BIAS(r)                \
    if constexpr ((r) < R) {          \
        s0_##r = hn::Add(c0, s0_##r); \
        s1_##r = hn::Add(c1, s1_##r); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_BIAS)
#undef VEMRIX_BIAS
    }
    if (full) {
#define VEMRIX_STORE(r)                         \
    if constexpr ((r) < R) {                    \
        hn::StoreU(s0_##r, d, c + (r)*ldc);     \
        hn::StoreU(s1_##r, d, c + (r)*ldc + N); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_STORE)
#undef VEMRIX_STORE
    } else {
#define VEMRIX_STORE(r)                              \
    if constexpr ((r) < R) {                         \
        hn::Store(s0_##r, d, spill + (r)*2 * N);     \
        hn::Store(s1_##r, d, spill + (r)*2 * N + N); \
    }
        VEMRIX_PACKED_ROWS(VEMRIX_STORE)
#undef VEMRIX_STORE
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(c + r * ldc, spill + r * 2 * N, cols * sizeof(float));
    }
}

// Rows [r0, r1) by panels [p0, p1) of the product, every step. Panel after
// panel, block of steps after block of steps, each tile-wide slice of the
// block of weights (it stays in the first-level cache) meets every group of
// kTileRows rows in turn, then the last rows on their own tile; the panel's
// sums stay in cache from one block of steps to the next.
void Block(const float* a, size_t lda, const PackedPanels& w, const PackedGemmEpilogue& ep,
           float* out, size_t ldo, size_t r0, size_t r1, size_t p0, size_t p1) {
    constexpr size_t P = PackedPanels::kPanel;
    constexpr size_t MR = kTileRows;
    const D d;
    const size_t N = hn::Lanes(d);
    const size_t n = w.rows(), k = w.cols(), tw = 2 * N;
    constexpr size_t kThird = MR / 3;
    size_t full_groups = (r1 - r0) / MR;
    // A third of a tile left after whole ones: the last whole group and it
    // run as two tiles of two thirds, which keep more sums going per step.
    const bool pair = (r1 - r0) % MR == kThird && full_groups > 0;
    if (pair) --full_groups;
    const size_t tail = pair ? 0 : (r1 - r0) % MR;
    // Otherwise the last rows: the smallest tile (a third, two thirds or all
    // of MR rows) that holds them, reading them in place when they fill it.
    const size_t tail_rows = tail == 0 ? 0 : (tail + kThird - 1) / kThird * kThird;
    const bool tail_in_place = tail == tail_rows;
    using TileFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t,
                            size_t, bool, const float*);
    TileFn tail_tile = nullptr;
    if (tail_rows == kThird)
        tail_tile = tail_in_place ? &Tile<kThird, true> : &Tile<kThird, false>;
    else if (tail_rows == 2 * kThird)
        tail_tile = tail_in_place ? &Tile<2 * kThird, true> : &Tile<2 * kThird, false>;
    else if (tail_rows == MR)
        tail_tile = &Tile<MR, false>;
    // The last rows, step-major over every step, when they are not read in place.
    thread_local std::vector<float> packed_rows;
    const size_t tail_row = r0 + full_groups * MR;
    const bool pack_tail = tail != 0 && !tail_in_place;
    if (pack_tail) {
        if (packed_rows.size() < tail_rows * k) packed_rows.resize(tail_rows * k);
        float* const ap = packed_rows.data();
        for (size_t q = 0; q < tail_rows; ++q) {
            if (q < tail) {
                const float* src = a + (tail_row + q) * lda;
                for (size_t i = 0; i < k; ++i) ap[i * tail_rows + q] = src[i];
            } else {
                for (size_t i = 0; i < k; ++i) ap[i * tail_rows + q] = 0.0f;
            }
        }
    }
    const float* const ap = packed_rows.data();
    for (size_t p = p0; p < p1; ++p) {
        const size_t pc = std::min(P, n - p * P);  // the panel's columns
        for (size_t s0 = 0; s0 < std::max<size_t>(k, 1); s0 += kBlockSteps) {
            const size_t kc = std::min(kBlockSteps, k - std::min(k, s0));
            const bool last = s0 + kc >= k;
            for (size_t t = 0; t < pc; t += tw) {
                const size_t col = p * P + t;
                const size_t cols = std::min(tw, pc - t);
                const float* b = w.panel(p) + s0 * P + t;
                const float* bias = last && ep.bias ? ep.bias + col : nullptr;
                for (size_t g = 0; g < full_groups; ++g) {
                    const size_t r = r0 + g * MR;
                    Tile<MR, true>(a + r * lda + s0, lda, b, kc, out + r * ldo + col, ldo, MR, cols,
                                   s0 > 0, bias);
                }
                if (tail != 0)
                    tail_tile(pack_tail ? ap + s0 * tail_rows : a + tail_row * lda + s0, lda, b,
                              kc, out + tail_row * ldo + col, ldo, tail, cols, s0 > 0, bias);
                for (size_t q = 0; pair && q < 2; ++q) {
                    const size_t r = tail_row + q * 2 * kThird;
                    Tile<2 * kThird, true>(a + r * lda + s0, lda, b, kc, out + r * ldo + col, ldo,
                                           2 * kThird, cols, s0 > 0, bias);
                }
            }
        }
        // The activation while the panel's slice of the output is still in cache.
        if (ep.activation)
            for (size_t r = r0; r < r1; ++r)
                vemrix::HWY_NAMESPACE::actmath::ApplyInPlace(
                    d, out + r * ldo + p * P, pc, static_cast<uint8_t>(*ep.activation));
    }
}

bool Product(const float* a, size_t m, size_t lda, const PackedPanels& w,
             const PackedGemmEpilogue& ep, float* out, size_t ldo, bool use_pool) {
    constexpr size_t MR = kTileRows;
    const size_t panels = w.panels();
    const size_t task_rows = std::max<size_t>(MR, kTaskRows / MR * MR);
    const size_t runs = (m + task_rows - 1) / task_rows;
    // Smaller panel blocks when the rows alone give too few tasks.
    const size_t wanted = 4 * std::max<size_t>(1, pool::num_threads());
    size_t block = std::min(kBlockPanels, panels);
    while (block > 1 && runs * ((panels + block - 1) / block) < wanted) block = (block + 1) / 2;
    const size_t blocks = (panels + block - 1) / block;
    const double work = double(m) * double(w.rows()) * double(w.cols());
    auto unit = [&](size_t u) {
        const size_t pb = u / runs, run = u % runs;
        const size_t r0 = run * task_rows, r1 = std::min(m, r0 + task_rows);
        Block(a, lda, w, ep, out, ldo, r0, r1, pb * block, std::min(panels, (pb + 1) * block));
    };
    if (!use_pool || work < 65536.0) {
        for (size_t u = 0; u < runs * blocks; ++u) unit(u);
    } else {
        pool::parallel_for(0, runs * blocks, unit);
    }
    return true;
}

// ----------------------------------------------------------- weights in place
// The same chains from weights read in place (n rows of k values): vector
// lanes hold activation rows, up to N of a group, whose inputs are laid out
// step-major once; each step broadcasts one weight of each of
// kDirectFeatures features and advances every row's chain for them by one
// fused multiply-add. Each weight is read once per group of rows and nothing
// is packed, which suits products of few rows (a short text).
[[maybe_unused]] constexpr size_t kDirectFeatures = 8;

// Steps of one block: the group's inputs over them (16 KiB with 16 lanes)
// stay in the first-level cache while every feature of the unit meets them;
// the sums wait in memory between blocks (a store and a load change no value).
[[maybe_unused]] constexpr size_t kDirectSteps = 256;

// Features [j0, j1) of the group's rows (xt: k steps of N lanes, rows past
// `rows` zero) into out (row stride ldo).
void DirectBlock(const float* HWY_RESTRICT xt, size_t rows, const float* w, size_t ldw, size_t k,
                 size_t j0, size_t j1, const PackedGemmEpilogue& ep, float* out, size_t ldo) {
    const D d;
    const size_t N = hn::Lanes(d);
    constexpr size_t F = kDirectFeatures;
    const size_t blocks = (j1 - j0 + F - 1) / F;
    thread_local hwy::AlignedFreeUniquePtr<float[]> acc_buf;
    thread_local size_t acc_size = 0;
    if (acc_size < blocks * F * N) {
        acc_size = blocks * F * N;
        acc_buf = hwy::AllocateAligned<float>(acc_size);
    }
    float* const acc = acc_buf.get();
    // Rows of block b (rows past the last feature repeat it; their sums go unused).
    auto row_of = [&](size_t b, size_t f) {
        const size_t j = j0 + b * F, nf = std::min(F, j1 - j);
        return w + (j + std::min(f, nf - 1)) * ldw;
    };
    for (size_t i0 = 0; i0 < std::max<size_t>(k, 1); i0 += kDirectSteps) {
        const size_t i1 = std::min(k, i0 + kDirectSteps);
        for (size_t b = 0; b < blocks; ++b) {
            const float* wr[F];
            for (size_t f = 0; f < F; ++f) wr[f] = row_of(b, f);
            // The next block's rows (or the first block's next steps),
            // requested a line at a time as this block's reach the same place:
            // each row is a short stream the hardware barely starts on.
            const bool last = b + 1 == blocks;
            const size_t shift = last ? i1 - i0 : 0;
            // Steps [i0, ahead_end) request the lines at step i + shift of the next rows.
            const size_t ahead_end = last ? std::min(i1, k - shift) : i1;
            const float* nx[F];
            for (size_t f = 0; f < F; ++f) nx[f] = row_of(last ? 0 : b + 1, f) + shift;
            float* const sb = acc + b * F * N;
            V s0, s1, s2, s3, s4, s5, s6, s7;
            if (i0 == 0) {
                s0 = s1 = s2 = s3 = s4 = s5 = s6 = s7 = hn::Zero(d);
            } else {
                s0 = hn::Load(d, sb), s1 = hn::Load(d, sb + N), s2 = hn::Load(d, sb + 2 * N);
                s3 = hn::Load(d, sb + 3 * N), s4 = hn::Load(d, sb + 4 * N), s5 = hn::Load(d, sb + 5 * N);
                s6 = hn::Load(d, sb + 6 * N), s7 = hn::Load(d, sb + 7 * N);
            }
            for (size_t i = i0; i < i1; ++i) {
                if (i % 16 == 0 && i < ahead_end)
                    for (size_t f = 0; f < F; ++f) hwy::Prefetch(nx[f] + i);
                const V xv = hn::Load(d, xt + i * N);
                s0 = hn::MulAdd(xv, hn::Set(d, wr[0][i]), s0);
                s1 = hn::MulAdd(xv, hn::Set(d, wr[1][i]), s1);
                s2 = hn::MulAdd(xv, hn::Set(d, wr[2][i]), s2);
                s3 = hn::MulAdd(xv, hn::Set(d, wr[3][i]), s3);
                s4 = hn::MulAdd(xv, hn::Set(d, wr[4][i]), s4);
                s5 = hn::MulAdd(xv, hn::Set(d, wr[5][i]), s5);
                s6 = hn::MulAdd(xv, hn::Set(d, wr[6][i]), s6);
                s7 = hn::MulAdd(xv, hn::Set(d, wr[7][i]), s7);
            }
            hn::Store(s0, d, sb), hn::Store(s1, d, sb + N), hn::Store(s2, d, sb + 2 * N);
            hn::Store(s3, d, sb + 3 * N), hn::Store(s4, d, sb + 4 * N), hn::Store(s5, d, sb + 5 * N);
            hn::Store(s6, d, sb + 6 * N), hn::Store(s7, d, sb + 7 * N);
        }
    }
    for (size_t b = 0; b < blocks; ++b) {
        const size_t j = j0 + b * F, nf = std::min(F, j1 - j);
        const float* sb = acc + b * F * N;
        for (size_t r = 0; r < rows; ++r)
            for (size_t f = 0; f < nf; ++f) {
                const float v = sb[f * N + r];
                out[r * ldo + j + f] = ep.bias ? ep.bias[j + f] + v : v;
            }
    }
    if (ep.activation)
        for (size_t r = 0; r < rows; ++r)
            vemrix::HWY_NAMESPACE::actmath::ApplyInPlace(d, out + r * ldo + j0, j1 - j0,
                                                         static_cast<uint8_t>(*ep.activation));
}

bool Direct(const float* a, size_t m, size_t lda, const float* w, size_t n, size_t k, size_t ldw,
            const PackedGemmEpilogue& ep, float* out, size_t ldo, bool use_pool) {
    const D d;
    const size_t N = hn::Lanes(d);
    const size_t groups = (m + N - 1) / N;
    // Each group's inputs step-major, zero past the last row.
    const size_t xt_size = std::max<size_t>(1, groups * k * N);
    const hwy::AlignedFreeUniquePtr<float[]> xt = hwy::AllocateAligned<float>(xt_size);
    if (m % N != 0) std::fill_n(xt.get() + (groups - 1) * k * N, k * N, 0.0f);  // the last group's padding
    for (size_t r = 0; r < m; ++r) {
        float* dst = xt.get() + (r / N) * k * N + r % N;
        const float* src = a + r * lda;
        for (size_t i = 0; i < k; ++i) dst[i * N] = src[i];
    }
    // Units of whole feature blocks: about four per thread.
    const size_t threads = use_pool ? std::max<size_t>(1, pool::num_threads()) : 1;
    const size_t blocks = (n + kDirectFeatures - 1) / kDirectFeatures;
    const size_t per_unit = std::max<size_t>(1, (blocks * groups + 4 * threads - 1) / (4 * threads));
    const size_t chunk = std::min(blocks, per_unit) * kDirectFeatures;
    const size_t chunks = (n + chunk - 1) / chunk;
    auto unit = [&](size_t u) {
        const size_t g = u / chunks, c = u % chunks;
        const size_t j0 = c * chunk, j1 = std::min(n, j0 + chunk);
        const size_t r0 = g * N;
        DirectBlock(xt.get() + g * k * N, std::min(N, m - r0), w, ldw, k, j0, j1, ep, out + r0 * ldo,
                    ldo);
    };
    const double work = double(m) * double(n) * double(k);
    if (!use_pool || work < 65536.0) {
        for (size_t u = 0; u < groups * chunks; ++u) unit(u);
    } else {
        pool::parallel_for(0, groups * chunks, unit);
    }
    return true;
}

#if HWY_TARGET <= HWY_AVX3
// dst[t * ldd + f] = src[f * lds + t] for f, t < 16: a 16 x 16 transpose.
HWY_INLINE void transpose16(const float* src, ptrdiff_t lds, float* dst, size_t ldd) {
    __m512 r[16], t[16];
    for (int f = 0; f < 16; ++f) r[f] = _mm512_loadu_ps(src + f * lds);
    for (int q = 0; q < 8; ++q) {
        t[2 * q] = _mm512_unpacklo_ps(r[2 * q], r[2 * q + 1]);
        t[2 * q + 1] = _mm512_unpackhi_ps(r[2 * q], r[2 * q + 1]);
    }
    for (int q = 0; q < 4; ++q) {
        const __m512d a = _mm512_castps_pd(t[4 * q]), b = _mm512_castps_pd(t[4 * q + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * q + 2]), e = _mm512_castps_pd(t[4 * q + 3]);
        r[4 * q] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        r[4 * q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        r[4 * q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
        r[4 * q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
    }
    for (int q = 0; q < 2; ++q)
        for (int c = 0; c < 4; ++c) {
            t[8 * q + c] = _mm512_shuffle_f32x4(r[8 * q + c], r[8 * q + 4 + c], 0x88);
            t[8 * q + 4 + c] = _mm512_shuffle_f32x4(r[8 * q + c], r[8 * q + 4 + c], 0xdd);
        }
    for (int c = 0; c < 8; ++c) {
        // Steps c and c + 8 of the sixteen features, in feature order.
        _mm512_storeu_ps(dst + c * ldd, _mm512_shuffle_f32x4(t[c], t[8 + c], 0x88));
        _mm512_storeu_ps(dst + (c + 8) * ldd, _mm512_shuffle_f32x4(t[c], t[8 + c], 0xdd));
    }
}
#endif

// Whole panels of features lying feature_stride apart (their inputs
// input_stride apart): each step's features gathered into place, a vector at
// a time. Returns the panels done (the last, partial one is left to the
// caller).
size_t PackGathered(const float* w, size_t n, size_t k, ptrdiff_t feature_stride,
                    ptrdiff_t input_stride, float* dst) {
    constexpr size_t P = PackedPanels::kPanel;
    const D d;
    const hn::RebindToSigned<D> di;
    const size_t N = hn::Lanes(d);
    const ptrdiff_t fs = feature_stride < 0 ? -feature_stride : feature_stride;
    if (P % N != 0 || fs * static_cast<ptrdiff_t>(P) >= (ptrdiff_t{1} << 31)) return 0;
    const auto idx = hn::Mul(hn::Iota(di, 0), hn::Set(di, static_cast<int32_t>(feature_stride)));
    const size_t full = n / P;
    for (size_t p = 0; p < full; ++p) {
        float* out = dst + p * k * P;
        size_t i = 0;
#if HWY_TARGET <= HWY_AVX3
        // Inputs side by side (the weights' own rows): sixteen steps of
        // sixteen features at a time, loaded along the rows and transposed in
        // registers (a gather per step and half panel was three times slower).
        if (input_stride == 1)
            for (; i + 16 <= k; i += 16)
                for (size_t h = 0; h < P; h += 16)
                    transpose16(w + static_cast<ptrdiff_t>(p * P + h) * feature_stride + static_cast<ptrdiff_t>(i),
                                feature_stride, out + i * P + h, P);
#endif
        for (; i < k; ++i) {
            const float* src = w + static_cast<ptrdiff_t>(p * P) * feature_stride +
                               static_cast<ptrdiff_t>(i) * input_stride;
            for (size_t f = 0; f < P; f += N)
                hn::StoreU(hn::GatherIndex(d, src + static_cast<ptrdiff_t>(f) * feature_stride, idx),
                           d, out + i * P + f);
        }
    }
    return full;
}

#else

bool Product(const float*, size_t, size_t, const PackedPanels&, const PackedGemmEpilogue&, float*,
             size_t, bool) {
    return false;  // no fused multiply-add: the plain form runs
}

bool Direct(const float*, size_t, size_t, const float*, size_t, size_t, size_t,
            const PackedGemmEpilogue&, float*, size_t, bool) {
    return false;
}

size_t PackGathered(const float*, size_t, size_t, ptrdiff_t, ptrdiff_t, float*) { return 0; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace packed_gemm_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vemrix {
namespace packed_gemm_simd {
HWY_EXPORT(Product);
HWY_EXPORT(Direct);
HWY_EXPORT(PackGathered);
}  // namespace packed_gemm_simd

PackedPanels pack_panels_f32(const float* w, size_t n, size_t k, ptrdiff_t feature_stride,
                             ptrdiff_t input_stride, float* dst) {
    constexpr size_t P = PackedPanels::kPanel;
    const PackedPanels view{dst, n, k};
    if (feature_stride == 1) {
        // Each step's features lie side by side: whole rows of a panel at once.
        for (size_t p = 0; p < view.panels(); ++p) {
            float* d = dst + p * k * P;
            const size_t f = std::min(P, n - p * P);
            for (size_t i = 0; i < k; ++i) {
                std::memcpy(d + i * P, w + static_cast<ptrdiff_t>(i) * input_stride + p * P,
                            f * sizeof(float));
                std::fill(d + i * P + f, d + (i + 1) * P, 0.0f);
            }
        }
        return view;
    }
    // Features apart: whole panels gathered by the vector form, the rest here.
    const size_t done = HWY_DYNAMIC_DISPATCH(packed_gemm_simd::PackGathered)(
        w, n, k, feature_stride, input_stride, dst);
    for (size_t p = done; p < view.panels(); ++p) {
        float* d = dst + p * k * P;
        for (size_t f = 0; f < P; ++f) {
            const size_t j = p * P + f;
            if (j >= n) {
                for (size_t i = 0; i < k; ++i) d[i * P + f] = 0.0f;
                continue;
            }
            const float* src = w + static_cast<ptrdiff_t>(j) * feature_stride;
            for (size_t i = 0; i < k; ++i)
                d[i * P + f] = src[static_cast<ptrdiff_t>(i) * input_stride];
        }
    }
    return view;
}

PackedWeightsF32::PackedWeightsF32(const float* w, size_t n, size_t k, size_t ldw)
    : data_(hwy::AllocateAligned<float>(std::max<size_t>(1, packed_panels_size(n, k)))) {
    view_ = pack_panels_f32(w, n, k, static_cast<ptrdiff_t>(ldw), 1, data_.get());
}

PackedWeightsF32 PackedWeightsF32::in_place(const float* w, size_t n, size_t k, size_t ldw) {
    PackedWeightsF32 p;
    p.view_ = PackedPanels{nullptr, n, k};
    p.source_ = w;
    p.ldw_ = ldw;
    return p;
}

void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedWeightsF32& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo, bool pool) {
    if (w.is_packed() || w.empty()) {
        packed_gemm_f32(a, m, lda, w.view(), epilogue, out, ldo, pool);
        return;
    }
    if (m <= PackedWeightsF32::kInPlaceRows) {
        unpacked_gemm_f32(a, m, lda, w.source(), w.rows(), w.cols(), w.source_stride(), epilogue, out,
                          ldo, pool);
        return;
    }
    // Many rows: the weights packed for this call.
    PanelStorage storage;
    packed_gemm_f32(a, m, lda, pack_for_call(w, storage, pool), epilogue, out, ldo, pool);
}

PackedPanels pack_for_call(const PackedWeightsF32& w, PanelStorage& storage, bool pool) {
    if (w.is_packed() || w.empty()) return w.view();
    constexpr size_t P = PackedPanels::kPanel;
    const size_t n = w.rows(), k = w.cols(), panels = (n + P - 1) / P;
    const size_t need = std::max<size_t>(1, packed_panels_size(n, k));
    if (storage.size < need) {
        storage.data = hwy::AllocateAligned<float>(need);
        storage.size = need;
    }
    float* const dst = storage.data.get();
    auto pack = [&](size_t p) {
        const size_t f = std::min(P, n - p * P);
        pack_panels_f32(w.source() + p * P * w.source_stride(), f, k,
                        static_cast<ptrdiff_t>(w.source_stride()), 1, dst + p * k * P);
    };
    if (pool && panels > 1)
        pool::parallel_for(0, panels, pack);
    else
        for (size_t p = 0; p < panels; ++p) pack(p);
    return PackedPanels{dst, n, k};
}

void packed_gemm_f32(const float* a, size_t m, size_t lda, const PackedPanels& w,
                     const PackedGemmEpilogue& epilogue, float* out, size_t ldo, bool pool) {
    if (m == 0 || w.rows() == 0) return;
    if (!HWY_DYNAMIC_DISPATCH(packed_gemm_simd::Product)(a, m, lda, w, epilogue, out, ldo, pool))
        ref::packed_gemm_f32(a, m, lda, w, epilogue, out, ldo);
}

void unpacked_gemm_f32(const float* a, size_t m, size_t lda, const float* w, size_t n, size_t k,
                       size_t ldw, const PackedGemmEpilogue& epilogue, float* out, size_t ldo, bool pool) {
    if (m == 0 || n == 0) return;
    if (!HWY_DYNAMIC_DISPATCH(packed_gemm_simd::Direct)(a, m, lda, w, n, k, ldw, epilogue, out, ldo, pool))
        ref::unpacked_gemm_f32(a, m, lda, w, n, k, ldw, epilogue, out, ldo);
}

}  // namespace vemrix
#endif
