// The Q8_0 row-lane kernels of the AVX2 form (eight lanes per vector, two halves per group),
// included by row_lane_avx2.cpp inside its namespace, after the pieces the form's kernels share.
//
// No include guard: its includer places it inside its own namespace.

// out[32 i + j] = d_i * q_ij (exact in f32) for the bpr blocks of row.
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_decode_q8_0(const BlockQ8_0* row, size_t bpr, float* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const __m256 d = _mm256_set1_ps(_cvtsh_ss(row[i].d.bits));
#pragma GCC unroll 4
        for (size_t c = 0; c < QK8_0 / 8; ++c) {
            const __m128i q8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[i].qs + 8 * c));
            _mm256_storeu_ps(out + QK8_0 * i + 8 * c,
                             _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q8))));
        }
    }
}

// W decoded Q8_0 weight rows (value j of row w at wd[w][j * ws]) against one
// half (xh: its eight lanes per value) of an f32 group's chunk; acc + o holds
// the half's running sums.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q8_0_half(const float* xh, size_t blocks, size_t o,
                                                const float* const* wd, size_t ws,
                                                float (*accp)[kRowLanes]) {
    for (size_t b = 0; b < blocks; ++b) {
        __m256 s[W];
        for (size_t w = 0; w < W; ++w) s[w] = _mm256_setzero_ps();
        const float* xb = xh + QK8_0 * 8 * b;
#pragma GCC unroll 4
        for (size_t j = 0; j < QK8_0; ++j) {
            const __m256 xv = _mm256_load_ps(xb + 8 * j);
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w)
                s[w] = _mm256_add_ps(
                    s[w], _mm256_mul_ps(xv, _mm256_broadcast_ss(wd[w] + (QK8_0 * b + j) * ws)));
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w)
            _mm256_storeu_ps(accp[w] + o, _mm256_add_ps(_mm256_loadu_ps(accp[w] + o), s[w]));
    }
}

// W decoded Q8_0 weight rows against both halves of an f32 group's chunk:
// each weight value is broadcast once for sixteen lanes, so a value step
// takes W + 2 loads for 4 W floating-point operations where one half at a
// time takes W + 1 for 2 W (about 7% less time on a Zen 5 core, whose
// arithmetic pipes otherwise wait on the loads). Every sum is the one the
// one-half kernel forms.
template <size_t W>
VEMRIX_ROW_LANE_AVX2_TARGET void avx2_q8_0_both(const float* const* xh, size_t blocks,
                                                const float* const* wd, size_t ws,
                                                float (*accp)[kRowLanes]) {
    for (size_t b = 0; b < blocks; ++b) {
        __m256 s0[W], s1[W];
        for (size_t w = 0; w < W; ++w) s0[w] = s1[w] = _mm256_setzero_ps();
        const float* x0 = xh[0] + QK8_0 * 8 * b;
        const float* x1 = xh[1] + QK8_0 * 8 * b;
#pragma GCC unroll 4
        for (size_t j = 0; j < QK8_0; ++j) {
            const __m256 v0 = _mm256_load_ps(x0 + 8 * j), v1 = _mm256_load_ps(x1 + 8 * j);
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w) {
                const __m256 c = _mm256_broadcast_ss(wd[w] + (QK8_0 * b + j) * ws);
                s0[w] = _mm256_add_ps(s0[w], _mm256_mul_ps(v0, c));
                s1[w] = _mm256_add_ps(s1[w], _mm256_mul_ps(v1, c));
            }
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            _mm256_storeu_ps(accp[w], _mm256_add_ps(_mm256_loadu_ps(accp[w]), s0[w]));
            _mm256_storeu_ps(accp[w] + 8, _mm256_add_ps(_mm256_loadu_ps(accp[w] + 8), s1[w]));
        }
    }
}

VEMRIX_ROW_LANE_AVX2_TARGET void decode_q8_0_group_avx2(const uint8_t* grp, size_t bpr, size_t b0,
                                                        size_t nb, float* dec) {
    const __m256 inv = _mm256_set1_ps(1.0f / 16777216.0f);
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (size_t b = 0; b < nb; ++b) {
        const uint8_t* q = grp + 32 * bpr + 512 * (b0 + b);
        float* o = dec + 32 * 16 * b;
        for (size_t h = 0; h < 2; ++h) {
            const __m256 d =
                _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128(
                                  reinterpret_cast<const __m128i*>(grp + 32 * (b0 + b) + 16 * h))),
                              inv);
            for (size_t t = 0; t < 8; ++t) {
                const __m256i v =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64 * t + 32 * h));
                // Byte u of each 32-bit lane in the top byte: q * 2^24, exact
                // as f32; the scale carries 2^-24.
                const __m256i u0 = _mm256_slli_epi32(v, 24);
                const __m256i u1 = _mm256_and_si256(_mm256_slli_epi32(v, 16), top);
                const __m256i u2 = _mm256_and_si256(_mm256_slli_epi32(v, 8), top);
                const __m256i u3 = _mm256_and_si256(v, top);
                _mm256_storeu_ps(o + 16 * (4 * t) + 8 * h,
                                 _mm256_mul_ps(d, _mm256_cvtepi32_ps(u0)));
                _mm256_storeu_ps(o + 16 * (4 * t + 1) + 8 * h,
                                 _mm256_mul_ps(d, _mm256_cvtepi32_ps(u1)));
                _mm256_storeu_ps(o + 16 * (4 * t + 2) + 8 * h,
                                 _mm256_mul_ps(d, _mm256_cvtepi32_ps(u2)));
                _mm256_storeu_ps(o + 16 * (4 * t + 3) + 8 * h,
                                 _mm256_mul_ps(d, _mm256_cvtepi32_ps(u3)));
            }
        }
    }
}

void q8_0_group_avx2(const RowLaneF32& act, size_t g, size_t b0, size_t blocks,
                     const float* const* wd, size_t ws, size_t cnt, unsigned halves,
                     float (*acc)[kRowLanes]) {
    const float* xh[2] = {act.half(g, 0) + QK8_0 * 8 * b0, act.half(g, 1) + QK8_0 * 8 * b0};
    if (halves == 3u) {
        size_t w = 0;
        for (; w + kAvx2RowLaneWeights <= cnt; w += kAvx2RowLaneWeights)
            avx2_q8_0_both<kAvx2RowLaneWeights>(xh, blocks, wd + w, ws, acc + w);
        for (; w < cnt; ++w) avx2_q8_0_both<1>(xh, blocks, wd + w, ws, acc + w);
        return;
    }
    for (size_t half = 0; half < 2; ++half) {
        if (!(halves >> half & 1u)) continue;
        if (cnt == kWeightRows) {
            avx2_q8_0_half<kWeightRows>(xh[half], blocks, 8 * half, wd, ws, acc);
        } else {
            for (size_t w = 0; w < cnt; ++w)
                avx2_q8_0_half<1>(xh[half], blocks, 8 * half, wd + w, ws, acc + w);
        }
    }
}
