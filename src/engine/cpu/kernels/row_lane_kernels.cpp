#include "engine/cpu/kernels/row_lane_kernels.h"

#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/base/error.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEMRIX_ROW_LANE_X86 1
#define VEMRIX_ROW_LANE_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#else
#define VEMRIX_ROW_LANE_X86 0
#endif

namespace vemrix {

namespace {

std::atomic<bool> row_lane_allowed{true};

// The processor check alone: the dispatch restriction applies when the
// activation is prepared, not to products already under way.
bool cpu_has_row_lane_instructions() {
#if VEMRIX_ROW_LANE_X86
    static const bool cpu = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return cpu;
#else
    return false;
#endif
}

}  // namespace

void set_row_lane_kernels_allowed(bool allowed) { row_lane_allowed.store(allowed, std::memory_order_relaxed); }

bool row_lane_kernels_available() {
    return row_lane_allowed.load(std::memory_order_relaxed) && cpu_has_row_lane_instructions() &&
           (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
}

// ------------------------------------------------------------ activations

RowLaneQ8K::RowLaneQ8K(size_t m, size_t bpr)
    : m_(m), bpr_(bpr), groups_((m + kRowLanes - 1) / kRowLanes),
      data_(hwy::AllocateAligned<Block>(std::max<size_t>(1, groups_ * bpr))) {}

void RowLaneQ8K::build_group(size_t g, const BlockQ8_K* rows) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    Block* out = data_.get() + g * bpr_;
    for (size_t i = 0; i < bpr_; ++i) {
        Block& b = out[i];
        for (size_t lane = 0; lane < kRowLanes; ++lane) {
            const size_t r = g * kRowLanes + lane;
            if (r >= m_) {
                for (size_t t = 0; t < QK_K / 4; ++t) b.q[t][lane] = 0;
                b.d[lane] = 0.0f;
                for (size_t p = 0; p < 4; ++p) b.pairs[p][lane] = 0;
                continue;
            }
            const BlockQ8_K& src = rows[r * bpr_ + i];
            for (size_t t = 0; t < QK_K / 4; ++t) std::memcpy(&b.q[t][lane], src.qs + 4 * t, 4);
            b.d[lane] = src.d;
            for (size_t p = 0; p < 4; ++p) {
                const int s0 = src.bsums[4 * p] + src.bsums[4 * p + 1];
                const int s1 = src.bsums[4 * p + 2] + src.bsums[4 * p + 3];
                b.pairs[p][lane] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s0)) |
                                                        (static_cast<uint32_t>(static_cast<uint16_t>(s1)) << 16));
            }
        }
    }
}

RowLaneF32::RowLaneF32(size_t m, size_t k)
    : m_(m), k_(k), groups_((m + kRowLanes - 1) / kRowLanes),
      data_(hwy::AllocateAligned<float>(std::max<size_t>(1, groups_ * k * kRowLanes))) {}

void RowLaneF32::build_group(size_t g, const float* a, size_t lda) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    float* out = data_.get() + g * k_ * kRowLanes;
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        if (r >= m_) {
            for (size_t j = 0; j < k_; ++j) out[j * kRowLanes + lane] = 0.0f;
            continue;
        }
        const float* src = a + r * lda;
        for (size_t j = 0; j < k_; ++j) out[j * kRowLanes + lane] = src[j];
    }
}

// ---------------------------------------------------------------- kernels

namespace {

#if VEMRIX_ROW_LANE_X86

// Weight rows per kernel call.
constexpr size_t kWeightRows = 8;

// One Q4_K weight block laid out for the row-lane product.
struct alignas(64) Q4KUnpacked {
    uint8_t u[QK_K];  // 4-bit quant of value v
    int32_t sc[8];    // sub-block scale (high 16 bits zero)
    int32_t mn[4];    // minimums of sub-blocks 2p and 2p+1 as 16-bit halves
    float d, dmin;
};

VEMRIX_ROW_LANE_TARGET void unpack_q4k_row(const BlockQ4_K* row, size_t bpr, Q4KUnpacked* out) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (size_t i = 0; i < bpr; ++i) {
        const BlockQ4_K& b = row[i];
        Q4KUnpacked& o = out[i];
        for (size_t c = 0; c < 4; ++c) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qs + 32 * c));
            _mm256_store_si256(reinterpret_cast<__m256i*>(o.u + 64 * c), _mm256_and_si256(v, low));
            _mm256_store_si256(reinterpret_cast<__m256i*>(o.u + 64 * c + 32),
                               _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
        }
        // The eight 6-bit scales and minimums, four bytes per 32-bit word
        // (the unpacking rule of q4k_scale_min).
        uint32_t w0, w1, w2;
        std::memcpy(&w0, b.scales, 4);
        std::memcpy(&w1, b.scales + 4, 4);
        std::memcpy(&w2, b.scales + 8, 4);
        const uint32_t sc_words[2] = {w0 & 0x3F3F3F3Fu, (w2 & 0x0F0F0F0Fu) | (((w0 >> 6) & 0x03030303u) << 4)};
        const uint32_t mn_words[2] = {w1 & 0x3F3F3F3Fu, ((w2 >> 4) & 0x0F0F0F0Fu) | (((w1 >> 6) & 0x03030303u) << 4)};
        uint8_t sc[8], mn[8];
        std::memcpy(sc, sc_words, 8);
        std::memcpy(mn, mn_words, 8);
        for (size_t j = 0; j < 8; ++j) o.sc[j] = sc[j];
        for (size_t p = 0; p < 4; ++p) o.mn[p] = static_cast<int32_t>(mn[2 * p] | (uint32_t{mn[2 * p + 1]} << 16));
        o.d = _cvtsh_ss(b.d.bits);
        o.dmin = _cvtsh_ss(b.dmin.bits);
    }
}

VEMRIX_ROW_LANE_TARGET void decode_q8_0_row(const BlockQ8_0* row, size_t bpr, float* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const __m512 d = _mm512_set1_ps(_cvtsh_ss(row[i].d.bits));
        const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i].qs));
        const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i].qs + 16));
        _mm512_storeu_ps(out + QK8_0 * i, _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q0))));
        _mm512_storeu_ps(out + QK8_0 * i + 16, _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q1))));
    }
}

// Writes res[w][lane] to out for the lanes of group g holding rows r0 .. r1-1.
void scatter_lanes(const float (*res)[kRowLanes], size_t nw, size_t g, size_t r0, size_t r1, float* out,
                   size_t ldo) {
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        if (r < r0) continue;
        if (r >= r1) break;
        for (size_t w = 0; w < nw; ++w) out[r * ldo + w] = res[w][lane];
    }
}

// W weight rows (wr[w] = bpr unpacked blocks) against one activation group:
// res[w][lane].
template <size_t W>
VEMRIX_ROW_LANE_TARGET void q4k_lanes(const RowLaneQ8K::Block* a, size_t bpr, const Q4KUnpacked* const* wr,
                                      float (*res)[kRowLanes]) {
    __m512 acc[W];
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) acc[w] = _mm512_setzero_ps();
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m512i s[W];
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) s[w] = _mm512_setzero_si512();
        for (size_t j = 0; j < 8; ++j) {
#pragma GCC unroll 2
            for (size_t h = 0; h < 2; ++h) {
                // Sixteen values: each lane's sum stays within 16 bits.
                __m512i p[W];
#pragma GCC unroll 8
                for (size_t w = 0; w < W; ++w) p[w] = _mm512_setzero_si512();
#pragma GCC unroll 4
                for (size_t tt = 0; tt < 4; ++tt) {
                    const size_t t = 8 * j + 4 * h + tt;
                    const __m512i yv = _mm512_load_si512(blk.q[t]);
#pragma GCC unroll 8
                    for (size_t w = 0; w < W; ++w) {
                        int32_t word;
                        std::memcpy(&word, wr[w][i].u + 4 * t, 4);
                        p[w] = _mm512_dpbusd_epi32(p[w], _mm512_set1_epi32(word), yv);
                    }
                }
                // The low 16 bits of each lane times the scale (the high bits
                // meet a zero).
#pragma GCC unroll 8
                for (size_t w = 0; w < W; ++w) s[w] = _mm512_dpwssd_epi32(s[w], p[w], _mm512_set1_epi32(wr[w][i].sc[j]));
            }
        }
        const __m512 yd = _mm512_load_ps(blk.d);
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            const Q4KUnpacked& x = wr[w][i];
            __m512i mins = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (size_t q = 0; q < 4; ++q)
                mins = _mm512_dpwssd_epi32(mins, _mm512_load_si512(blk.pairs[q]), _mm512_set1_epi32(x.mn[q]));
            const __m512 sumi = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(x.d), yd), _mm512_cvtepi32_ps(s[w]));
            const __m512 summ = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(x.dmin), yd), _mm512_cvtepi32_ps(mins));
            acc[w] = _mm512_add_ps(acc[w], _mm512_sub_ps(sumi, summ));
        }
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(res[w], acc[w]);
}

// W decoded Q8_0 weight rows (wd[w] = the chunk's values d * q) against one
// f32 activation group's chunk of `blocks` blocks (xt): the block sums join
// acc[w][lane] in block order.
template <size_t W>
VEMRIX_ROW_LANE_TARGET void q8_0_lanes(const float* xt, size_t blocks, const float* const* wd,
                                       float (*accp)[kRowLanes]) {
    __m512 acc[W];
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) acc[w] = _mm512_loadu_ps(accp[w]);
    for (size_t b = 0; b < blocks; ++b) {
        __m512 s[W];
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) s[w] = _mm512_setzero_ps();
        const float* xb = xt + QK8_0 * kRowLanes * b;
#pragma GCC unroll 4
        for (size_t j = 0; j < QK8_0; ++j) {
            const __m512 xv = _mm512_load_ps(xb + kRowLanes * j);
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w)
                s[w] = _mm512_add_ps(s[w], _mm512_mul_ps(xv, _mm512_set1_ps(wd[w][QK8_0 * b + j])));
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) acc[w] = _mm512_add_ps(acc[w], s[w]);
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(accp[w], acc[w]);
}

#endif

void require_available() {
    if (!cpu_has_row_lane_instructions()) invariant_stop("row-lane kernels used where they are not available");
}

}  // namespace

void q4_k_row_lane_product(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw, float* out,
                           size_t ldo) {
    require_available();
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
#if VEMRIX_ROW_LANE_X86
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes;
    const size_t bpr = act.blocks_per_row();
    // Every weight row is unpacked once; then a few activation groups at a
    // time (kept in cache) meet all of them.
    constexpr size_t kGroupsAtOnce = 4;
    thread_local std::vector<Q4KUnpacked> unpacked;
    if (unpacked.size() < nw * bpr) unpacked.resize(nw * bpr);
    for (size_t r = 0; r < nw; ++r) unpack_q4k_row(w + r * bpr, bpr, unpacked.data() + r * bpr);
    for (size_t gc = g0; gc < g1; gc += kGroupsAtOnce) {
        const size_t ge = std::min(g1, gc + kGroupsAtOnce);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const Q4KUnpacked* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) rows[r] = unpacked.data() + (j0 + r) * bpr;
            for (size_t g = gc; g < ge; ++g) {
                float res[kWeightRows][kRowLanes];
                if (cnt == kWeightRows) {
                    q4k_lanes<kWeightRows>(act.group(g), bpr, rows, res);
                } else {
                    for (size_t r = 0; r < cnt; ++r) q4k_lanes<1>(act.group(g), bpr, rows + r, res + r);
                }
                scatter_lanes(res, cnt, g, r0, r1, out + j0, ldo);
            }
        }
    }
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

void q8_0_row_lane_product(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw, float* out,
                           size_t ldo) {
    require_available();
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
#if VEMRIX_ROW_LANE_X86
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes, ng = g1 - g0;
    const size_t k = act.cols(), bpr = k / QK8_0;
    // The blocks are taken a chunk at a time so that the activation groups'
    // chunk stays in cache while every weight row passes; each output's block
    // sums still join its sum in block order (through acc).
    constexpr size_t kChunkBlocks = 16;
    thread_local std::vector<float> decoded, acc;
    if (decoded.size() < kWeightRows * kChunkBlocks * QK8_0) decoded.resize(kWeightRows * kChunkBlocks * QK8_0);
    if (acc.size() < ng * nw * kRowLanes) acc.resize(ng * nw * kRowLanes);
    std::fill(acc.begin(), acc.begin() + static_cast<ptrdiff_t>(ng * nw * kRowLanes), 0.0f);
    // acc of group g0 + gi, weight row j: acc[(gi * nw + j) * kRowLanes + lane].
    auto acc_of = [&](size_t gi, size_t j) {
        return reinterpret_cast<float (*)[kRowLanes]>(acc.data() + (gi * nw + j) * kRowLanes);
    };
    for (size_t b0 = 0; b0 < bpr; b0 += kChunkBlocks) {
        const size_t nb = std::min(kChunkBlocks, bpr - b0);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const float* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) {
                float* d = decoded.data() + r * kChunkBlocks * QK8_0;
                decode_q8_0_row(w + (j0 + r) * bpr + b0, nb, d);
                rows[r] = d;
            }
            for (size_t g = g0; g < g1; ++g) {
                const float* xt = act.group(g) + QK8_0 * kRowLanes * b0;
                if (cnt == kWeightRows) {
                    q8_0_lanes<kWeightRows>(xt, nb, rows, acc_of(g - g0, j0));
                } else {
                    for (size_t r = 0; r < cnt; ++r) q8_0_lanes<1>(xt, nb, rows + r, acc_of(g - g0, j0 + r));
                }
            }
        }
    }
    for (size_t g = g0; g < g1; ++g) scatter_lanes(acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

}  // namespace vemrix

#undef VEMRIX_ROW_LANE_TARGET
#undef VEMRIX_ROW_LANE_X86
