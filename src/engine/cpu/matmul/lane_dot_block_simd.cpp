// SIMD forms of the multi-row bf16 lane products (lane_dot_block.h).
//
// A register holds the four lanes of several outputs side by side (AVX-512:
// four weight rows of one activation row; AVX2: two), so one multiply-add
// advances sixteen (eight) lanes, each by the one fused step of the scalar
// order: lane l of output (r, j) takes x[r][i] * w[j][i] for i = l, l + 4,
// l + 8, ... in increasing order. The activation operand is a group of four
// values repeated across the register (one broadcast load per row and group).
//
// Blocking:
// - the activation rows are packed once per product, in register blocks of
//   4 to 6 rows and chunks of kChunkGroups groups of four values (AVX-512
//   64, AVX2 128), or one chunk for a width of at most kOneChunkGroups
//   (AVX2 224 groups, 896 values: bf16_chunk_groups(k) for the packing), so that a
//   tile reads its block's chunk as one stream (group q of row r at
//   4 (R q + r)) from the first-level cache, where the next block's chunk
//   is requested while a block's tiles run. Both forms read the rows in
//   place instead when they serve at most kInPlaceFeatures weight rows in
//   all: there the packing, a pass through memory shared by few
//   multiply-adds, cost more than the six streams of a block's rows (AVX2:
//   1.02-1.13 at 128 features, 1.1-1.3 at 64, 1.5-2 at 16; 0.89-1.00 at
//   512 and more; AVX-512 on Zen 5: 1.1-1.4 at 128 features over 896
//   values, 0.9-1.1 at 512 and 896);
// - a unit (a band of blocks by a band of features) lays out its weight rows
//   once per chunk in a panel of strips of kStrip features: AVX-512 widens
//   them to f32 strips of 16, group q holding feature f's four values at
//   4 f (one aligned load per register and group); AVX2 keeps them bf16 in
//   strips of 4, group q one 32-byte load that two unpacks widen to the two
//   weight registers (beside the multiply-adds, on another pipe), so its
//   panel is half the size and its chunks twice as long (each strip's lanes
//   are stored and loaded again half as often). The panel stays in the
//   second-level cache while every block of the band passes over it, and
//   the next chunk's panel is laid out a few pieces before each block's
//   pass, beside the multiply-adds of the passes in flight;
// - a block's pass runs its rows over every strip of the chunk, one register
//   tile after another; a tile is up to 6 rows by one strip: AVX2 12
//   accumulators + 2 weight registers + the broadcast + zero (16 of 16
//   ymm), 8 loads per 12 multiply-adds; AVX-512 24 accumulators + 4 weight
//   registers + the broadcast (29 of 32 zmm), 10 loads per 24
//   multiply-adds. Twelve (twenty-four) independent chains cover the
//   multiply-add latency on two pipes;
// - the lanes wait in a per-thread buffer between chunks (a store and a load
//   change no value); after the last chunk they are reduced in registers as
//   (l0 + l1) + (l2 + l3) and written, then any tail values are added one at
//   a time in order. A width of one chunk keeps its lanes in registers from
//   the first group to the last, and lays out its panel once per unit (AVX2
//   at 896 values against two chunks: 1.00-1.05 on one thread, 1.01-1.08
//   on four; the panel, 112 KiB at 64 features and 224 KiB at 128
//   (bf16_widest_band), stays in the second-level cache with no lanes
//   beside it). There each block is done in one pass, so the threads of a
//   region may share a unit's blocks (Bf16BlockClaims): each thread that
//   joins lays out the panel for itself and takes blocks one at a time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/cpu/matmul/lane_dot_block_simd.cpp"
#include <hwy/aligned_allocator.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/lane_dot.h"
#include "engine/cpu/matmul/lane_dot_block.h"

HWY_BEFORE_NAMESPACE();
namespace vemrix {
namespace lane_dot_block_simd {
namespace HWY_NAMESPACE {

#undef VEMRIX_BLOCK_X86_512
#undef VEMRIX_BLOCK_X86_256
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define VEMRIX_BLOCK_X86_512 1
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define VEMRIX_BLOCK_X86_256 1
#endif

// Groups of four values per chunk of a width, and the most groups of a width
// taken as one chunk.
#if defined(VEMRIX_BLOCK_X86_256)
constexpr size_t kChunkGroups = 128;
constexpr size_t kOneChunkGroups = 224;
#else
constexpr size_t kChunkGroups = 64;
constexpr size_t kOneChunkGroups = 64;
#endif

// Groups per chunk of a width of `groups` groups.
HWY_INLINE size_t chunk_groups_for(size_t groups) {
    return groups <= kOneChunkGroups ? std::max<size_t>(groups, 1) : kChunkGroups;
}

// Most weight rows in all whose products read the activation rows in place.
#if defined(VEMRIX_BLOCK_X86_256) || defined(VEMRIX_BLOCK_X86_512)
constexpr size_t kInPlaceFeatures = 128;
#else
// The portable form never reads the packing.
constexpr size_t kInPlaceFeatures = ~size_t(0);
#endif

bool RowsInPlace(size_t features) { return features <= kInPlaceFeatures; }

size_t ChunkGroups(size_t k) { return chunk_groups_for(k / 16 * 4); }

// Widths of feature band that fill every strip they take: AVX-512 strips of
// 16 features; AVX2 strips of 4, in pairs (steps of 8 already share 896
// features evenly, as 16 bands of 56 on four threads).
#if defined(VEMRIX_BLOCK_X86_256)
size_t FeatureStep() { return 8; }
size_t WidestBand(size_t k) { return ChunkGroups(k) >= k / 16 * 4 ? 128 : 64; }
#else
size_t FeatureStep() { return 16; }
size_t WidestBand(size_t) { return 64; }
#endif

#if defined(VEMRIX_BLOCK_X86_512) || defined(VEMRIX_BLOCK_X86_256)
#if defined(VEMRIX_BLOCK_X86_512)
constexpr size_t kStrip = 16;
// A panel's values: widened to f32.
using PanelValue = float;
#else
constexpr size_t kStrip = 4;
// A panel's values: the weights' own bf16, widened by the tile as it loads them.
using PanelValue = uint16_t;
#endif
// Values of one group of a strip (and floats of one row's lanes of a strip).
constexpr size_t kStripGroup = 4 * kStrip;
constexpr size_t kBlockRows = kBf16BlockRows;

// The four reduced sums of the lanes of two registers' halves: a holds
// features 0 and 1 (four lanes each), b features 2 and 3; the result is
// [(l0 + l1) + (l2 + l3)] for features 0, 1, 2, 3.
HWY_INLINE __m128 reduce_lanes(__m256 a, __m256 b) {
    const __m256 h = _mm256_hadd_ps(a, b);  // f0:01 f0:23 f2:01 f2:23 | f1:01 f1:23 f3:01 f3:23
    const __m256 s = _mm256_hadd_ps(h, h);  // f0 f2 f0 f2 | f1 f3 f1 f3
    return _mm_unpacklo_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

HWY_INLINE void store_outputs(float* out, __m128 v, size_t nf) {
    if (nf >= 4) {
        _mm_storeu_ps(out, v);
        return;
    }
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    std::memcpy(out, t, nf * sizeof(float));
}

// The register tiles of one block. A block pass is a function of its own,
// kept out of line so that its loops alone decide the register allocation,
// and its accumulators are named variables, not an array (with an array, or
// inlined into the driver, the compiler kept accumulators on the stack, a
// store and a load per multiply-add). It runs the block's R rows over every
// strip of one chunk's panel in turn (strip s at panel + nq kStripGroup s);
// the lanes wait between chunks at acc, strip s's row r at
// acc + kStripGroup (R s + r). kZero: the first chunk, whose lanes start from
// zero; kReduce: the last chunk, whose lanes are reduced in registers and
// written (features kStrip s .. of n, row r at out + ldo r) instead of kept.
// Each strip takes `request_step` lines of the `request_lines` from
// `request` to request into the first-level cache (the packed rows the next
// block reads). Rows r >= R of the named set are unused.
struct BlockPass {
    const float* x;
    const PanelValue* panel;
    size_t nq, strips;
    float* acc;
    float* out;
    size_t ldo, n;
    const char* request;
    size_t request_lines, request_step;
    // Rows read in place: their stride.
    size_t ldx;
};

// One strip's share of the requests: `left` lines from p.
struct StripRequests {
    const char* p;
    size_t left;
    // One line every fourth group q, beside the multiply-adds.
    HWY_INLINE void at_group(size_t q) {
        if ((q & 3) == 0 && left > 0) {
            _mm_prefetch(p, _MM_HINT_T0);
            p += 64;
            --left;
        }
    }
    // The lines the groups left.
    HWY_INLINE void all() {
        for (; left > 0; --left, p += 64) _mm_prefetch(p, _MM_HINT_T0);
    }
};

// strip(st, its panel strip, its lanes, its requests) for every strip of a
// block's pass in turn. kSpread: the strip issues its requests itself as its
// groups run (at_group, then all); otherwise they are issued at once before
// it, and it gets none.
template <size_t R, bool kSpread, typename Strip>
HWY_INLINE void for_each_strip(const BlockPass& bp, Strip&& strip) {
    const char* request = bp.request;
    size_t request_left = bp.request_lines;
    const size_t strips = bp.strips, step = bp.request_step, nq = bp.nq;
    for (size_t st = 0; st < strips; ++st) {
        const size_t now = std::min(request_left, step);
        StripRequests requests{request, now};
        request += 64 * now;
        request_left -= now;
        if constexpr (!kSpread) {
            requests.all();
        }
        strip(st, bp.panel + nq * kStripGroup * st, bp.acc + kStripGroup * R * st, requests);
    }
}

#define VEMRIX_TILE_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)
#if defined(VEMRIX_BLOCK_X86_512)
// R activation rows (a packed block: group q of row r at x + 4 (R q + r);
// kInPlace: the rows in place, group q of row r at x + ldx r + 4 q) by one
// strip of sixteen features at a time: register a<r><s> holds features
// 4 s .. 4 s + 3 of row r.
template <size_t R, bool kZero, bool kReduce, bool kInPlace>
HWY_NOINLINE void block_pass(const BlockPass& bp) {
    const float* const x = bp.x;
    const size_t nq = bp.nq, ldo = bp.ldo, n = bp.n;
    const size_t row_step = kInPlace ? bp.ldx : 4, group_step = kInPlace ? 4 : 4 * R;
    for_each_strip<R, false>(bp, [&](size_t st, const PanelValue* strip, [[maybe_unused]] float* acc, StripRequests) {
#define VEMRIX_TILE_DECLARE(r) [[maybe_unused]] __m512 a##r##0, a##r##1, a##r##2, a##r##3;
        VEMRIX_TILE_ROWS(VEMRIX_TILE_DECLARE)
#define VEMRIX_TILE_LOAD(r)                                                                        \
    if constexpr (R > r) {                                                                         \
        const float* l = acc + kStripGroup * r;                                                    \
        a##r##0 = kZero ? _mm512_setzero_ps() : _mm512_load_ps(l);                                 \
        a##r##1 = kZero ? _mm512_setzero_ps() : _mm512_load_ps(l + 16);                            \
        a##r##2 = kZero ? _mm512_setzero_ps() : _mm512_load_ps(l + 32);                            \
        a##r##3 = kZero ? _mm512_setzero_ps() : _mm512_load_ps(l + 48);                            \
    }
        VEMRIX_TILE_ROWS(VEMRIX_TILE_LOAD)
        for (size_t q = 0; q < nq; ++q) {
            const float* p = strip + kStripGroup * q;
            const __m512 w0 = _mm512_load_ps(p), w1 = _mm512_load_ps(p + 16);
            const __m512 w2 = _mm512_load_ps(p + 32), w3 = _mm512_load_ps(p + 48);
            const float* xq = x + group_step * q;
#define VEMRIX_TILE_STEP(r)                                                                        \
    if constexpr (R > r) {                                                                         \
        const __m512 xv = _mm512_broadcast_f32x4(_mm_loadu_ps(xq + row_step * r));                 \
        a##r##0 = _mm512_fmadd_ps(xv, w0, a##r##0);                                                \
        a##r##1 = _mm512_fmadd_ps(xv, w1, a##r##1);                                                \
        a##r##2 = _mm512_fmadd_ps(xv, w2, a##r##2);                                                \
        a##r##3 = _mm512_fmadd_ps(xv, w3, a##r##3);                                                \
    }
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STEP)
        }
        if constexpr (kReduce) {
            const size_t nf = std::min(kStrip, n - kStrip * st);
            float* o = bp.out + kStrip * st;
            // Features 4 s .. 4 s + 3 of row r from the halves of a<r><s>.
            auto put = [&](size_t r, size_t s, __m512 a) {
                if (4 * s < nf)
                    store_outputs(o + ldo * r + 4 * s,
                                  reduce_lanes(_mm512_castps512_ps256(a),
                                               _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1))),
                                  nf - 4 * s);
            };
#define VEMRIX_TILE_STORE(r)                                                                       \
    if constexpr (R > r) {                                                                         \
        put(r, 0, a##r##0);                                                                        \
        put(r, 1, a##r##1);                                                                        \
        put(r, 2, a##r##2);                                                                        \
        put(r, 3, a##r##3);                                                                        \
    }
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STORE)
#undef VEMRIX_TILE_STORE
        } else {
#define VEMRIX_TILE_STORE(r)                                                                       \
    if constexpr (R > r) {                                                                         \
        float* l = acc + kStripGroup * r;                                                          \
        _mm512_store_ps(l, a##r##0);                                                               \
        _mm512_store_ps(l + 16, a##r##1);                                                          \
        _mm512_store_ps(l + 32, a##r##2);                                                          \
        _mm512_store_ps(l + 48, a##r##3);                                                          \
    }
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STORE)
#undef VEMRIX_TILE_STORE
        }
    });
}
#else
// R activation rows (a packed block, as above; kInPlace: the rows in place,
// group q of row r at x + ldx r + 4 q) by one strip of four features at a
// time: register a<r><h> holds features 2 h and 2 h + 1 of row r.
template <size_t R, bool kZero, bool kReduce, bool kInPlace>
HWY_NOINLINE void block_pass(const BlockPass& bp) {
    const float* const x = bp.x;
    const size_t nq = bp.nq, ldo = bp.ldo, n = bp.n;
    const size_t row_step = kInPlace ? bp.ldx : 4, group_step = kInPlace ? 4 : 4 * R;
    const __m256i zero = _mm256_setzero_si256();
    for_each_strip<R, true>(bp, [&](size_t st, const PanelValue* strip, [[maybe_unused]] float* acc,
                                    StripRequests requests) {
#define VEMRIX_TILE_DECLARE(r) [[maybe_unused]] __m256 a##r##0, a##r##1;
        VEMRIX_TILE_ROWS(VEMRIX_TILE_DECLARE)
#define VEMRIX_TILE_LOAD(r)                                                                        \
    if constexpr (R > r) {                                                                         \
        const float* l = acc + kStripGroup * r;                                                    \
        a##r##0 = kZero ? _mm256_setzero_ps() : _mm256_load_ps(l);                                 \
        a##r##1 = kZero ? _mm256_setzero_ps() : _mm256_load_ps(l + 8);                             \
    }
        VEMRIX_TILE_ROWS(VEMRIX_TILE_LOAD)
        for (size_t q = 0; q < nq; ++q) {
            // The next block's packed rows a line at a time: issued together
            // before the strip, they held the strip back (by about 3% at 8
            // strips, with the rows in the second-level cache).
            requests.at_group(q);
            // Features 0, 2 | 1, 3 of the group as bf16: each unpack places
            // one feature per half above zero halves (a bf16 is the top half
            // of its f32), features 0 | 1 and 2 | 3.
            const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(strip + kStripGroup * q));
            const __m256 w0 = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, p));
            const __m256 w1 = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, p));
            const float* xq = x + group_step * q;
#define VEMRIX_TILE_STEP(r)                                                                        \
    if constexpr (R > r) {                                                                         \
        const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xq + row_step * r)); \
        a##r##0 = _mm256_fmadd_ps(xv, w0, a##r##0);                                                \
        a##r##1 = _mm256_fmadd_ps(xv, w1, a##r##1);                                                \
    }
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STEP)
        }
        requests.all();
        if constexpr (kReduce) {
            const size_t nf = std::min(kStrip, n - kStrip * st);
            float* o = bp.out + kStrip * st;
#define VEMRIX_TILE_STORE(r) \
    if constexpr (R > r) store_outputs(o + ldo * r, reduce_lanes(a##r##0, a##r##1), nf);
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STORE)
#undef VEMRIX_TILE_STORE
        } else {
#define VEMRIX_TILE_STORE(r)                                                                       \
    if constexpr (R > r) {                                                                         \
        float* l = acc + kStripGroup * r;                                                          \
        _mm256_store_ps(l, a##r##0);                                                               \
        _mm256_store_ps(l + 8, a##r##1);                                                           \
    }
            VEMRIX_TILE_ROWS(VEMRIX_TILE_STORE)
#undef VEMRIX_TILE_STORE
        }
    });
}
#endif
#undef VEMRIX_TILE_DECLARE
#undef VEMRIX_TILE_LOAD
#undef VEMRIX_TILE_STEP
#undef VEMRIX_TILE_ROWS

using BlockFn = void (*)(const BlockPass&);
// The block pass of `rows` rows (1 .. kBlockRows) for the first chunk or not,
// the last chunk or not, and rows packed or in place.
HWY_INLINE BlockFn block_pass_for(size_t rows, bool first, bool last, bool in_place) {
#define VEMRIX_PASSES(z, l, p)                                                                         \
    {block_pass<1, z, l, p>, block_pass<2, z, l, p>, block_pass<3, z, l, p>, block_pass<4, z, l, p>, \
     block_pass<5, z, l, p>, block_pass<6, z, l, p>}
#define VEMRIX_CHUNKS(p)                                            \
    {{VEMRIX_PASSES(false, false, p), VEMRIX_PASSES(false, true, p)}, \
     {VEMRIX_PASSES(true, false, p), VEMRIX_PASSES(true, true, p)}}
    static constexpr BlockFn kFrom[2][2][2][kBlockRows] = {VEMRIX_CHUNKS(false), VEMRIX_CHUNKS(true)};
    return kFrom[in_place ? 1 : 0][first ? 1 : 0][last ? 1 : 0][rows - 1];
#undef VEMRIX_CHUNKS
#undef VEMRIX_PASSES
}

#if defined(VEMRIX_BLOCK_X86_512)
// Four weight rows (null: a zero row), ng groups of four values, widened
// into one quad of a strip: group g of row i at dst + kStripGroup g + 4 i.
// Two groups at a time: rows 0 and 1 (2 and 3) side by side in one register,
// each half a row's two groups (broadcast loads, which take no arithmetic
// pipe, joined by a blend), then each half's 16-bit values placed above zero
// halves (a bf16 is the top half of its f32): one unpack per eight values,
// on the pipes beside the multiply-adds as little as can be.
HWY_INLINE __m256i load_pair(const uint16_t* r) {
    return r ? _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r))) : _mm256_setzero_si256();
}
HWY_INLINE __m256i load_one(const uint16_t* r) {
    return r ? _mm256_broadcastsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r))) : _mm256_setzero_si256();
}
HWY_INLINE void fill_quad(const bf16* const* rows, size_t ng, float* dst) {
    const uint16_t* r[4];
    for (size_t i = 0; i < 4; ++i) r[i] = reinterpret_cast<const uint16_t*>(rows[i]);
    const __m256i zero = _mm256_setzero_si256();
    auto at = [&](size_t i, size_t g) { return r[i] ? r[i] + 4 * g : nullptr; };
    size_t g = 0;
    for (; g + 2 <= ng; g += 2) {
        const __m256i a01 = _mm256_blend_epi32(load_pair(at(0, g)), load_pair(at(1, g)), 0xF0);
        const __m256i a23 = _mm256_blend_epi32(load_pair(at(2, g)), load_pair(at(3, g)), 0xF0);
        float* d = dst + kStripGroup * g;
        _mm256_store_ps(d, _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a01)));
        _mm256_store_ps(d + 8, _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a23)));
        _mm256_store_ps(d + kStripGroup, _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, a01)));
        _mm256_store_ps(d + kStripGroup + 8, _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, a23)));
    }
    if (g < ng) {
        const __m256i a01 = _mm256_blend_epi32(load_one(at(0, g)), load_one(at(1, g)), 0xF0);
        const __m256i a23 = _mm256_blend_epi32(load_one(at(2, g)), load_one(at(3, g)), 0xF0);
        float* d = dst + kStripGroup * g;
        _mm256_store_ps(d, _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a01)));
        _mm256_store_ps(d + 8, _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a23)));
    }
}
#else
// Four weight rows (null: a zero row), ng groups of four values (ng even:
// rows are cut at multiples of 16 values), into one strip as bf16: group g
// at dst + kStripGroup g holds rows 0, 2 | 1, 3 (four values each), the
// order in which the tile's two unpacks widen them to rows 0 | 1 and 2 | 3.
// Two groups at a time: rows 0 and 1 (2 and 3) in one register's halves,
// each half a row's two groups, whose 64-bit halves are then taken group by
// group.
HWY_INLINE __m128i load_groups(const uint16_t* r) {
    return r ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(r)) : _mm_setzero_si128();
}
HWY_INLINE void fill_quad(const bf16* const* rows, size_t ng, uint16_t* dst) {
    const uint16_t* r[4];
    for (size_t i = 0; i < 4; ++i) r[i] = reinterpret_cast<const uint16_t*>(rows[i]);
    auto at = [&](size_t i, size_t g) { return r[i] ? r[i] + 4 * g : nullptr; };
    for (size_t g = 0; g < ng; g += 2) {
        const __m256i a01 = _mm256_set_m128i(load_groups(at(1, g)), load_groups(at(0, g)));
        const __m256i a23 = _mm256_set_m128i(load_groups(at(3, g)), load_groups(at(2, g)));
        auto* d = reinterpret_cast<__m256i*>(dst + kStripGroup * g);
        _mm256_store_si256(d, _mm256_unpacklo_epi64(a01, a23));
        _mm256_store_si256(d + 1, _mm256_unpackhi_epi64(a01, a23));
    }
}
#endif

// Requests the lines of `bytes` bytes at p into the second-level cache.
HWY_INLINE void request_l2(const void* p, size_t bytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t l = a / 64 * 64; l < a + bytes; l += 64)
        _mm_prefetch(reinterpret_cast<const char*>(l), _MM_HINT_T1);
}

// The next chunk's panel is laid out in pieces of kPieceGroups groups of one
// quad of four weight rows.
constexpr size_t kPieceGroups = 16;

struct UnitPanel {
    const bf16* w;
    size_t ldw, n, groups, strips, chunk;
    size_t quads() const { return strips * kStrip / 4; }
    size_t nq(size_t c) const { return std::min(chunk, groups - c * chunk); }
    size_t chunks() const { return (groups + chunk - 1) / chunk; }
    size_t pieces(size_t c) const { return (nq(c) + kPieceGroups - 1) / kPieceGroups; }
    void request_quad(size_t c, size_t qd) const {
        if (c >= chunks()) return;
        for (size_t i = 0; i < 4; ++i)
            if (4 * qd + i < n) request_l2(w + ldw * (4 * qd + i) + 4 * chunk * c, 8 * nq(c));
    }
};

// Walks the pieces of one chunk's panel in order (quad by quad, each quad's
// groups kPieceGroups at a time), filling one per step.
struct PanelFiller {
    const UnitPanel& p;
    size_t c, nq, quad = 0, g0 = 0;
    PanelValue* panel;
    PanelFiller(const UnitPanel& p_, size_t c_, PanelValue* panel_) : p(p_), c(c_), nq(p_.nq(c_)), panel(panel_) {}
    void step() {
        const size_t ng = std::min(nq, g0 + kPieceGroups) - g0;
        const bf16* rows[4];
        for (size_t j = 0; j < 4; ++j) {
            const size_t f = 4 * quad + j;
            rows[j] = f < p.n ? p.w + p.ldw * f + 4 * (p.chunk * c + g0) : nullptr;
        }
        const size_t f0 = 4 * quad;
        fill_quad(rows, ng, panel + (f0 / kStrip) * nq * kStripGroup + kStripGroup * g0 + 4 * (f0 % kStrip));
        g0 += kPieceGroups;
        if (g0 >= nq) {
            g0 = 0;
            ++quad;
        }
    }
};

// Requests rows [0, rows) of `bytes` bytes each (ldw bf16 apart) into the
// second-level cache, a few lines per step: the next chunk's weight rows
// while the first half of a chunk's tiles run, and during the last chunk the
// first chunk of the unit the thread takes next.
struct RowRequests {
    const bf16* base = nullptr;
    size_t ldw = 0, bytes = 0, rows = 0, row = 0, line = 0;
    void step(size_t lines) {
        for (; lines > 0 && row < rows; --lines) {
            const char* p = reinterpret_cast<const char*>(base + ldw * row) + 64 * line;
            _mm_prefetch(p, _MM_HINT_T1);
            if (64 * ++line >= bytes) {
                // The row's last line, when the row does not start on a line.
                _mm_prefetch(reinterpret_cast<const char*>(base + ldw * row) + bytes - 1, _MM_HINT_T1);
                line = 0;
                ++row;
            }
        }
    }
};

// The tail values of rows [r0, r1) past k16, one at a time after the lane
// sums, then the bias (null: none).
void finish_rows(const float* x, size_t ldx, size_t k, size_t k16, const bf16* w, size_t ldw, size_t n, float* out,
                 size_t ldo, size_t r0, size_t r1, const float* bias) {
    if (k16 < k)
        for (size_t r = r0; r < r1; ++r) {
            const float* xr = x + ldx * r;
            for (size_t j = 0; j < n; ++j) {
                const bf16* wr = w + j * ldw;
                float s = out[ldo * r + j];
                for (size_t i = k16; i < k; ++i) s = s + xr[i] * bf16_widen(wr[i]);
                out[ldo * r + j] = s;
            }
        }
    if (bias)
        for (size_t r = r0; r < r1; ++r)
            for (size_t j = 0; j < n; ++j) out[ldo * r + j] = out[ldo * r + j] + bias[j];
}

void Bf16Block(const float* packed, size_t m_all, const float* x, size_t ldx, size_t k, const size_t* starts, size_t b0,
               size_t b1, const bf16* w, size_t ldw, size_t n, float* out, size_t ldo, const bf16* next_w,
               size_t next_n, const float* bias, const Bf16BlockClaims* claims) {
    if (b1 <= b0 || n == 0) return;
    const size_t k16 = k / 16 * 16, groups = k16 / 4;
    const size_t strips = (n + kStrip - 1) / kStrip;
    const size_t r0 = starts[b0], m = starts[b1] - r0;
    if (claims && chunk_groups_for(groups) < groups)
        invariant_stop("lane_dot_bf16_block_packed: shared blocks need a width of one chunk");
    if (claims && !claims->left(b1)) return;
    if (groups == 0) {
        size_t b;
        if (!claims)
            for (size_t r = r0; r < r0 + m; ++r) std::fill(out + ldo * r, out + ldo * r + n, 0.0f);
        else
            while (claims->take(b1, b)) {
                for (size_t r = starts[b]; r < starts[b + 1]; ++r) std::fill(out + ldo * r, out + ldo * r + n, 0.0f);
                finish_rows(x, ldx, k, k16, w, ldw, n, out, ldo, starts[b], starts[b + 1], bias);
            }
    } else {
        const size_t chunk = chunk_groups_for(groups);
        const UnitPanel p{w, ldw, n, groups, strips, chunk};
        thread_local hwy::AlignedFreeUniquePtr<PanelValue[]> panel_buf;
        thread_local hwy::AlignedFreeUniquePtr<float[]> acc_buf;
        thread_local size_t panel_size = 0, acc_size = 0;
        const size_t chunks = p.chunks();
        const size_t panel_values = strips * kStripGroup * chunk;
        const size_t acc_need = m * strips * kStripGroup;
        if (panel_size < 2 * panel_values) {
            panel_buf = hwy::AllocateAligned<PanelValue>(2 * panel_values);
            panel_size = 2 * panel_values;
        }
        if (acc_size < acc_need) {
            acc_buf = hwy::AllocateAligned<float>(acc_need);
            acc_size = acc_need;
        }
        float* acc = acc_buf.get();
        const size_t blocks = b1 - b0, quads = p.quads();
        // No packing: the rows read in place (only forms that can).
        const bool in_place = packed == nullptr;
        if (in_place && !RowsInPlace(n)) invariant_stop("lane_dot_bf16_block_packed: rows not packed");

        // The first chunk's panel, laid out before any tile: its rows are
        // requested all at once first (the unit before on this thread has
        // usually requested them already).
        for (size_t qd = 0; qd < quads; ++qd) p.request_quad(0, qd);
        {
            PanelFiller first_panel(p, 0, panel_buf.get());
            for (size_t i = 0; i < quads * p.pieces(0); ++i) first_panel.step();
        }
        for (size_t c = 0; c < chunks; ++c) {
            const size_t nq = p.nq(c);
            const PanelValue* panel = panel_buf.get() + panel_values * (c & 1);
            const bool first = c == 0, last = c + 1 == chunks;
            const size_t pieces = last ? 0 : quads * p.pieces(c + 1);
            PanelFiller filler(p, last ? c : c + 1, panel_buf.get() + panel_values * ((c + 1) & 1));
            RowRequests ahead;
            if (!last)
                ahead = {w + 4 * chunk * (c + 1), ldw, 8 * p.nq(c + 1), n, 0, 0};
            else if (next_w)
                ahead = {next_w, ldw, 8 * p.nq(0), next_n, 0, 0};
            const size_t ahead_lines = (2 * ahead.rows * (ahead.bytes / 64 + 1) + blocks - 1) / blocks;
            // Before block i of `blocks`, ceil(pieces (i + 1) / blocks)
            // pieces in all are laid out, counted without a division.
            size_t credit = blocks - 1;
            // Block b's pass, requesting block `then`'s packed rows of this
            // chunk (none when then >= b1).
            auto block = [&](size_t b, size_t then) {
                const size_t r = starts[b], rows = starts[b + 1] - r;
                for (credit += pieces; credit >= blocks; credit -= blocks) filler.step();
                ahead.step(ahead_lines);
                const float* rows_at = in_place ? x + ldx * r + 4 * chunk * c
                                                : packed + 4 * (m_all * chunk * c + r * nq);
                BlockPass bp{rows_at,
                             panel,
                             nq,
                             strips,
                             acc + kStripGroup * strips * (r - r0),
                             out + ldo * r,
                             ldo,
                             n,
                             nullptr,
                             0,
                             0,
                             ldx};
                // The next block's packed rows of this chunk, requested while
                // this block's tiles run (the processor's own prefetching
                // falls behind when they come from memory; it brings the
                // lanes, which lie in order). Rows in place come as six
                // streams the processor follows by itself (requesting them
                // too measured no faster).
                if (then < b1 && !in_place) {
                    bp.request = reinterpret_cast<const char*>(packed + 4 * (m_all * chunk * c + starts[then] * nq));
                    bp.request_lines = (16 * (starts[then + 1] - starts[then]) * nq + 63) / 64;
                    bp.request_step = (bp.request_lines + strips - 1) / strips;
                }
                block_pass_for(rows, first, last, in_place)(bp);
            };
            if (!claims) {
                for (size_t b = b0; b < b1; ++b) block(b, b + 1);
                continue;
            }
            // Shared blocks (one chunk): each taken one ahead, so that its
            // rows are requested while the one before runs.
            size_t b = 0, then = 0;
            for (bool have = claims->take(b1, b); have; b = then) {
                have = claims->take(b1, then);
                block(b, have ? then : b1);
                finish_rows(x, ldx, k, k16, w, ldw, n, out, ldo, starts[b], starts[b + 1], bias);
            }
        }
    }
    if (!claims) finish_rows(x, ldx, k, k16, w, ldw, n, out, ldo, r0, r0 + m, bias);
}
#else
// Without the x86 forms: each row's lane products over the weight rows.
void Bf16Block(const float*, size_t, const float* x, size_t ldx, size_t k, const size_t* starts, size_t b0, size_t b1,
               const bf16* w, size_t ldw, size_t n, float* out, size_t ldo, const bf16*, size_t, const float* bias,
               const Bf16BlockClaims* claims) {
    if (claims && chunk_groups_for(k / 16 * 4) < k / 16 * 4)
        invariant_stop("lane_dot_bf16_block_packed: shared blocks need a width of one chunk");
    auto rows = [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
            lane_dot_bf16_rows(x + ldx * r, w, ldw, n, k, out + ldo * r);
            if (bias)
                for (size_t j = 0; j < n; ++j) out[ldo * r + j] = out[ldo * r + j] + bias[j];
        }
    };
    if (!claims) {
        rows(starts[b0], starts[b1]);
        return;
    }
    for (size_t b; claims->take(b1, b);) rows(starts[b], starts[b + 1]);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace lane_dot_block_simd
}  // namespace vemrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#if HWY_ARCH_X86
#include <emmintrin.h>
#endif

namespace vemrix {
namespace lane_dot_block_simd {
HWY_EXPORT(Bf16Block);
HWY_EXPORT(ChunkGroups);
HWY_EXPORT(RowsInPlace);
HWY_EXPORT(FeatureStep);
HWY_EXPORT(WidestBand);
}  // namespace lane_dot_block_simd

size_t bf16_chunk_groups(size_t k) { return HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::ChunkGroups)(k); }

bool bf16_rows_in_place(size_t features) { return HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::RowsInPlace)(features); }

size_t bf16_feature_step() { return HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::FeatureStep)(); }

size_t bf16_widest_band(size_t k) { return HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::WidestBand)(k); }

size_t bf16_block_rows(size_t m, size_t r) {
    const size_t left = m - r;
    if (left <= kBf16BlockRows) return left;
    const size_t blocks = (left + kBf16BlockRows - 1) / kBf16BlockRows;
    return (left + blocks - 1) / blocks;
}

std::vector<size_t> bf16_row_blocks(size_t m) {
    std::vector<size_t> starts{0};
    for (size_t r = 0; r < m;) starts.push_back(r += bf16_block_rows(m, r));
    return starts;
}

void bf16_pack_rows(const float* x, size_t ldx, size_t m, size_t k, const size_t* starts, size_t b0, size_t b1,
                    float* packed) {
    const size_t k16 = k / 16 * 16, groups = k16 / 4, chunk = bf16_chunk_groups(k);
#if HWY_ARCH_X86
    // Groups lie 16 bytes apart from the buffer's start.
    const bool stream = reinterpret_cast<uintptr_t>(packed) % 16 == 0;
#endif
    for (size_t b = b0; b < b1; ++b) {
        const size_t r0 = starts[b], rows = starts[b + 1] - r0;
        for (size_t q0 = 0; q0 < groups; q0 += chunk) {
            const size_t nq = std::min(chunk, groups - q0);
            // Written in order (each group of every row in turn), read from
            // the block's rows side by side. On x86 the groups are written
            // past the caches: the buffer usually held the last product's
            // rows, whose lines the threads that read them still hold, and
            // an ordinary store would first fetch each line to overwrite it.
            float* dst = packed + 4 * (m * q0 + r0 * nq);
            const float* src = x + ldx * r0 + 4 * q0;
#if HWY_ARCH_X86
            if (stream) {
                for (size_t q = 0; q < nq; ++q)
                    for (size_t r = 0; r < rows; ++r, dst += 4)
                        _mm_stream_ps(dst, _mm_loadu_ps(src + ldx * r + 4 * q));
                continue;
            }
#endif
            for (size_t q = 0; q < nq; ++q)
                for (size_t r = 0; r < rows; ++r, dst += 4) std::memcpy(dst, src + ldx * r + 4 * q, 4 * sizeof(float));
        }
    }
    // The streamed stores ordered before whatever tells other threads the
    // rows are packed.
#if HWY_ARCH_X86
    if (stream) _mm_sfence();
#endif
}

void lane_dot_bf16_block_packed(const float* packed, const float* x, size_t ldx, size_t m, size_t k,
                                const size_t* starts, size_t b0, size_t b1, const bf16* w, size_t ldw, size_t n,
                                float* out, size_t ldo, const bf16* next_w, size_t next_n, const float* bias,
                                const Bf16BlockClaims* claims) {
    HWY_DYNAMIC_DISPATCH(lane_dot_block_simd::Bf16Block)(packed, m, x, ldx, k, starts, b0, b1, w, ldw, n, out, ldo,
                                                         next_w, next_n, bias, claims);
}

void lane_dot_bf16_block(const float* x, size_t ldx, size_t m, const bf16* w, size_t ldw, size_t n, size_t k,
                         float* out, size_t ldo, size_t features) {
    if (m == 0 || n == 0) return;
    const std::vector<size_t> starts = bf16_row_blocks(m);
    const size_t blocks = starts.size() - 1;
    hwy::AlignedFreeUniquePtr<float[]> packed;
    if (!bf16_rows_in_place(std::max(features, n))) {
        packed = hwy::AllocateAligned<float>(std::max<size_t>(1, m * (k / 16 * 16)));
        bf16_pack_rows(x, ldx, m, k, starts.data(), 0, blocks, packed.get());
    }
    lane_dot_bf16_block_packed(packed.get(), x, ldx, m, k, starts.data(), 0, blocks, w, ldw, n, out, ldo, nullptr, 0);
}
}  // namespace vemrix
#endif
