// The Q4_K row-lane kernels of the AVX-512 forms (sixteen lanes per vector;
// VEMRIX_RL512_VNNI picks the byte products), included by
// row_lane_avx512-inl.h inside its namespace, after the pieces the forms'
// kernels share.
//
// No include guard: included once per AVX-512 form.

// W Q4_K weight rows (wr[w] = bpr unpacked blocks) against one activation
// group: res[w][lane].
template <size_t W>
VEMRIX_RL512_TARGET void q4k_lanes512(const RowLaneQ8K::Block* a, size_t bpr,
                                      const Q4KUnpacked* const* wr, float (*res)[kRowLanes]) {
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
#if VEMRIX_RL512_VNNI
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
                for (size_t w = 0; w < W; ++w)
                    s[w] = _mm512_dpwssd_epi32(s[w], p[w], _mm512_set1_epi32(wr[w][i].sc[j]));
#else
                // Four words: each 16-bit half of a lane sums eight products
                // (pairs from `vpmaddubsw`), at most 8 * 15 * 128 = 15360 in
                // magnitude; `vpmaddwd` applies the scale to both halves.
                const size_t t0 = 8 * j + 4 * h;
                const __m512i y0 = _mm512_load_si512(blk.q[t0]),
                              y1 = _mm512_load_si512(blk.q[t0 + 1]);
                const __m512i y2 = _mm512_load_si512(blk.q[t0 + 2]),
                              y3 = _mm512_load_si512(blk.q[t0 + 3]);
#pragma GCC unroll 8
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u = wr[w][i].u + 4 * t0;
                    const __m512i p01 =
                        _mm512_add_epi16(_mm512_maddubs_epi16(rl512_word(u), y0),
                                         _mm512_maddubs_epi16(rl512_word(u + 4), y1));
                    const __m512i p23 =
                        _mm512_add_epi16(_mm512_maddubs_epi16(rl512_word(u + 8), y2),
                                         _mm512_maddubs_epi16(rl512_word(u + 12), y3));
                    s[w] = _mm512_add_epi32(
                        s[w],
                        _mm512_madd_epi16(_mm512_add_epi16(p01, p23),
                                          _mm512_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
#endif
            }
        }
        const __m512 yd = _mm512_load_ps(blk.d);
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            const Q4KUnpacked& x = wr[w][i];
            __m512i mins = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (size_t q = 0; q < 4; ++q)
                mins = rl512_madd_acc(mins, _mm512_load_si512(blk.pairs[q]),
                                      _mm512_set1_epi32(x.mn[q]));
            const __m512 sumi =
                _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(x.d), yd), _mm512_cvtepi32_ps(s[w]));
            const __m512 summ =
                _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(x.dmin), yd), _mm512_cvtepi32_ps(mins));
            acc[w] = _mm512_add_ps(acc[w], _mm512_sub_ps(sumi, summ));
        }
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(res[w], acc[w]);
}

void q4k_group512(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt,
                  unsigned, float (*res)[kRowLanes]) {
    if (cnt == kWeightRows) {
        q4k_lanes512<kWeightRows>(act.group(g), act.blocks_per_row(), rows, res);
    } else {
        for (size_t r = 0; r < cnt; ++r)
            q4k_lanes512<1>(act.group(g), act.blocks_per_row(), rows + r, res + r);
    }
}
