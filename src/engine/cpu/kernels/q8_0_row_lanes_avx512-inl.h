// The Q8_0 row-lane kernels of the AVX-512 forms (sixteen lanes per vector;
// VEMRIX_RL512_VNNI picks the byte products), included by
// row_lane_avx512-inl.h inside its namespace, after the pieces the forms'
// kernels share.
//
// No include guard: included once per AVX-512 form.

// out[32 i + j] = d_i * q_ij (exact in f32) for the bpr blocks of row.
VEMRIX_RL512_TARGET void q8_0_decode512(const BlockQ8_0* row, size_t bpr, float* out) {
    for (size_t i = 0; i < bpr; ++i) {
        const __m512 d = _mm512_set1_ps(_cvtsh_ss(row[i].d.bits));
#pragma GCC unroll 2
        for (size_t c = 0; c < QK8_0 / 16; ++c) {
            const __m128i q8 =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[i].qs + 16 * c));
            _mm512_storeu_ps(out + QK8_0 * i + 16 * c,
                             _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q8))));
        }
    }
}

// Blocks b0 .. b0+nb-1 of the sixteen rows of a row group decoded:
// dec[(32 (b - b0) + j) * 16 + i] = d * q of row i, value j (exact in f32).
VEMRIX_RL512_TARGET void q8_0_decode_group512(const uint8_t* grp, size_t bpr, size_t b0, size_t nb,
                                              float* dec) {
    const __m512 inv = _mm512_set1_ps(1.0f / 16777216.0f);
    const __m512i zero = _mm512_setzero_si512();
    for (size_t b = 0; b < nb; ++b) {
        const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(_mm256_loadu_si256(
                                           reinterpret_cast<const __m256i*>(grp + 32 * (b0 + b)))),
                                       inv);
        const uint8_t* q = grp + 32 * bpr + 512 * (b0 + b);
        float* o = dec + 32 * 16 * b;
        for (size_t t = 0; t < 8; ++t) {
            const __m512i v = _mm512_loadu_si512(q + 64 * t);
            // Byte u of each 32-bit lane into the top byte: q * 2^24, exact
            // as f32; the scale carries 2^-24.
            const __m512i b3 = _mm512_mask_blend_epi8(0x7777777777777777ull, v, zero);
            const __m512i b2 =
                _mm512_mask_blend_epi8(0x7777777777777777ull, _mm512_slli_epi32(v, 8), zero);
            const __m512i b1 =
                _mm512_mask_blend_epi8(0x7777777777777777ull, _mm512_slli_epi32(v, 16), zero);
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
VEMRIX_RL512_TARGET void q8_0_lanes512(const float* xt, size_t blocks, const float* const* wd,
                                       size_t ws, float (*accp)[kRowLanes]) {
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
                s[w] = _mm512_add_ps(
                    s[w], _mm512_mul_ps(xv, _mm512_set1_ps(wd[w][(QK8_0 * b + j) * ws])));
        }
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) acc[w] = _mm512_add_ps(acc[w], s[w]);
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) _mm512_storeu_ps(accp[w], acc[w]);
}

void q8_0_group512(const RowLaneF32& act, size_t g, size_t b0, size_t blocks,
                   const float* const* wd, size_t ws, size_t cnt, unsigned,
                   float (*acc)[kRowLanes]) {
    const float* xt = act.group(g) + QK8_0 * kRowLanes * b0;
    if (cnt == kWeightRows) {
        q8_0_lanes512<kWeightRows>(xt, blocks, wd, ws, acc);
    } else {
        for (size_t r = 0; r < cnt; ++r) q8_0_lanes512<1>(xt, blocks, wd + r, ws, acc + r);
    }
}
