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
#endif

namespace vemrix {

using row_lane::kWeightRows;
using row_lane::Q4KUnpacked;
using row_lane::Q6KUnpacked;

bool row_lane_form_has_kernels(KernelForm form) {
#if VEMRIX_ROW_LANE_X86
    return form == KernelForm::kAvx2 || form == KernelForm::kAvx512 ||
           form == KernelForm::kAvx512Vnni;
#else
    (void)form;
    return false;
#endif
}

namespace {

KernelForm row_lane_checked_form(KernelForm form) {
    if (!row_lane_form_has_kernels(form))
        invariant_stopf("row-lane activations for the {} form, which has no row-lane kernels",
                        kernel_form_name(form));
    return form;
}

}  // namespace

// ------------------------------------------------------------ activations

RowLaneQ8K::RowLaneQ8K(size_t m, size_t bpr, KernelForm form)
    : m_(m),
      bpr_(bpr),
      groups_((m + kRowLanes - 1) / kRowLanes),
      form_(row_lane_checked_form(form)),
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

RowLaneF32::RowLaneF32(size_t m, size_t k, KernelForm form)
    : m_(m),
      k_(k),
      groups_((m + kRowLanes - 1) / kRowLanes),
      half_stride_(k * 8 + kSetShift),
      group_stride_(row_lane_checked_form(form) == KernelForm::kAvx2 ? 2 * half_stride_
                                                                     : k * kRowLanes + kSetShift),
      form_(form),
      data_(hwy::AllocateAligned<float>(std::max<size_t>(1, groups_ * group_stride_))) {}

void RowLaneF32::build_group(size_t g, const float* a, size_t lda) {
    if (g >= groups_) invariant_stop("index out of range: row-lane group");
    float* out = data_.get() + g * group_stride_;
    const bool halves_apart = form_ == KernelForm::kAvx2;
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

namespace row_lane {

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

}  // namespace row_lane

using row_lane::Q8RowLaneSums;

namespace {

#if VEMRIX_ROW_LANE_X86

// Writes res[w][lane] to out for the lanes of group g holding rows r0 .. r1-1.
void row_lane_scatter(const float (*res)[kRowLanes], size_t nw, size_t g, size_t r0, size_t r1,
                      float* out, size_t ldo) {
    for (size_t lane = 0; lane < kRowLanes; ++lane) {
        const size_t r = g * kRowLanes + lane;
        if (r < r0) continue;
        if (r >= r1) break;
        for (size_t w = 0; w < nw; ++w) out[r * ldo + w] = res[w][lane];
    }
}

// Writes res[w][lane] (nw weight rows) to out for the lanes of group g
// holding rows r0 .. r1-1, eight weight rows at a time transposed in
// registers where the group is whole.
void row_lane_store(const row_lane::RowLaneOps& ops, const float (*res)[kRowLanes], size_t nw,
                    size_t g, size_t r0, size_t r1, float* out, size_t ldo) {
    size_t w = 0;
    if (g * kRowLanes >= r0 && (g + 1) * kRowLanes <= r1) {
        float* o = out + g * kRowLanes * ldo;
        for (; w + kWeightRows <= nw; w += kWeightRows) ops.store_rows(res + w, o + w, ldo);
    }
    row_lane_scatter(res + w, nw - w, g, r0, r1, out + w, ldo);
}

// Q4_K and Q6_K: every weight row is unpacked once; then a few activation
// groups at a time (kept in cache) meet all of them.
template <typename Unpacked, typename Block, typename Unpack, typename Group>
void kquant_row_lane_product(const row_lane::RowLaneOps& ops, const RowLaneQ8K& act, size_t r0,
                             size_t r1, const Block* w, size_t nw, float* out, size_t ldo,
                             Unpack unpack, Group group) {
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
                group(act, g, rows, cnt, row_lane::group_halves(g, r0, r1), res);
                row_lane_store(ops, res, cnt, g, r0, r1, out + j0, ldo);
            }
        }
    }
}

#endif

}  // namespace

namespace {

#if VEMRIX_ROW_LANE_X86
template <KernelForm F>
const row_lane::RowLaneOps& row_lane_ops() {
    if constexpr (F == KernelForm::kAvx2) return row_lane::avx2_ops();
    if constexpr (F == KernelForm::kAvx512) return row_lane::avx512_ops();
    return row_lane::avx512_vnni_ops();
}
#endif

// Stops when the activations were laid out for another form or the rows
// fall outside them.
void row_lane_check(KernelForm want, KernelForm have, size_t r0, size_t r1, size_t rows) {
    if (want != have)
        invariant_stopf("row-lane activations laid out for the {} form used by the {} form",
                        kernel_form_name(have), kernel_form_name(want));
    if (r0 > r1 || r1 > rows) invariant_stop("index out of range: row-lane rows");
}

}  // namespace

template <KernelForm F>
void q4_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ4_K* w, size_t nw,
                    float* out, size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    kquant_row_lane_product<Q4KUnpacked>(ops, act, r0, r1, w, nw, out, ldo,
                                         row_lane::unpack_q4k_row, ops.q4k_group);
#else
    (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

template <KernelForm F>
void q6_k_row_lanes(const RowLaneQ8K& act, size_t r0, size_t r1, const BlockQ6_K* w, size_t nw,
                    float* out, size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
    kquant_row_lane_product<Q6KUnpacked>(ops, act, r0, r1, w, nw, out, ldo,
                                         row_lane::unpack_q6k_row, ops.q6k_group);
#else
    (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

template <KernelForm F>
void q8_0_row_lanes(const RowLaneF32& act, size_t r0, size_t r1, const BlockQ8_0* w, size_t nw,
                    float* out, size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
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
                ops.decode_q8_0(w + (j0 + r) * bpr + b0, nb, d);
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
                ops.q8_0_group(act, g, b0, nb, rows, 1, cnt, row_lane::group_halves(g, r0, r1),
                               acc_of(g - g0, j0));
            }
        }
    }
    for (size_t g = g0; g < g1; ++g)
        row_lane_store(ops, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)nw, (void)out, (void)ldo;
#endif
}

template <KernelForm F>
void q8_0_row_lanes_grouped(const RowLaneF32& act, size_t r0, size_t r1,
                            const QuantizedMatrix<BlockQ8_0>& w, size_t j0, size_t j1, float* out,
                            size_t ldo) {
    row_lane_check(F, act.form(), r0, r1, act.rows());
    const size_t bpr = w.blocks_per_row();
    if (w.cols != act.cols() || j0 > j1 || j1 > w.rows || w.blocks.size() < w.rows * bpr)
        invariant_stop("q8_0_row_lanes: weights and activations do not fit");
    if (w.packed_rows == 0) {
        q8_0_row_lanes<F>(act, r0, r1, w.blocks.data() + j0 * bpr, j1 - j0, out, ldo);
        return;
    }
#if VEMRIX_ROW_LANE_X86
    const row_lane::RowLaneOps& ops = row_lane_ops<F>();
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
                ops.decode_q8_0_group(grp, bpr, b0, nb, d);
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
                    ops.q8_0_group(act, g, b0, nb, rows, kDecRows, c,
                                   row_lane::group_halves(g, r0, r1), acc_of(g - g0, js - j0 + w0));
                }
            }
            js = je;
        }
    }
    for (size_t g = g0; g < g1; ++g)
        row_lane_store(ops, acc_of(g - g0, 0), nw, g, r0, r1, out, ldo);
#else
    (void)act, (void)r0, (void)r1, (void)w, (void)j0, (void)j1, (void)out, (void)ldo;
#endif
}

#define VEMRIX_ROW_LANE_FORM(F)                                                                  \
    template void q4_k_row_lanes<F>(const RowLaneQ8K&, size_t, size_t, const BlockQ4_K*, size_t, \
                                    float*, size_t);                                             \
    template void q6_k_row_lanes<F>(const RowLaneQ8K&, size_t, size_t, const BlockQ6_K*, size_t, \
                                    float*, size_t);                                             \
    template void q8_0_row_lanes<F>(const RowLaneF32&, size_t, size_t, const BlockQ8_0*, size_t, \
                                    float*, size_t);                                             \
    template void q8_0_row_lanes_grouped<F>(const RowLaneF32&, size_t, size_t,                   \
                                            const QuantizedMatrix<BlockQ8_0>&, size_t, size_t,   \
                                            float*, size_t);
VEMRIX_ROW_LANE_FORM(KernelForm::kAvx2)
VEMRIX_ROW_LANE_FORM(KernelForm::kAvx512)
VEMRIX_ROW_LANE_FORM(KernelForm::kAvx512Vnni)
#undef VEMRIX_ROW_LANE_FORM

}  // namespace vemrix
