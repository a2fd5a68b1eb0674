// The Q6_K steps of the four-row decode body (kquant_rows_folded-inl.h, which
// comes first), at the width of the including namespace's traits KqV.
//
// No include guard: included once per width.

VEMRIX_KQF_TARGET inline KqfAct kqf_act_q6k(const BlockQ8_K& y) {
    KqfAct a;
    for (size_t p = 0; p < 2 * kKqfSteps; ++p) a.y6[p] = KqV::load(y.qs + 32 * KqV::kParts * p);
    a.bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.bsums));
    a.yd = _mm_set1_ps(y.d);
    return a;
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

struct KqfQ6K {
    using Block = BlockQ6_K;
    static VEMRIX_KQF_TARGET inline __m128 step(const BlockQ6_K* const* x, const BlockQ8_K& y,
                                                __m128 acc) {
        return kqf_q6k_block4(x, kqf_act_q6k(y), acc);
    }
};
