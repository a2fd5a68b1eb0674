// The AVX-512 row-lane kernels over one activation group, one body for the
// two AVX-512 forms: the file that includes this defines VEMRIX_RL512_TARGET
// (the function attribute of its instruction set) and VEMRIX_RL512_VNNI (1:
// byte products through `vpdpbusd` and `vpdpwssd`; 0: through `vpmaddubsw`
// and `vpmaddwd`, AVX-512 F and BW only), inside a namespace of its own.
// Both give the same exact integer sums, so the same values; the Q8_0
// kernels use no integer products and are the same in both.
//
// No include guard: included once per form.

// Four bytes as every 32-bit lane.
VEMRIX_RL512_TARGET inline __m512i rl512_word(const uint8_t* u) {
    int32_t word;
    std::memcpy(&word, u, 4);
    return _mm512_set1_epi32(word);
}

// acc + the pairwise 16-bit products of a and b summed into 32 bits.
VEMRIX_RL512_TARGET inline __m512i rl512_madd_acc(__m512i acc, __m512i a, __m512i b) {
#if VEMRIX_RL512_VNNI
    return _mm512_dpwssd_epi32(acc, a, b);
#else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
#endif
}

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

void q4k_group512(const RowLaneQ8K& act, size_t g, const Q4KUnpacked* const* rows, size_t cnt,
                  unsigned, float (*res)[kRowLanes]) {
    if (cnt == kWeightRows) {
        q4k_lanes512<kWeightRows>(act.group(g), act.blocks_per_row(), rows, res);
    } else {
        for (size_t r = 0; r < cnt; ++r)
            q4k_lanes512<1>(act.group(g), act.blocks_per_row(), rows + r, res + r);
    }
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

// A whole group's results for eight weight rows, res[w][lane], stored as
// sixteen output rows of eight: out[lane * ldo + w]. The 8 x 16 block is
// transposed in registers by three rounds of two-source permutes (pairs of
// weight rows, then quads, then all eight, lane by lane).
VEMRIX_RL512_TARGET void kquant_store_rows512(const float (*res)[kRowLanes], float* out,
                                              size_t ldo) {
    static_assert(kWeightRows == 8 && kRowLanes == 16, "transpose of 8 x 16 results");
    __m512 r[8];
    for (size_t w = 0; w < 8; ++w) r[w] = _mm512_loadu_ps(res[w]);
    // Pairs: lanes 0-7 (lo) or 8-15 (hi) of rows w, w + 1 interleaved.
    const __m512i pair_lo =
        _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pair_hi =
        _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    __m512 p[8];  // p[2q + h]: rows 2q, 2q + 1, lane half h
    for (size_t q = 0; q < 4; ++q) {
        p[2 * q] = _mm512_permutex2var_ps(r[2 * q], pair_lo, r[2 * q + 1]);
        p[2 * q + 1] = _mm512_permutex2var_ps(r[2 * q], pair_hi, r[2 * q + 1]);
    }
    // Quads: four lanes of rows 4s .. 4s + 3 from two pair vectors.
    const __m512i quad_lo =
        _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i quad_hi =
        _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    __m512 u[8];  // u[4s + c]: rows 4s .. 4s + 3 of lanes 4c .. 4c + 3
    for (size_t sft = 0; sft < 2; ++sft)
        for (size_t h = 0; h < 2; ++h) {
            const __m512 a = p[4 * sft + h], b = p[4 * sft + 2 + h];
            u[4 * sft + 2 * h] = _mm512_permutex2var_ps(a, quad_lo, b);
            u[4 * sft + 2 * h + 1] = _mm512_permutex2var_ps(a, quad_hi, b);
        }
    // Octets: two lanes' eight rows per vector, stored as two output rows.
    const __m512i oct_lo =
        _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i oct_hi =
        _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (size_t c = 0; c < 4; ++c) {
        const __m512 a = _mm512_permutex2var_ps(u[c], oct_lo, u[4 + c]);  // lanes 4c, 4c + 1
        const __m512 b = _mm512_permutex2var_ps(u[c], oct_hi, u[4 + c]);  // lanes 4c + 2, 4c + 3
        float* o = out + 4 * c * ldo;
        _mm512_mask_storeu_ps(o, 0x00FF, a);
        _mm512_mask_storeu_ps(o + ldo - 8, 0xFF00, a);
        _mm512_mask_storeu_ps(o + 2 * ldo, 0x00FF, b);
        _mm512_mask_storeu_ps(o + 3 * ldo - 8, 0xFF00, b);
    }
}

const RowLaneOps kRowLaneOps512 = {q4k_group512,         q6k_group512,  q8_0_decode512,
                                   q8_0_decode_group512, q8_0_group512, kquant_store_rows512};
