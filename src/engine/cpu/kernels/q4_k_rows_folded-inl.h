// The Q4_K steps of the four-row decode body (kquant_rows_folded-inl.h, which
// comes first), at the width of the including namespace's traits KqV.
//
// No include guard: included once per width.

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

struct KqfQ4K {
    using Block = BlockQ4_K;
    static VEMRIX_KQF_TARGET inline __m128 step(const BlockQ4_K* const* x, const BlockQ8_K& y,
                                                __m128 acc) {
        return kqf_q4k_block4(x, kqf_act_q4k(y), acc);
    }
};
