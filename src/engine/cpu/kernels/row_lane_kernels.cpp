#include "engine/cpu/kernels/row_lane_kernels.h"
#include "engine/base/cpu_features.h"

#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/base/error.h"
#include "engine/cpu/kernels/quant_simd.h"
#include "engine/cpu/kernels/row_lane_parts.h"
#include "engine/tensor/q8_0_row_groups.h"

#if VEMRIX_ROW_LANE_X86
#include <immintrin.h>
#define VEMRIX_ROW_LANE_TARGET \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#endif

namespace vemrix {

using row_lane::kWeightRows;
using row_lane::Q4KUnpacked;
using row_lane::Q6KUnpacked;

namespace {

std::atomic<bool> row_lane_allowed{true};

void row_lane_require(RowLaneForm form) {
    if (form == RowLaneForm::kNone || !row_lane_cpu_has(form))
        invariant_stop("row-lane kernels used where they are not available");
}

}  // namespace

bool row_lane_cpu_has(RowLaneForm form) {
#if VEMRIX_ROW_LANE_X86
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    if (form == RowLaneForm::kAvx512) return avx512;
    if (form == RowLaneForm::kAvx2) return avx2;
#else
    (void)form;
#endif
    return false;
}

void set_row_lane_kernels_allowed(bool allowed) { row_lane_allowed.store(allowed, std::memory_order_relaxed); }

RowLaneForm row_lane_form() {
    if (!row_lane_allowed.load(std::memory_order_relaxed)) return RowLaneForm::kNone;
#if VEMRIX_ROW_LANE_X86
    // The target the run-time dispatch has chosen (kept by Highway after the
    // first dispatch; asking the processor again on every call is slow in a
    // virtual machine). Better x86 targets have smaller values.
    const int64_t target = q8_0_dispatched_target();
    if (target <= HWY_AVX3 && row_lane_cpu_has(RowLaneForm::kAvx512)) return RowLaneForm::kAvx512;
    if (target <= HWY_AVX2 && row_lane_cpu_has(RowLaneForm::kAvx2)) return RowLaneForm::kAvx2;
#endif
    return RowLaneForm::kNone;
}

const char* row_lane_form_name(RowLaneForm form) {
    switch (form) {
        case RowLaneForm::kAvx512: return "AVX-512 VNNI";
        case RowLaneForm::kAvx2: return "AVX2";
        case RowLaneForm::kNone: break;
    }
    return "none";
}

bool row_lane_kernels_available() { return row_lane_form() != RowLaneForm::kNone; }

// ------------------------------------------------------------ activations

RowLaneQ8K::RowLaneQ8K(size_t m, size_t bpr, RowLaneForm form)
    : m_(m), bpr_(bpr), groups_((m + kRowLanes - 1) / kRowLanes), form_(form),
      data_(hwy::AllocateAligned<Block>(std::max<size_t>(1, groups_ * bpr))) {}

void RowLaneQ8K::build_group(size_t g, const BlockQ8_K* rows) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    Block* out = data_.get() + g * bpr_;
    auto pack16 = [](int s0, int s1) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s0)) |
                                    (static_cast<uint32_t>(static_cast<uint16_t>(s1)) << 16));
    };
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
            for (size_t p = 0; p < 4; ++p)
                b.pairs[p][lane] = pack16(src.bsums[4 * p] + src.bsums[4 * p + 1],
                                          src.bsums[4 * p + 2] + src.bsums[4 * p + 3]);
        }
    }
}

RowLaneF32::RowLaneF32(size_t m, size_t k, RowLaneForm form)
    : m_(m), k_(k), groups_((m + kRowLanes - 1) / kRowLanes), half_stride_(k * 8 + kSetShift),
      group_stride_(form == RowLaneForm::kAvx2 ? 2 * half_stride_ : k * kRowLanes + kSetShift), form_(form),
      data_(hwy::AllocateAligned<float>(std::max<size_t>(1, groups_ * group_stride_))) {}

void RowLaneF32::build_group(size_t g, const float* a, size_t lda) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    float* out = data_.get() + g * group_stride_;
    const bool halves_apart = form_ == RowLaneForm::kAvx2;
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        // Value j of this lane at o[j * stride].
        float* o = halves_apart ? out + (lane / 8) * half_stride_ + lane % 8 : out + lane;
        const size_t stride = halves_apart ? 8 : kRowLanes;
        if (r >= m_) {
            for (size_t j = 0; j < k_; ++j) o[j * stride] = 0.0f;
            continue;
        }
        const float* src = a + r * lda;
        for (size_t j = 0; j < k_; ++j) o[j * stride] = src[j];
    }
}

// ------------------------------------------------------- weight unpacking

namespace row_lane {

// The unpacking runs only where the row-lane kernels do (AVX2 at least), a
// weight row at a time as the rows stream in from memory.
#if VEMRIX_ROW_LANE_X86
#define VEMRIX_ROW_LANE_UNPACK_TARGET __attribute__((target("avx2")))
#else
#define VEMRIX_ROW_LANE_UNPACK_TARGET
#endif

// Blocks ahead of the one being unpacked that are fetched early.
constexpr size_t kUnpackPrefetchBlocks = 4;

VEMRIX_ROW_LANE_UNPACK_TARGET void unpack_q4k_row(const BlockQ4_K* row, size_t bpr, Q4KUnpacked* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const BlockQ4_K& b = row[i];
        Q4KUnpacked& o = out[i];
#if VEMRIX_ROW_LANE_X86
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks));
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 128);
        const __m256i low = _mm256_set1_epi8(0x0F);
        for (size_t c = 0; c < 4; ++c) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qs + 32 * c));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.u + 64 * c), _mm256_and_si256(q, low));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.u + 64 * c + 32),
                                _mm256_and_si256(_mm256_srli_epi16(q, 4), low));
        }
#else
        for (size_t c = 0; c < 4; ++c)
            for (size_t l = 0; l < 32; ++l) {
                o.u[64 * c + l] = b.qs[32 * c + l] & 0x0F;
                o.u[64 * c + 32 + l] = b.qs[32 * c + l] >> 4;
            }
#endif
        uint8_t sc[8], mn[8];
        for (size_t j = 0; j < 8; ++j) q4k_scale_min(b.scales, j, sc[j], mn[j]);
        for (size_t j = 0; j < 8; ++j) o.sc[j] = sc[j];
        for (size_t p = 0; p < 4; ++p) o.mn[p] = static_cast<int32_t>(mn[2 * p] | (uint32_t{mn[2 * p + 1]} << 16));
        o.d = to_f32(b.d);
        o.dmin = to_f32(b.dmin);
    }
}

VEMRIX_ROW_LANE_UNPACK_TARGET void unpack_q6k_row(const BlockQ6_K* row, size_t bpr, Q6KUnpacked* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const BlockQ6_K& b = row[i];
        Q6KUnpacked& o = out[i];
        // Sums of the quants q (0 .. 63) of each eight values.
        alignas(32) uint64_t sums8[QK_K / 8];
#if VEMRIX_ROW_LANE_X86
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks));
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 128);
        __builtin_prefetch(reinterpret_cast<const char*>(row + i + kUnpackPrefetchBlocks) + 192);
        const __m256i low = _mm256_set1_epi8(0x0F), two = _mm256_set1_epi8(0x30), offset = _mm256_set1_epi8(32);
        const __m256i zero = _mm256_setzero_si256();
        for (size_t h = 0; h < 2; ++h) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.ql + 64 * h + 32));
            const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.qh + 32 * h));
            // Bits 2t, 2t+1 of the high byte become bits 4, 5 of value group t.
            const __m256i q[4] = {
                _mm256_or_si256(_mm256_and_si256(a, low), _mm256_and_si256(_mm256_slli_epi16(hb, 4), two)),
                _mm256_or_si256(_mm256_and_si256(c, low), _mm256_and_si256(_mm256_slli_epi16(hb, 2), two)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a, 4), low), _mm256_and_si256(hb, two)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 4), low),
                                _mm256_and_si256(_mm256_srli_epi16(hb, 2), two))};
            for (size_t t = 0; t < 4; ++t) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.s + 128 * h + 32 * t), _mm256_sub_epi8(q[t], offset));
                _mm256_store_si256(reinterpret_cast<__m256i*>(sums8 + 16 * h + 4 * t), _mm256_sad_epu8(q[t], zero));
            }
        }
#else
        for (size_t h = 0; h < 2; ++h)
            for (size_t l = 0; l < 32; ++l) {
                const uint8_t a = b.ql[64 * h + l], c = b.ql[64 * h + 32 + l], hb = b.qh[32 * h + l];
                int8_t* s = o.s + 128 * h + l;
                s[0] = static_cast<int8_t>(((a & 0x0F) | ((hb & 3) << 4)) - 32);
                s[32] = static_cast<int8_t>(((c & 0x0F) | (((hb >> 2) & 3) << 4)) - 32);
                s[64] = static_cast<int8_t>(((a >> 4) | (((hb >> 4) & 3) << 4)) - 32);
                s[96] = static_cast<int8_t>(((c >> 4) | (((hb >> 6) & 3) << 4)) - 32);
            }
        for (size_t e = 0; e < QK_K / 8; ++e) {
            uint64_t sum = 0;
            for (size_t v = 8 * e; v < 8 * e + 8; ++v) sum += static_cast<uint64_t>(o.s[v] + 32);
            sums8[e] = sum;
        }
#endif
        int32_t corr = 0;
        for (size_t j = 0; j < 16; ++j) {
            o.sc[j] = b.scales[j];
            corr += b.scales[j] * (static_cast<int32_t>(sums8[2 * j] + sums8[2 * j + 1]) - 16 * 32);
        }
        o.corr = -128 * corr;
        o.d = to_f32(b.d);
    }
}

#undef VEMRIX_ROW_LANE_UNPACK_TARGET

}  // namespace row_lane

// ---------------------------------------------------------------- kernels

namespace {

#if VEMRIX_ROW_LANE_X86

// Writes res[w][lane] to out for the lanes of group g holding rows r0 .. r1-1.
void row_lane_scatter(const float (*res)[kRowLanes], size_t nw, size_t g, size_t r0, size_t r1, float* out,
                      size_t ldo) {
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        if (r < r0) continue;
        if (r >= r1) break;
        for (size_t w = 0; w < nw; ++w) out[r * ldo + w] = res[w][lane];
    }
}

// The zeroed block-sum accumulators of one Q8_0 row-lane product, held per
// thread: at(gi, j) is the sixteen lanes of activation group g0 + gi
// against weight row j of the nw.
class Q8RowLaneSums {
  public:
    Q8RowLaneSums(size_t ng, size_t nw) : nw_(nw) {
        thread_local std::vector<float> sums;
        const size_t n = ng * nw * kRowLanes;
        if (sums.size() < n) sums.resize(n);
        std::fill(sums.begin(), sums.begin() + static_cast<ptrdiff_t>(n), 0.0f);
        data_ = sums.data();
    }
    float (*at(size_t gi, size_t j) const)[kRowLanes] {
        return reinterpret_cast<float (*)[kRowLanes]>(data_ + (gi * nw_ + j) * kRowLanes);
    }

  private:
    float* data_ = nullptr;
    size_t nw_;
};

// W Q4_K weight rows (wr[w] = bpr unpacked blocks) against one activation
// group: res[w][lane].
template <size_t W>
VEMRIX_ROW_LANE_TARGET void q4k_lanes512(const RowLaneQ8K::Block* a, size_t bpr, const Q4KUnpacked* const* wr,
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

// W Q6_K weight rows against one activation group: res[w][lane].
template <size_t W>
VEMRIX_ROW_LANE_TARGET void q6k_lanes512(const RowLaneQ8K::Block* a, size_t bpr, const Q6KUnpacked* const* wr,
                                         float (*res)[kRowLanes]) {
    // y + 128 as an unsigned byte: y with its top bit flipped.
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512 acc[W];
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) acc[w] = _mm512_setzero_ps();
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m512i s[W];
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) s[w] = _mm512_set1_epi32(wr[w][i].corr);
        for (size_t j = 0; j < 16; ++j) {
            // Sixteen values (q - 32) * (y + 128): at most 16 * 32 * 255 in
            // magnitude.
            __m512i p[W];
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w) p[w] = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (size_t tt = 0; tt < 4; ++tt) {
                const size_t t = 4 * j + tt;
                const __m512i yv = _mm512_xor_si512(_mm512_load_si512(blk.q[t]), flip);
#pragma GCC unroll 8
                for (size_t w = 0; w < W; ++w) {
                    int32_t word;
                    std::memcpy(&word, wr[w][i].s + 4 * t, 4);
                    p[w] = _mm512_dpbusd_epi32(p[w], yv, _mm512_set1_epi32(word));
                }
            }
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w)
                s[w] = _mm512_add_epi32(s[w], _mm512_mullo_epi32(p[w], _mm512_set1_epi32(wr[w][i].sc[j])));
        }
        const __m512 yd = _mm512_load_ps(blk.d);
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w)
            acc[w] = _mm512_add_ps(
                acc[w], _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(wr[w][i].d), yd), _mm512_cvtepi32_ps(s[w])));
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(res[w], acc[w]);
}

// out[32 i + j] = d_i * q_ij (exact in f32) for the bpr blocks of row.
VEMRIX_ROW_LANE_TARGET void q8_0_decode512(const BlockQ8_0* row, size_t bpr, float* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const __m512 d = _mm512_set1_ps(_cvtsh_ss(row[i].d.bits));
#pragma GCC unroll 2
        for (size_t c = 0; c < QK8_0 / 16; ++c) {
            const __m128i q8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i].qs + 16 * c));
            _mm512_storeu_ps(out + QK8_0 * i + 16 * c, _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q8))));
        }
    }
}

// Blocks b0 .. b0+nb-1 of the sixteen rows of a row group decoded:
// dec[(32 (b - b0) + j) * 16 + i] = d * q of row i, value j (exact in f32).
VEMRIX_ROW_LANE_TARGET void q8_0_decode_group512(const uint8_t* grp, size_t bpr, size_t b0, size_t nb, float* dec) {
    const __m512 inv = _mm512_set1_ps(1.0f / 16777216.0f);
    const __m512i zero = _mm512_setzero_si512();
    for (size_t b = 0; b < nb; ++b) {
        const __m512 d = _mm512_mul_ps(
            _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp + 32 * (b0 + b)))), inv);
        const uint8_t* q = grp + 32 * bpr + 512 * (b0 + b);
        float* o = dec + 32 * 16 * b;
        for (size_t t = 0; t < 8; ++t) {
            const __m512i v = _mm512_loadu_si512(q + 64 * t);
            // Byte u of each 32-bit lane into the top byte: q * 2^24, exact
            // as f32; the scale carries 2^-24.
            const __m512i b3 = _mm512_mask_blend_epi8(0x7777777777777777ull, v, zero);
            const __m512i b2 = _mm512_mask_blend_epi8(0x7777777777777777ull, _mm512_slli_epi32(v, 8), zero);
            const __m512i b1 = _mm512_mask_blend_epi8(0x7777777777777777ull, _mm512_slli_epi32(v, 16), zero);
            const __m512i b0v = _mm512_slli_epi32(v, 24);
            _mm512_storeu_ps(o + 16 * (4 * t), _mm512_mul_ps(d, _mm512_cvtepi32_ps(b0v)));
            _mm512_storeu_ps(o + 16 * (4 * t + 1), _mm512_mul_ps(d, _mm512_cvtepi32_ps(b1)));
            _mm512_storeu_ps(o + 16 * (4 * t + 2), _mm512_mul_ps(d, _mm512_cvtepi32_ps(b2)));
            _mm512_storeu_ps(o + 16 * (4 * t + 3), _mm512_mul_ps(d, _mm512_cvtepi32_ps(b3)));
        }
    }
}

// W decoded Q8_0 weight rows (value j of row w at wd[w][j * ws]) against one
// f32 activation group's chunk of `blocks` blocks (xt): the block sums join
// acc[w][lane] in block order.
template <size_t W>
VEMRIX_ROW_LANE_TARGET void q8_0_lanes512(const float* xt, size_t blocks, const float* const* wd, size_t ws,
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
                s[w] = _mm512_add_ps(s[w], _mm512_mul_ps(xv, _mm512_set1_ps(wd[w][(QK8_0 * b + j) * ws])));
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) acc[w] = _mm512_add_ps(acc[w], s[w]);
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(accp[w], acc[w]);
}

void q4k_group512(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt,
                  float (*res)[kRowLanes]) {
    if (cnt == kWeightRows) {
        q4k_lanes512<kWeightRows>(act.group(g), act.blocks_per_row(), rows, res);
    } else {
        for (size_t r = 0; r < cnt; ++r) q4k_lanes512<1>(act.group(g), act.blocks_per_row(), rows + r, res + r);
    }
}

void q6k_group512(const RowLaneQ8K& act, size_t g, const Q6KUnpacked* const* rows, size_t cnt,
                  float (*res)[kRowLanes]) {
    if (cnt == kWeightRows) {
        q6k_lanes512<kWeightRows>(act.group(g), act.blocks_per_row(), rows, res);
    } else {
        for (size_t r = 0; r < cnt; ++r) q6k_lanes512<1>(act.group(g), act.blocks_per_row(), rows + r, res + r);
    }
}

// A whole group's results for eight weight rows, res[w][lane], stored as
// sixteen output rows of eight: out[lane * ldo + w]. The 8 x 16 block is
// transposed in registers by three rounds of two-source permutes (pairs of
// weight rows, then quads, then all eight, lane by lane).
VEMRIX_ROW_LANE_TARGET void kquant_store_rows512(const float (*res)[kRowLanes], float* out, size_t ldo) {
    static_assert(kWeightRows == 8 && kRowLanes == 16, "transpose of 8 x 16 results");
    __m512 r[8];
    for (size_t w = 0; w < 8; ++w) r[w] = _mm512_loadu_ps(res[w]);
    // Pairs: lanes 0-7 (lo) or 8-15 (hi) of rows w, w + 1 interleaved.
    const __m512i pair_lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pair_hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    __m512 p[8];  // p[2q + h]: rows 2q, 2q + 1, lane half h
    for (size_t q = 0; q < 4; ++q) {
        p[2 * q] = _mm512_permutex2var_ps(r[2 * q], pair_lo, r[2 * q + 1]);
        p[2 * q + 1] = _mm512_permutex2var_ps(r[2 * q], pair_hi, r[2 * q + 1]);
    }
    // Quads: four lanes of rows 4s .. 4s + 3 from two pair vectors.
    const __m512i quad_lo = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i quad_hi = _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    __m512 u[8];  // u[4s + c]: rows 4s .. 4s + 3 of lanes 4c .. 4c + 3
    for (size_t sft = 0; sft < 2; ++sft)
        for (size_t h = 0; h < 2; ++h) {
            const __m512 a = p[4 * sft + h], b = p[4 * sft + 2 + h];
            u[4 * sft + 2 * h] = _mm512_permutex2var_ps(a, quad_lo, b);
            u[4 * sft + 2 * h + 1] = _mm512_permutex2var_ps(a, quad_hi, b);
        }
    // Octets: two lanes' eight rows per vector, stored as two output rows.
    const __m512i oct_lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i oct_hi = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (size_t c = 0; c < 4; ++c) {
        const __m512 a = _mm512_permutex2var_ps(u[c], oct_lo, u[4 + c]);  // lanes 4c, 4c + 1
        const __m512 b = _mm512_permutex2var_ps(u[c], oct_hi, u[4 + c]);  // lanes 4c + 2, 4c + 3
        float* o = out + 4 * c * ldo;
        _mm512_mask_storeu_ps(o, 0x00FF, a);
        _mm512_mask_storeu_ps(o + ldo - 8, 0xFF00, a);
        _mm512_mask_storeu_ps(o + 2 * ldo, 0x00FF, b);
        _mm512_mask_storeu_ps(o + 3 * ldo - 8, 0xFF00, b);
    }
}

// Writes res[w][lane] (nw weight rows) to out for the lanes of group g
// holding rows r0 .. r1-1, eight weight rows at a time transposed in
// registers where the group is whole.
void row_lane_store(RowLaneForm form, const float (*res)[kRowLanes], size_t nw, size_t g, size_t r0, size_t r1,
                    float* out, size_t ldo) {
    size_t w = 0;
    if (g * kRowLanes >= r0 && (g + 1) * kRowLanes <= r1) {
        float* o = out + g * kRowLanes * ldo;
        for (; w + kWeightRows <= nw; w += kWeightRows) {
            if (form == RowLaneForm::kAvx512)
                kquant_store_rows512(res + w, o + w, ldo);
            else
                row_lane::store_rows_avx2(res + w, o + w, ldo);
        }
    }
    row_lane_scatter(res + w, nw - w, g, r0, r1, out + w, ldo);
}

// Q4_K and Q6_K: every weight row is unpacked once; then a few activation
// groups at a time (kept in cache) meet all of them.
template <typename Unpacked, typename Block, typename Unpack, typename Group512, typename Group2>
void kquant_row_lane_product(const RowLaneQ8K& act, size_t r0, size_t r1, const Block* w, size_t nw, float* out,
                             size_t ldo, Unpack unpack, Group512 group512, Group2 group2) {
    const RowLaneForm form = act.form();
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes;
    const size_t bpr = act.blocks_per_row();
    constexpr size_t kGroupsAtOnce = 4;
    thread_local std::vector<Unpacked> unpacked;
    if (unpacked.size() < nw * bpr) unpacked.resize(nw * bpr);
    for (size_t r = 0; r < nw; ++r) unpack(w + r * bpr, bpr, unpacked.data() + r * bpr);
    for (size_t gc = g0; gc < g1; gc += kGroupsAtOnce) {
        const size_t ge = std::min(g1, gc + kGroupsAtOnce);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const Unpacked* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) rows[r] = unpacked.data() + (j0 + r) * bpr;
            for (size_t g = gc; g < ge; ++g) {
                float res[kWeightRows][kRowLanes];
                if (form == RowLaneForm::kAvx512)
                    group512(act, g, rows, cnt, res);
                else
                    group2(act, g, rows, cnt, row_lane::group_halves(g, r0, r1), res);
                row_lane_store(form, res, cnt, g, r0, r1, out + j0, ldo);
            }
        }
    }
}

#endif

}  // namespace

void q4_k_row_lane_product(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw, float* out,
                           size_t ldo) {
    row_lane_require(act.form());
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
#if VEMRIX_ROW_LANE_X86
    kquant_row_lane_product<Q4KUnpacked>(act, r0, r1, w, nw, out, ldo, row_lane::unpack_q4k_row, q4k_group512,
                                         row_lane::q4k_group_avx2);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

void q6_k_row_lane_product(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ6_K* w, size_t nw, float* out,
                           size_t ldo) {
    row_lane_require(act.form());
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
#if VEMRIX_ROW_LANE_X86
    kquant_row_lane_product<Q6KUnpacked>(act, r0, r1, w, nw, out, ldo, row_lane::unpack_q6k_row, q6k_group512,
                                         row_lane::q6k_group_avx2);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

void q8_0_row_lane_product(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw, float* out,
                           size_t ldo) {
    row_lane_require(act.form());
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
#if VEMRIX_ROW_LANE_X86
    const RowLaneForm form = act.form();
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes, ng = g1 - g0;
    const size_t k = act.cols(), bpr = k / QK8_0;
    // The blocks are taken a chunk at a time so that the activation groups'
    // chunk stays in cache while every weight row passes; each output's block
    // sums still join its sum in block order (through acc).
    constexpr size_t kChunkBlocks = 16;
    thread_local std::vector<float> decoded;
    if (decoded.size() < kWeightRows * kChunkBlocks * QK8_0) decoded.resize(kWeightRows * kChunkBlocks * QK8_0);
    const Q8RowLaneSums sums(ng, nw);
    auto acc_of = [&](size_t gi, size_t j) { return sums.at(gi, j); };
    for (size_t b0 = 0; b0 < bpr; b0 += kChunkBlocks) {
        const size_t nb = std::min(kChunkBlocks, bpr - b0);
        for (size_t j0 = 0; j0 < nw; j0 += kWeightRows) {
            const size_t cnt = std::min(kWeightRows, nw - j0);
            const float* rows[kWeightRows];
            for (size_t r = 0; r < cnt; ++r) {
                float* d = decoded.data() + r * kChunkBlocks * QK8_0;
                if (form == RowLaneForm::kAvx512)
                    q8_0_decode512(w + (j0 + r) * bpr + b0, nb, d);
                else
                    row_lane::decode_q8_0_avx2(w + (j0 + r) * bpr + b0, nb, d);
                rows[r] = d;
            }
            // The weight blocks the next decoding reads (rows far apart, which
            // the hardware prefetchers do not follow) are fetched into L2 a
            // few rows per group, so that the requests never pile up.
            size_t nj0 = j0 + kWeightRows, nb0 = b0;
            if (nj0 >= nw) nj0 = 0, nb0 = b0 + kChunkBlocks;
            const size_t ncnt = nb0 < bpr ? std::min(kWeightRows, nw - nj0) : 0;
            const size_t nbytes = nb0 < bpr ? std::min(kChunkBlocks, bpr - nb0) * sizeof(BlockQ8_0) : 0;
            for (size_t g = g0; g < g1; ++g) {
                for (size_t r = (g - g0) * ncnt / ng; r < (g - g0 + 1) * ncnt / ng; ++r) {
                    const char* p = reinterpret_cast<const char*>(w + (nj0 + r) * bpr + nb0);
                    for (size_t off = 0; off < nbytes + 63; off += 64) __builtin_prefetch(p + off, 0, 2);
                }
                const float* xt = act.group(g) + QK8_0 * kRowLanes * b0;
                if (form != RowLaneForm::kAvx512) {
                    const float* xh[2] = {act.half(g, 0) + QK8_0 * 8 * b0, act.half(g, 1) + QK8_0 * 8 * b0};
                    row_lane::q8_0_group_avx2(xh, nb, rows, 1, cnt, row_lane::group_halves(g, r0, r1),
                                              acc_of(g - g0, j0));
                } else if (cnt == kWeightRows) {
                    q8_0_lanes512<kWeightRows>(xt, nb, rows, 1, acc_of(g - g0, j0));
                } else {
                    for (size_t r = 0; r < cnt; ++r) q8_0_lanes512<1>(xt, nb, rows + r, 1, acc_of(g - g0, j0 + r));
                }
            }
        }
    }
    for (size_t g = g0; g < g1; ++g) row_lane_store(form, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

void q8_0_row_lane_product(const RowLaneF32& act, size_t r0, size_t r1, const QuantizedMatrix<BlockQ8_0>& w,
                           size_t j0, size_t j1, float* out, size_t ldo) {
    row_lane_require(act.form());
    if (r0 > r1 || r1 > act.rows()) invariant_stop("index out of range: row-lane rows");
    const size_t bpr = w.blocks_per_row();
    if (w.cols != act.cols() || j0 > j1 || j1 > w.rows || w.blocks.size() < w.rows * bpr)
        invariant_stop("q8_0_row_lane_product: weights and activations do not fit");
    if (w.packed_rows == 0) {
        q8_0_row_lane_product(act, r0, r1, w.blocks.data() + j0 * bpr, j1 - j0, out, ldo);
        return;
    }
#if VEMRIX_ROW_LANE_X86
    const RowLaneForm form = act.form();
    const size_t g0 = r0 / kRowLanes, g1 = (r1 + kRowLanes - 1) / kRowLanes, ng = g1 - g0;
    const size_t nw = j1 - j0;
    // Sixteen weight rows (one row group) are decoded a chunk of blocks at a
    // time, value-major (row i of value j at dec[16 j + i]); the chunk of
    // every activation group then meets them, eight rows per kernel call.
    constexpr size_t kChunkBlocks = 8;
    constexpr size_t kDecRows = kQ8GroupRows;
    thread_local std::vector<float> dec;
    if (dec.size() < kDecRows * kChunkBlocks * QK8_0) dec.resize(kDecRows * kChunkBlocks * QK8_0);
    const Q8RowLaneSums sums(ng, nw);
    auto acc_of = [&](size_t gi, size_t j) { return sums.at(gi, j); };
    auto whole_group = [&](size_t j) { return j % kQ8GroupRows == 0 && j + kQ8GroupRows <= w.packed_rows; };
    for (size_t b0 = 0; b0 < bpr; b0 += kChunkBlocks) {
        const size_t nb = std::min(kChunkBlocks, bpr - b0);
        for (size_t js = j0; js < j1;) {
            // Rows js .. je-1: a whole row group, or the rows up to the next
            // group boundary (decoded block by block from either layout).
            const size_t je = std::min(j1, (js / kQ8GroupRows + 1) * kQ8GroupRows);
            const size_t cnt = je - js;
            float* d = dec.data();
            if (whole_group(js)) {
                const uint8_t* grp = q8_group_base(w, js / kQ8GroupRows);
                if (form == RowLaneForm::kAvx512)
                    q8_0_decode_group512(grp, bpr, b0, nb, d);
                else
                    row_lane::decode_q8_0_group_avx2(grp, bpr, b0, nb, d);
            } else {
                for (size_t i = 0; i < cnt; ++i)
                    for (size_t b = 0; b < nb; ++b) {
                        const BlockQ8_0 blk = q8_0_block_at(w, js + i, b0 + b);
                        const float dd = to_f32(blk.d);
                        for (size_t j = 0; j < QK8_0; ++j)
                            d[(QK8_0 * b + j) * kDecRows + i] = dd * static_cast<float>(blk.qs[j]);
                    }
            }
            // The bytes the next decoding reads, fetched into L2 a little per
            // activation group so that the requests never pile up.
            size_t njs = je, nb0 = b0;
            if (njs >= j1) njs = j0, nb0 = b0 + kChunkBlocks;
            const char* np = nullptr;
            size_t nbytes = 0;
            if (nb0 < bpr && whole_group(njs)) {
                np = reinterpret_cast<const char*>(q8_group_base(w, njs / kQ8GroupRows)) + 32 * bpr + 512 * nb0;
                nbytes = std::min(kChunkBlocks, bpr - nb0) * 512;
            }
            for (size_t g = g0; g < g1; ++g) {
                if (np) {
                    const size_t lo = (g - g0) * nbytes / ng / 64 * 64, hi = (g - g0 + 1) * nbytes / ng;
                    for (size_t off = lo; off < hi; off += 64) __builtin_prefetch(np + off, 0, 2);
                }
                for (size_t w0 = 0; w0 < cnt; w0 += kWeightRows) {
                    const size_t c = std::min(kWeightRows, cnt - w0);
                    const float* rows[kWeightRows];
                    for (size_t r = 0; r < c; ++r) rows[r] = d + w0 + r;
                    auto* a = acc_of(g - g0, js - j0 + w0);
                    if (form != RowLaneForm::kAvx512) {
                        const float* xh[2] = {act.half(g, 0) + QK8_0 * 8 * b0, act.half(g, 1) + QK8_0 * 8 * b0};
                        row_lane::q8_0_group_avx2(xh, nb, rows, kDecRows, c, row_lane::group_halves(g, r0, r1), a);
                    } else {
                        const float* xt = act.group(g) + QK8_0 * kRowLanes * b0;
                        if (c == kWeightRows)
                            q8_0_lanes512<kWeightRows>(xt, nb, rows, kDecRows, a);
                        else
                            for (size_t r = 0; r < c; ++r) q8_0_lanes512<1>(xt, nb, rows + r, kDecRows, a + r);
                    }
                }
            }
            js = je;
        }
    }
    for (size_t g = g0; g < g1; ++g) row_lane_store(form, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)j0, (void)j1, (void)out, (void)ldo;
#endif
}

}  // namespace vemrix

#undef VEMRIX_ROW_LANE_TARGET
#undef VEMRIX_ROW_LANE_X86
