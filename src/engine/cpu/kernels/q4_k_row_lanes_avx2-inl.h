// The Q4_K row-lane kernels of the AVX2 form (eight lanes per vector, two halves per group),
// included by row_lane_avx2.cpp inside its namespace, after the pieces the form's kernels share.
//
// No include guard: its includer places it inside its own namespace.

// W Q4_K weight rows against lanes 8 half .. 8 half + 7 of one group.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q4k_half(const RowLaneQ8K::Block* a, size_t bpr, size_t half,
                                               const Q4KUnpacked* const* wr,
                                               float (*res)[kRowLanes]) {
    const size_t o = 8 * half;
    // The running sums stay in res (sixteen vector registers hold the rest).
    for (size_t w = 0; w < W; ++w) _mm256_storeu_ps(res[w] + o, _mm256_setzero_ps());
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m256i s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_setzero_si256();
        for (size_t j = 0; j < 8; ++j) {
#pragma GCC unroll 2
            for (size_t qd = 0; qd < 2; ++qd) {
                // Four words: each 16-bit half of a lane sums eight products,
                // at most 8 * 15 * 128 = 15360 in magnitude.
                const size_t t0 = 8 * j + 4 * qd;
                const __m256i* yq = reinterpret_cast<const __m256i*>(blk.q[t0] + o);
                const __m256i y0 = _mm256_load_si256(yq), y1 = _mm256_load_si256(yq + 2);
                const __m256i y2 = _mm256_load_si256(yq + 4), y3 = _mm256_load_si256(yq + 6);
#pragma GCC unroll 4
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u = wr[w][i].u + 4 * t0;
                    const __m256i p01 =
                        _mm256_add_epi16(_mm256_maddubs_epi16(avx2_row_lane_word(u), y0),
                                         _mm256_maddubs_epi16(avx2_row_lane_word(u + 4), y1));
                    const __m256i p23 =
                        _mm256_add_epi16(_mm256_maddubs_epi16(avx2_row_lane_word(u + 8), y2),
                                         _mm256_maddubs_epi16(avx2_row_lane_word(u + 12), y3));
                    s[w] = _mm256_add_epi32(
                        s[w],
                        _mm256_madd_epi16(_mm256_add_epi16(p01, p23),
                                          _mm256_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
            }
        }
        const __m256 yd = _mm256_load_ps(blk.d + o);
#pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w) {
            const Q4KUnpacked& x = wr[w][i];
            __m256i mins = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (size_t q = 0; q < 4; ++q)
                mins = _mm256_add_epi32(
                    mins, _mm256_madd_epi16(
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.pairs[q] + o)),
                              _mm256_set1_epi32(x.mn[q])));
            const __m256 sumi =
                _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(x.d), yd), _mm256_cvtepi32_ps(s[w]));
            const __m256 summ =
                _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(x.dmin), yd), _mm256_cvtepi32_ps(mins));
            _mm256_storeu_ps(res[w] + o,
                             _mm256_add_ps(_mm256_loadu_ps(res[w] + o), _mm256_sub_ps(sumi, summ)));
        }
    }
}

void q4k_group_avx2(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt,
                    unsigned halves, float (*res)[kRowLanes]) {
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q4k_half<kAvx2RowLaneWeights>(act.group(g), act.blocks_per_row(), half, rows + w,
                                               res + w);
        for (; w < cnt; ++w)
            avx2_q4k_half<1>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
    }
}
