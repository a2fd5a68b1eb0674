// The Q6_K row-lane kernels of the AVX-512 forms (sixteen lanes per vector;
// VEMRIX_RL512_VNNI picks the byte products), included by
// row_lane_avx512-inl.h inside its namespace, after the pieces the forms'
// kernels share.
//
// No include guard: included once per AVX-512 form.

// W Q6_K weight rows against one activation group: res[w][lane].
template <size_t W>
VEMRIX_RL512_TARGET void q6k_lanes512(const RowLaneQ8K::Block* a, size_t bpr,
                                      const Q6KUnpacked* const* wr, float (*res)[kRowLanes]) {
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
#if VEMRIX_RL512_VNNI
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
                s[w] = _mm512_add_epi32(
                    s[w], _mm512_mullo_epi32(p[w], _mm512_set1_epi32(wr[w][i].sc[j])));
#else
            const size_t t0 = 4 * j;
#pragma GCC unroll 2
            for (size_t pr = 0; pr < 2; ++pr) {
                // Two words: each 16-bit half of a lane sums four products
                // (q - 32) * (y + 128) (pairs from `vpmaddubsw`), at most
                // 4 * 32 * 255 = 32640 in magnitude; `vpmaddwd` applies the
                // scale to both halves.
                const __m512i y0 = _mm512_xor_si512(_mm512_load_si512(blk.q[t0 + 2 * pr]), flip);
                const __m512i y1 =
                    _mm512_xor_si512(_mm512_load_si512(blk.q[t0 + 2 * pr + 1]), flip);
#pragma GCC unroll 8
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u =
                        reinterpret_cast<const uint8_t*>(wr[w][i].s) + 4 * (t0 + 2 * pr);
                    const __m512i p = _mm512_add_epi16(_mm512_maddubs_epi16(y0, rl512_word(u)),
                                                       _mm512_maddubs_epi16(y1, rl512_word(u + 4)));
                    s[w] = _mm512_add_epi32(
                        s[w], _mm512_madd_epi16(
                                  p, _mm512_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
            }
#endif
        }
        const __m512 yd = _mm512_load_ps(blk.d);
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w)
            acc[w] =
                _mm512_add_ps(acc[w], _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(wr[w][i].d), yd),
                                                    _mm512_cvtepi32_ps(s[w])));
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(res[w], acc[w]);
}

void q6k_group512(const RowLaneQ8K& act, size_t g, const Q6KUnpacked* const* rows, size_t cnt,
                  unsigned, float (*res)[kRowLanes]) {
    if (cnt == kWeightRows) {
        q6k_lanes512<kWeightRows>(act.group(g), act.blocks_per_row(), rows, res);
    } else {
        for (size_t r = 0; r < cnt; ++r)
            q6k_lanes512<1>(act.group(g), act.blocks_per_row(), rows + r, res + r);
    }
}
