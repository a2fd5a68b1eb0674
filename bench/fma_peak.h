// The f32 fused multiply-add peak of one thread: twelve independent chains
// of 8-lane (AVX2) or 16-lane (AVX-512) vectors, enough to cover the
// instruction's latency on two pipes.
#pragma once

#include <hwy/targets.h>
#include <immintrin.h>

#include <cstddef>

namespace vemrix_bench::fma_peak {

// Must be true for `lanes` before `run` is called with it, since the kernels are compiled for
// their instruction set whatever the machine and would hit an illegal instruction elsewhere.
// Widths other than 8 and 16 give false.
inline bool supported(size_t lanes) {
    const int64_t t = hwy::SupportedTargets();
    if (lanes == 8) return (t & HWY_AVX2) != 0;
    if (lanes == 16) return (t & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
    return false;
}

// Twelve chains, two operations per fused multiply-add: 192 for 8 lanes, 384 for 16. Multiply by
// `steps` and divide by the time to get the rate.
inline size_t flops_per_step(size_t lanes) { return 12 * 2 * lanes; }

// The start values 0 to 11 differ so that the chains cannot be merged into one.
__attribute__((target("avx2,fma"))) inline float run8(size_t steps) {
    __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(1.0f), a2 = _mm256_set1_ps(2.0f),
           a3 = _mm256_set1_ps(3.0f), a4 = _mm256_set1_ps(4.0f), a5 = _mm256_set1_ps(5.0f),
           a6 = _mm256_set1_ps(6.0f), a7 = _mm256_set1_ps(7.0f), a8 = _mm256_set1_ps(8.0f),
           a9 = _mm256_set1_ps(9.0f), a10 = _mm256_set1_ps(10.0f), a11 = _mm256_set1_ps(11.0f);
    // Each step pulls a value towards y / (1 - x), about 1, so the chains stay between 0 and 11
    // however many steps run, and never overflow or sink into slow denormals.
    const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-6f);
    // Each line depends only on its own previous result. With a latency of 4 cycles and two pipes,
    // 8 operations must be in flight, which twelve covers; with the two constants they still fit
    // the 16 vector registers.
    for (size_t i = 0; i < steps; ++i) {
        a0 = _mm256_fmadd_ps(a0, x, y);
        a1 = _mm256_fmadd_ps(a1, x, y);
        a2 = _mm256_fmadd_ps(a2, x, y);
        a3 = _mm256_fmadd_ps(a3, x, y);
        a4 = _mm256_fmadd_ps(a4, x, y);
        a5 = _mm256_fmadd_ps(a5, x, y);
        a6 = _mm256_fmadd_ps(a6, x, y);
        a7 = _mm256_fmadd_ps(a7, x, y);
        a8 = _mm256_fmadd_ps(a8, x, y);
        a9 = _mm256_fmadd_ps(a9, x, y);
        a10 = _mm256_fmadd_ps(a10, x, y);
        a11 = _mm256_fmadd_ps(a11, x, y);
    }
    // Summing all twelve keeps every chain live, so the compiler cannot drop any of them as long
    // as the caller uses the result.
    const __m256 s =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                    _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7))),
                      _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
    // All lanes hold the same value, so one is enough; zero steps would return 0 + 1 + ... + 11 =
    // 66.
    return _mm256_cvtss_f32(s);
}

__attribute__((target("avx512f"))) inline float run16(size_t steps) {
    __m512 a0 = _mm512_set1_ps(0.0f), a1 = _mm512_set1_ps(1.0f), a2 = _mm512_set1_ps(2.0f),
           a3 = _mm512_set1_ps(3.0f), a4 = _mm512_set1_ps(4.0f), a5 = _mm512_set1_ps(5.0f),
           a6 = _mm512_set1_ps(6.0f), a7 = _mm512_set1_ps(7.0f), a8 = _mm512_set1_ps(8.0f),
           a9 = _mm512_set1_ps(9.0f), a10 = _mm512_set1_ps(10.0f), a11 = _mm512_set1_ps(11.0f);
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-6f);
    for (size_t i = 0; i < steps; ++i) {
        a0 = _mm512_fmadd_ps(a0, x, y);
        a1 = _mm512_fmadd_ps(a1, x, y);
        a2 = _mm512_fmadd_ps(a2, x, y);
        a3 = _mm512_fmadd_ps(a3, x, y);
        a4 = _mm512_fmadd_ps(a4, x, y);
        a5 = _mm512_fmadd_ps(a5, x, y);
        a6 = _mm512_fmadd_ps(a6, x, y);
        a7 = _mm512_fmadd_ps(a7, x, y);
        a8 = _mm512_fmadd_ps(a8, x, y);
        a9 = _mm512_fmadd_ps(a9, x, y);
        a10 = _mm512_fmadd_ps(a10, x, y);
        a11 = _mm512_fmadd_ps(a11, x, y);
    }
    const __m512 s =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                    _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
                      _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
    // The aligned store needs a 64-byte boundary and may fault without it.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    // Two equal lanes are added, so zero steps would give 132 here; the value only carries the
    // dependency and is no measurement.
    return lanes[0] + lanes[15];
}

// Any width but 16 falls to the 8-lane kernel, so pass the same `lanes` that `supported` accepted
// and `flops_per_step` counts.
inline float run(size_t lanes, size_t steps) { return lanes == 16 ? run16(steps) : run8(steps); }

}  // namespace vemrix_bench::fma_peak
