// The 512-bit primitives (AVX-512 F and BW): the traits KqV of the four-row decode
// body (kquant_rows_folded-inl.h), for a file that includes it inside a
// namespace of its own with VEMRIX_KQF_TARGET defined as VEMRIX_KQ_ROWS_AVX512_TARGET.
//
// No include guard: included once per weight kind.

// Two 32-byte parts per vector, part i in bits 256i .. 256i+255.
struct KqV {
    static constexpr size_t kParts = 2;
    using I = __m512i;
    static VEMRIX_KQF_TARGET inline I load(const void* p) { return _mm512_loadu_si512(p); }
    static VEMRIX_KQF_TARGET inline I load_strided(const void* p, size_t stride) {
        const auto* b = static_cast<const char*>(p);
        return _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + stride)), 1);
    }
    static VEMRIX_KQF_TARGET inline I bcast256(const void* p) {
        return _mm512_broadcast_i64x4(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
    }
    static VEMRIX_KQF_TARGET inline I bcast128(__m128i u) { return _mm512_broadcast_i32x4(u); }
    static VEMRIX_KQF_TARGET inline I set8(int v) { return _mm512_set1_epi8(static_cast<char>(v)); }
    static VEMRIX_KQF_TARGET inline I zero() { return _mm512_setzero_si512(); }
    static VEMRIX_KQF_TARGET inline I and_(I a, I b) { return _mm512_and_si512(a, b); }
    static VEMRIX_KQF_TARGET inline I or_(I a, I b) { return _mm512_or_si512(a, b); }
    static VEMRIX_KQF_TARGET inline I srli16(I v, int s) {
        return _mm512_srli_epi16(v, static_cast<unsigned>(s));
    }
    static VEMRIX_KQF_TARGET inline I shuffle8(I a, I idx) { return _mm512_shuffle_epi8(a, idx); }
    static VEMRIX_KQF_TARGET inline I set16_parts(int a0, int a1) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(static_cast<short>(a0))),
                                  _mm256_set1_epi16(static_cast<short>(a1)), 1);
    }
    static VEMRIX_KQF_TARGET inline I maddubs(I a, I b) { return _mm512_maddubs_epi16(a, b); }
    static VEMRIX_KQF_TARGET inline I madd(I a, I b) { return _mm512_madd_epi16(a, b); }
    static VEMRIX_KQF_TARGET inline I add32(I a, I b) { return _mm512_add_epi32(a, b); }
    static VEMRIX_KQF_TARGET inline __m256i fold256(I v) {
        return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    }
    // Chunks k0 and k0 + 1 (k0 = 0 or 2): qh << 4 and << 2, or qh and >> 2,
    // one shift count per part.
    static VEMRIX_KQF_TARGET inline I q6k_high(I qh, int k0) {
        if (k0 == 0) return _mm512_sllv_epi16(qh, set16_parts(4, 2));
        return _mm512_srlv_epi16(qh, set16_parts(0, 2));
    }
    // 128-bit lane L (0 .. 3) takes sc16[2 t0 + L] in every 16-bit lane.
    static VEMRIX_KQF_TARGET inline I q6k_scales(__m256i sc16, int t0) {
        const __m512i lane =
            _mm512_set_epi64(0x0003000300030003, 0x0003000300030003, 0x0002000200020002,
                             0x0002000200020002, 0x0001000100010001, 0x0001000100010001, 0, 0);
        const __m512i idx = _mm512_add_epi16(_mm512_set1_epi16(static_cast<short>(2 * t0)), lane);
        return _mm512_permutexvar_epi16(idx, _mm512_zextsi256_si512(sc16));
    }
};
