// The Q6_K row-lane kernels of the AVX2 form (eight lanes per vector, two halves per group),
// included by row_lane_avx2.cpp inside its namespace, after the pieces the form's kernels share.
//
// No include guard: its includer places it inside its own namespace.

// W Q6_K weight rows against lanes 8 half .. 8 half + 7 of one group.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q6k_half(const RowLaneQ8K::Block* a, size_t bpr, size_t half,
                                               const Q6KUnpacked* const* wr,
                                               float (*res)[kRowLanes]) {
    const size_t o = 8 * half;
    // y + 128 as an unsigned byte: y with its top bit flipped.
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (size_t w = 0; w < W; ++w) _mm256_storeu_ps(res[w] + o, _mm256_setzero_ps());
    for (size_t i = 0; i < bpr; ++i) {
        const RowLaneQ8K::Block& blk = a[i];
        __m256i s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_set1_epi32(wr[w][i].corr);
        for (size_t j = 0; j < 16; ++j) {
            const size_t t0 = 4 * j;
#pragma GCC unroll 2
            for (size_t pr = 0; pr < 2; ++pr) {
                // Two words: each 16-bit half of a lane sums four products
                // (q - 32) * (y + 128), at most 4 * 32 * 255 = 32640 in magnitude.
                const __m256i y0 = _mm256_xor_si256(
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.q[t0 + 2 * pr] + o)),
                    flip);
                const __m256i y1 = _mm256_xor_si256(
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.q[t0 + 2 * pr + 1] + o)),
                    flip);
#pragma GCC unroll 4
                for (size_t w = 0; w < W; ++w) {
                    const uint8_t* u =
                        reinterpret_cast<const uint8_t*>(wr[w][i].s) + 4 * (t0 + 2 * pr);
                    const __m256i p =
                        _mm256_add_epi16(_mm256_maddubs_epi16(y0, avx2_row_lane_word(u)),
                                         _mm256_maddubs_epi16(y1, avx2_row_lane_word(u + 4)));
                    s[w] = _mm256_add_epi32(
                        s[w], _mm256_madd_epi16(
                                  p, _mm256_set1_epi16(static_cast<int16_t>(wr[w][i].sc[j]))));
                }
            }
        }
        const __m256 yd = _mm256_load_ps(blk.d + o);
#pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w)
            _mm256_storeu_ps(
                res[w] + o,
                _mm256_add_ps(_mm256_loadu_ps(res[w] + o),
                              _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(wr[w][i].d), yd),
                                            _mm256_cvtepi32_ps(s[w]))));
    }
}

void q6k_group_avx2(const RowLaneQ8K& act, size_t g, const Q6KUnpacked* const* rows, size_t cnt,
                    unsigned halves, float (*res)[kRowLanes]) {
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q6k_half<kAvx2RowLaneWeights>(act.group(g), act.blocks_per_row(), half, rows + w,
                                               res + w);
        for (; w < cnt; ++w)
            avx2_q6k_half<1>(act.group(g), act.blocks_per_row(), half, rows + w, res + w);
    }
}
