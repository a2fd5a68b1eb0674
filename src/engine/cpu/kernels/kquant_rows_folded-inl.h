// The four-row decode form of Q4_K and Q6_K (kquant_rows.h), one body
// over the vector width: the file that includes this defines
// VEMRIX_KQF_TARGET (the function attribute of its instruction set) and a
// traits struct KqV of 256-bit (AVX2, kquant_rows_avx2-inl.h) or 512-bit
// (AVX-512 F and BW, kquant_rows_avx512-inl.h) primitives, inside a
// namespace of its own. This part holds what both kinds share (the
// reductions, the activation block, the driver); the kind's steps follow in
// q4_k_rows_folded-inl.h or q6_k_rows_folded-inl.h.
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
// No include guard: included once per width and kind.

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

// ---------------------------------------------------------------- activation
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

VEMRIX_KQ_ROWS_DEFINE_DRIVER(kqf_run, VEMRIX_KQF_TARGET)
