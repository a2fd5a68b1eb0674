// The four-row decode form of Q4_K and Q6_K (kquant_rows.h), one body
// over the vector width: the file that includes this defines
// VEMRIX_KQF_TARGET (the function attribute of its instruction set) and a
// traits struct KqV of 256-bit (AVX2) or 512-bit (AVX-512 F and BW)
// primitives, inside a namespace of its own.
//
// A vector holds KqV::kParts 32-byte parts. Per row and block, part i of a
// step takes the weight bytes of chunk pK + i and the activation bytes they
// meet; `vpmaddubsw` (unsigned quant x signed activation, pairs into 16 bits,
// at most 2 * 63 * 128 in magnitude, never saturating) and `vpmaddwd` with
// the sub-block scale give exact 32-bit lanes whose total is the block's
// integer sum. The parts are added into 256 bits, then all four rows' sums
// leave the registers in one transposed reduction and take the scalar form's
// f32 step, one row per lane: every output equals vec_dot_q4_k_q8_k
// (vec_dot_q6_k_q8_k) of its row bit for bit, at either width.
//
// No include guard: included once per width.

constexpr size_t kKqfRows = kquant_rows::kRows;
constexpr size_t kKqfSteps = 4 / KqV::kParts;  // steps over a block's four 32-byte chunk pairs

// Lane e of the result is the total of the eight lanes of v[e].
VEMRIX_KQF_TARGET inline __m256i kqf_reduce8(const __m256i* v) {
    const __m256i a01 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[0], v[1]), _mm256_unpackhi_epi32(v[0], v[1]));
    const __m256i a23 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[2], v[3]), _mm256_unpackhi_epi32(v[2], v[3]));
    const __m256i a45 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[4], v[5]), _mm256_unpackhi_epi32(v[4], v[5]));
    const __m256i a67 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[6], v[7]), _mm256_unpackhi_epi32(v[6], v[7]));
    // Per 128-bit half: partial totals of v0..v3 (b0) and v4..v7 (b1).
    const __m256i b0 =
        _mm256_add_epi32(_mm256_unpacklo_epi64(a01, a23), _mm256_unpackhi_epi64(a01, a23));
    const __m256i b1 =
        _mm256_add_epi32(_mm256_unpacklo_epi64(a45, a67), _mm256_unpackhi_epi64(a45, a67));
    return _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20),
                            _mm256_permute2x128_si256(b0, b1, 0x31));
}

// Lane e of the result is the total of the eight lanes of v[e], e < 4.
VEMRIX_KQF_TARGET inline __m128i kqf_reduce4(const __m256i* v) {
    const __m256i a01 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[0], v[1]), _mm256_unpackhi_epi32(v[0], v[1]));
    const __m256i a23 =
        _mm256_add_epi32(_mm256_unpacklo_epi32(v[2], v[3]), _mm256_unpackhi_epi32(v[2], v[3]));
    const __m256i b =
        _mm256_add_epi32(_mm256_unpacklo_epi64(a01, a23), _mm256_unpackhi_epi64(a01, a23));
    return _mm_add_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// ---------------------------------------------------------------- Q4_K
// Activation block, shared by the four rows. Q4_K chunk c (bytes 32c ..
// 32c+31 of qs) meets activation values 64c .. 64c+31 with its low nibbles
// (sub-block 2c) and 64c+32 .. 64c+63 with its high nibbles (sub-block
// 2c+1): lo[p] / hi[p] hold those of chunks pK .. pK+K-1, one per part.
// Q6_K takes the activation chunks in order: y6[p] holds values
// 32K p .. 32K (p+1) - 1.
struct KqfAct {
    typename KqV::I lo[kKqfSteps], hi[kKqfSteps];
    typename KqV::I y6[2 * kKqfSteps];
    __m256i bsums;
    __m128 yd;
};

VEMRIX_KQF_TARGET inline KqfAct kqf_act_q4k(const BlockQ8_K& y) {
    KqfAct a;
    for (size_t p = 0; p < kKqfSteps; ++p) {
        a.lo[p] = KqV::load_strided(y.qs + 64 * KqV::kParts * p, 64);
        a.hi[p] = KqV::load_strided(y.qs + 64 * KqV::kParts * p + 32, 64);
    }
    a.bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

VEMRIX_KQF_TARGET inline KqfAct kqf_act_q6k(const BlockQ8_K& y) {
    KqfAct a;
    for (size_t p = 0; p < 2 * kKqfSteps; ++p) a.y6[p] = KqV::load(y.qs + 32 * KqV::kParts * p);
    a.bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
    a.yd = _mm_set1_ps(y.d);
    return a;
}

// One row's block: returns eight lanes totalling sumi and sets *mins to eight
// lanes totalling summ = sum m_j * (bsums[2j] + bsums[2j+1]).
VEMRIX_KQF_TARGET inline __m256i kqf_q4k_sums(const BlockQ4_K& b, const KqfAct& a, __m256i* mins) {
    const __m128i u =
        kquant_rows::q4k_scales_mins(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b)));
    const __m256i uu = _mm256_broadcastsi128_si256(u);
    // Minimum j as both 16-bit halves of 32-bit lane j (bytes 8..15 of u).
    const __m256i mdup = _mm256_shuffle_epi8(
        uu, _mm256_setr_epi8(8, -1, 8, -1, 9, -1, 9, -1, 10, -1, 10, -1, 11, -1, 11, -1, 12, -1, 12,
                             -1, 13, -1, 13, -1, 14, -1, 14, -1, 15, -1, 15, -1));
    *mins = _mm256_madd_epi16(a.bsums, mdup);
    const typename KqV::I us = KqV::bcast128(u);
    const typename KqV::I nib = KqV::set8(0x0F);
    typename KqV::I acc0 = KqV::zero(), acc1 = KqV::zero();
    for (size_t p = 0; p < kKqfSteps; ++p) {
        const typename KqV::I q = KqV::load(b.qs + 32 * KqV::kParts * p);
        const typename KqV::I lo = KqV::and_(q, nib);
        const typename KqV::I hi = KqV::and_(KqV::srli16(q, 4), nib);
        // Part i: scale 2c (2c + 1) of its chunk c = pK + i as every 16-bit lane.
        const int c0 = static_cast<int>(KqV::kParts * p);
        const typename KqV::I s0 =
            KqV::shuffle8(us, KqV::set16_parts(0x8000 | (2 * c0), 0x8000 | (2 * c0 + 2)));
        const typename KqV::I s1 =
            KqV::shuffle8(us, KqV::set16_parts(0x8000 | (2 * c0 + 1), 0x8000 | (2 * c0 + 3)));
        acc0 = KqV::add32(acc0, KqV::madd(KqV::maddubs(lo, a.lo[p]), s0));
        acc1 = KqV::add32(acc1, KqV::madd(KqV::maddubs(hi, a.hi[p]), s1));
    }
    return KqV::fold256(KqV::add32(acc0, acc1));
}

VEMRIX_KQF_TARGET inline __m128 kqf_q4k_block4(const BlockQ4_K* const* x, const KqfAct& a,
                                               __m128 acc) {
    __m256i v[2 * kKqfRows];
    for (size_t r = 0; r < kKqfRows; ++r) v[r] = kqf_q4k_sums(*x[r], a, &v[kKqfRows + r]);
    const __m256i t = kqf_reduce8(v);  // lanes 0..3 sumi, 4..7 summ
    const __m256 df = kquant_rows::q4k_d_dmin(x);
    const __m128 d = _mm256_castps256_ps128(df), dmin = _mm256_extractf128_ps(df, 1);
    const __m128 t1 = _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(_mm256_castsi256_si128(t)));
    const __m128 t2 =
        _mm_mul_ps(_mm_mul_ps(dmin, a.yd), _mm_cvtepi32_ps(_mm256_extracti128_si256(t, 1)));
    return _mm_add_ps(acc, _mm_sub_ps(t1, t2));
}

// ---------------------------------------------------------------- Q6_K
// Value 128h + 32k + l takes the low (k < 2) or high (k >= 2) nibble of
// ql[64h + 32(k & 1) + l] and bits 2k..2k+1 of qh[32h + l]. Activation chunk
// t = 4h + k meets 16-value sub-blocks 2t (bytes 0..15) and 2t + 1 (bytes
// 16..31). A step takes chunks t0 .. t0 + K - 1 (K = 2: the pair k, k + 1,
// whose low bits are the 64 bytes ql[64h ..] and whose high bits need a
// shift per part).
VEMRIX_KQF_TARGET inline __m256i kqf_q6k_sums(const BlockQ6_K& b, const KqfAct& a) {
    const typename KqV::I nib = KqV::set8(0x0F), top = KqV::set8(0x30);
    const __m256i sc16 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.scales)));
    // sum sc * (q - 32) * y = sum sc * q * y - 32 * sum sc * bsum.
    const __m256i offset = _mm256_slli_epi32(_mm256_madd_epi16(sc16, a.bsums), 5);
    typename KqV::I acc = KqV::zero();
    for (size_t h = 0; h < 2; ++h) {
        const typename KqV::I qh = KqV::bcast256(b.qh + 32 * h);
        for (size_t k0 = 0; k0 < 4; k0 += KqV::kParts) {
            const typename KqV::I ql = KqV::load(b.ql + 64 * h + 32 * (k0 & 1));
            const typename KqV::I low =
                k0 < 2 ? KqV::and_(ql, nib) : KqV::and_(KqV::srli16(ql, 4), nib);
            const typename KqV::I q =
                KqV::or_(low, KqV::and_(KqV::q6k_high(qh, static_cast<int>(k0)), top));
            const size_t t0 = 4 * h + k0;
            acc = KqV::add32(acc, KqV::madd(KqV::maddubs(q, a.y6[t0 / KqV::kParts]),
                                            KqV::q6k_scales(sc16, static_cast<int>(t0))));
        }
    }
    return _mm256_sub_epi32(KqV::fold256(acc), offset);
}

VEMRIX_KQF_TARGET inline __m128 kqf_q6k_block4(const BlockQ6_K* const* x, const KqfAct& a,
                                               __m128 acc) {
    __m256i v[kKqfRows];
    for (size_t r = 0; r < kKqfRows; ++r) v[r] = kqf_q6k_sums(*x[r], a);
    const __m128i sumi = kqf_reduce4(v);
    const __m128 d = kquant_rows::q6k_d(x);
    return _mm_add_ps(acc, _mm_mul_ps(_mm_mul_ps(d, a.yd), _mm_cvtepi32_ps(sumi)));
}

struct KqfQ4K {
    using Block = BlockQ4_K;
    static VEMRIX_KQF_TARGET inline __m128 step(const BlockQ4_K* const* x, const BlockQ8_K& y,
                                                __m128 acc) {
        return kqf_q4k_block4(x, kqf_act_q4k(y), acc);
    }
};
struct KqfQ6K {
    using Block = BlockQ6_K;
    static VEMRIX_KQF_TARGET inline __m128 step(const BlockQ6_K* const* x, const BlockQ8_K& y,
                                                __m128 acc) {
        return kqf_q6k_block4(x, kqf_act_q6k(y), acc);
    }
};

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kqf_run, VEMRIX_KQF_TARGET)
