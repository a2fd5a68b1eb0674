// The 256-bit primitives (AVX2 with FMA and F16C): the traits KqV of the four-row decode
// body (kquant_rows_folded-inl.h), for a file that includes it inside a
// namespace of its own with VEMRIX_KQF_TARGET defined as VEMRIX_KQ_ROWS_AVX2_TARGET.
//
// No include guard: included once per weight kind.

// One 32-byte part per vector.
struct KqV {
    static constexpr size_t kParts = 1;
    using I = __m256i;
    static VEMRIX_KQF_TARGET inline I load(const void* p) {
        return _mm256_loadu_si256(static_cast<const __m256i*>(p));
    }
    // Parts `stride` bytes apart (one part here).
    static VEMRIX_KQF_TARGET inline I load_strided(const void* p, size_t) { return load(p); }
    // 32 bytes in every part.
    static VEMRIX_KQF_TARGET inline I bcast256(const void* p) { return load(p); }
    static VEMRIX_KQF_TARGET inline I bcast128(__m128i u) { return _mm256_broadcastsi128_si256(u); }
    static VEMRIX_KQF_TARGET inline I set8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static VEMRIX_KQF_TARGET inline I zero() { return _mm256_setzero_si256(); }
    static VEMRIX_KQF_TARGET inline I and_(I a, I b) { return _mm256_and_si256(a, b); }
    static VEMRIX_KQF_TARGET inline I or_(I a, I b) { return _mm256_or_si256(a, b); }
    static VEMRIX_KQF_TARGET inline I srli16(I v, int s) { return _mm256_srli_epi16(v, s); }
    static VEMRIX_KQF_TARGET inline I shuffle8(I a, I idx) { return _mm256_shuffle_epi8(a, idx); }
    // Part i's 16-bit lanes all a_i.
    static VEMRIX_KQF_TARGET inline I set16_parts(int a0, int) {
        return _mm256_set1_epi16(static_cast<short>(a0));
    }
    static VEMRIX_KQF_TARGET inline I maddubs(I a, I b) { return _mm256_maddubs_epi16(a, b); }
    static VEMRIX_KQF_TARGET inline I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
    static VEMRIX_KQF_TARGET inline I add32(I a, I b) { return _mm256_add_epi32(a, b); }
    // The parts added (exact 32-bit lanes).
    static VEMRIX_KQF_TARGET inline __m256i fold256(I v) { return v; }
    // Q6_K high bits of chunk k0 (+ i in part i) at bits 4..5 of each byte
    // (before the mask): qh << 4, << 2, as is, >> 2 for k = 0 .. 3.
    static VEMRIX_KQF_TARGET inline I q6k_high(I qh, int k0) {
        switch (k0) {
            case 0:
                return _mm256_slli_epi16(qh, 4);
            case 1:
                return _mm256_slli_epi16(qh, 2);
            case 2:
                return qh;
            default:
                return _mm256_srli_epi16(qh, 2);
        }
    }
    // The 16-bit scales of activation chunk t0 (+ i): 128-bit lane L of the
    // vector takes sc16[2 t0 + L].
    static VEMRIX_KQF_TARGET inline I q6k_scales(__m256i sc16, int t0) {
        // This half's eight scales as 16-bit lanes in both 128-bit halves;
        // one byte shuffle picks scale 2k (low lane) and 2k + 1 (high lane).
        const __m256i sh =
            t0 < 4 ? _mm256_permute4x64_epi64(sc16, 0x44) : _mm256_permute4x64_epi64(sc16, 0xEE);
        const int k = t0 % 4;
        const __m128i lo = _mm_set1_epi16(static_cast<short>((4 * k) | ((4 * k + 1) << 8)));
        const __m128i hi = _mm_set1_epi16(static_cast<short>((4 * k + 2) | ((4 * k + 3) << 8)));
        return _mm256_shuffle_epi8(sh, _mm256_set_m128i(hi, lo));
    }
};
