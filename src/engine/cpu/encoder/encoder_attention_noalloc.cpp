// The allocation-free encoder self-attention: projections, head splits,
// scores, softmax and context all live in the caller's EncoderBuffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/gemm.h"
#include "engine/base/pool.h"
#include "engine/cpu/encoder/encoder_attention.h"
#include "engine/cpu/encoder/encoder_linear.h"
#include "engine/cpu/kernels/activations.h"

namespace vemrix {

namespace {

constexpr float kAttentionNegInf = -std::numeric_limits<float>::infinity();

// The result is a view: what is written through it lands in the buffer itself, which is how the
// projections fill buffers.q, k and v. Rows past n keep whatever an earlier, larger call left
// there. The name in what serves only the message.
ArrayF32 leading_rows(const ArrayF32& a, size_t n, const char* what) {
    if (a.ndim() != 2 || a.dim(0) < n)
        invariant_stopf("{} buffer holds too few rows for {} tokens", what, n);
    return a.slice_axis(0, 0, n);
}

// One score row: scale, optional bias, mask (exactly 0.0 → -inf), then the
// softmax; a row without a finite maximum becomes zeros. With a bias the
// exponentials are divided by their sum, otherwise multiplied by 1/sum.
void softmax_score_row(float* row, size_t s, const float* mask_row, ptrdiff_t mask_stride,
                       float scale, const float* bias_row) {
    // Starting at -inf lets a fully masked row be recognised afterwards, since no masked score can
    // raise it.
    float max = kAttentionNegInf;
    for (size_t j = 0; j < s; ++j) {
        float v = row[j] * scale;
        if (bias_row != nullptr) v = v + bias_row[j];
        if (mask_row[static_cast<ptrdiff_t>(j) * mask_stride] == 0.0f) v = kAttentionNegInf;
        row[j] = v;
        max = std::max(max, v);
    }
    // Subtracting an infinite maximum would turn the row into NaN. Zero weights give a zero
    // context row instead.
    if (!std::isfinite(max)) {
        std::fill_n(row, s, 0.0f);
        return;
    }
    // With the maximum moved to 0 the largest exponential is 1, so the sum cannot overflow or
    // vanish. Scaled scores 2, 1 and a masked key become 0, -1 and -inf, then about 1, 0.368 and
    // 0, and after normalising 0.731, 0.269 and 0.
    for (size_t j = 0; j < s; ++j) row[j] = row[j] - max;
    detail::exp_inplace(std::span<float>(row, s));
    float sum = 0.0f;
    for (size_t j = 0; j < s; ++j) sum += row[j];
    if (bias_row != nullptr) {
        for (size_t j = 0; j < s; ++j) row[j] = row[j] / sum;
    } else {
        const float inv = 1.0f / sum;
        for (size_t j = 0; j < s; ++j) row[j] *= inv;
    }
}

// Both strides count floats, not bytes; rs leads from one row to the next.
MatRef mat(const float* p, size_t rows, size_t cols, ptrdiff_t rs, ptrdiff_t cs = 1) {
    return MatRef{p, rows, cols, rs, cs};
}

// Work (floats copied or multiply-adds) below which handing a piece to another
// thread costs more than doing it: a short text's head splits, scores and
// merges run on the calling thread instead of a fork and join each.
constexpr size_t kEncoderAttentionTaskWork = 32768;

// f(i) for i in [0, n), in pieces of at least enough units to make
// kEncoderAttentionTaskWork; each unit is independent of the others, so the
// pieces change no value.
template <typename F>
void encoder_attention_units(size_t n, size_t work_per_unit, F&& f) {
    // The inner max avoids a division by zero and the outer one keeps the grain at 1 or more. A
    // unit of 1536 floats gives pieces of 21 units; one above 32768 gives a grain of 1.
    const size_t grain = std::max<size_t>(
        1, kEncoderAttentionTaskWork / std::max<size_t>(1, work_per_unit));
    pool::parallel_ranges(0, n, grain, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) f(i);
    });
}

}  // namespace

// Both branches leave the same layout in q, k and v, so attention need not know which one ran. The
// fused branch takes a detour through qkv_scratch and splits its rows; the separate branch writes
// straight into the three buffers.
void QkvProjection::forward_noalloc(const ArrayF32& x, EncoderBuffers& buffers,
                                    const EncoderPackedWeights* packed) const {
    const size_t n = x.dim(0);
    if (const auto* f = fused()) {
        if (!buffers.qkv_scratch)
            invariant_stop("qkv_scratch not allocated - buffers created with use_fused_qkv=false");
        const size_t w = f->width;
        const ArrayF32 scratch = leading_rows(*buffers.qkv_scratch, n, "qkv_scratch");
        encoder_linear_into(f->qkv, x, scratch, packed ? &packed->qkv : nullptr);
        const ArrayF32 q = leading_rows(buffers.q, n, "q"), k = leading_rows(buffers.k, n, "k"),
                       v = leading_rows(buffers.v, n, "v");
        // The copies below compute row starts as r · w and r · 3 · w, which holds only for rows
        // without gaps and of exactly these widths.
        if (!scratch.is_standard_layout() || !q.is_standard_layout() || scratch.dim(1) != 3 * w ||
            q.dim(1) != w || k.dim(1) != w || v.dim(1) != w)
            invariant_stop("fused projection buffers must be row-major and sized 3·W and W");
        const float* src = scratch.data();
        // Disjoint rows: spread over the pool for large batches.
        pool::parallel_ranges(0, n, 64, [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r) {
                // With w = 4, row 2 starts at float 24 of the scratch: queries at 24, keys at 28,
                // values at 32, each copied to float 8 of its own buffer.
                std::memcpy(q.data() + r * w, src + r * 3 * w, w * sizeof(float));
                std::memcpy(k.data() + r * w, src + r * 3 * w + w, w * sizeof(float));
                std::memcpy(v.data() + r * w, src + r * 3 * w + 2 * w, w * sizeof(float));
            }
        });
        return;
    }
    const auto& s = std::get<Separate>(v_);
    encoder_linear_into(s.q, x, leading_rows(buffers.q, n, "q"), packed ? &packed->q : nullptr);
    encoder_linear_into(s.k, x, leading_rows(buffers.k, n, "k"), packed ? &packed->k : nullptr);
    encoder_linear_into(s.v, x, leading_rows(buffers.v, n, "v"), packed ? &packed->v : nullptr);
}

Status EncoderSelfAttention::forward_noalloc(const ArrayF32& hidden, const ArrayF32& mask,
                                             const ArrayF32* position_bias, const RoPE* rope,
                                             EncoderBuffers& buffers,
                                             const EncoderPackedWeights* packed) const {
    if (hidden.ndim() != 3) return Error("ShapeError/IncompatibleShape: incompatible shapes");
    const size_t bsz = hidden.dim(0), s = hidden.dim(1), h = num_heads, d = head_dim, w = h * d;
    const size_t n = bsz * s;
    VEMRIX_TRY(ArrayF32 x, hidden.reshape({n, w}));
    qkv.forward_noalloc(x, buffers, packed);

    // Batch and sequence may be smaller than the buffers, because later offsets use the buffers'
    // own strides. Head count and head size must match exactly, as they fix the layout of a row.
    if (buffers.batch < bsz || buffers.seq < s || buffers.num_heads != h || buffers.head_dim != d)
        invariant_stopf(
            "encoder buffers made for [{}, {}] with {} heads of {} do not fit [{}, {}] with {} "
            "heads of {}",
            buffers.batch, buffers.seq, buffers.num_heads, buffers.head_dim, bsz, s, h, d);
    if (mask.ndim() != 2 || mask.dim(0) < bsz || mask.dim(1) < s)
        invariant_stop("ShapeError/OutOfBounds: attention mask smaller than [batch, seq]");
    // Nothing is written to attn_output here, and the divisions by s further down are never
    // reached.
    if (n == 0) {
        return Status{};
    }

    // Rows of q, k, v (rotated copies of q and k with rotary positions).
    ArrayF32 qsrc = leading_rows(buffers.q, n, "q"), ksrc = leading_rows(buffers.k, n, "k");
    const ArrayF32 vsrc = leading_rows(buffers.v, n, "v");
    if (rope != nullptr) {
        // The rotation takes [batch, seq, width] and is applied while the heads still lie side by
        // side in a row. Values are not rotated, so vsrc keeps reading the buffer.
        VEMRIX_TRY(ArrayF32 q3, qsrc.reshape({bsz, s, w}));
        VEMRIX_TRY(ArrayF32 k3, ksrc.reshape({bsz, s, w}));
        VEMRIX_TRY(auto rotated, rope->apply(q3, k3, h, h, 0));
        VEMRIX_TRY(qsrc, rotated.first.reshape({n, w}));
        VEMRIX_TRY(ksrc, rotated.second.reshape({n, w}));
    }
    if (qsrc.dim(1) != w || ksrc.dim(1) != w || vsrc.dim(1) != w)
        return Error("ShapeError/IncompatibleShape: incompatible shapes");

    // Head split, one (batch row, head) pair per unit of work.
    const ArrayF32& qh = buffers.q_heads;
    const ArrayF32& kt = buffers.k_heads_t;
    const ArrayF32& vh = buffers.v_heads;
    const ArrayF32& ctx = buffers.context;
    // Strides come from the buffers' capacity, not from this call's s: with room for 128 tokens
    // and d = 32, row-major heads lie 4096 floats apart even for 100 tokens. Values have the same
    // shape as queries and share q0, q1 and q2.
    const ptrdiff_t q0 = qh.stride(0), q1 = qh.stride(1), q2 = qh.stride(2);
    const ptrdiff_t k0 = kt.stride(0), k1 = kt.stride(1), k2 = kt.stride(2);
    const ptrdiff_t c0 = ctx.stride(0), c1 = ctx.stride(1), c2 = ctx.stride(2);
    {
        const float* qp = qsrc.data();
        const float* kp = ksrc.data();
        const float* vp = vsrc.data();
        const ptrdiff_t qrs = qsrc.stride(0), krs = ksrc.stride(0), vrs = vsrc.stride(0);
        encoder_attention_units(bsz * h, 3 * s * d, [&](size_t pair) {
            // Pairs count heads first: with h = 4, pair 5 is head 1 of sequence 1.
            const size_t b = pair / h, hh = pair % h;
            float* qd = qh.data() + b * q0 + hh * q1;
            float* kd = kt.data() + b * k0 + hh * k1;
            float* vd = vh.data() + b * q0 + hh * q1;
            for (size_t p = 0; p < s; ++p) {
                const ptrdiff_t row = static_cast<ptrdiff_t>(b * s + p);
                std::memcpy(qd + p * q2, qp + row * qrs + hh * d, d * sizeof(float));
                std::memcpy(vd + p * q2, vp + row * vrs + hh * d, d * sizeof(float));
                const float* kr = kp + row * krs + hh * d;
                // Keys are stored transposed, element e of token p in row e and column p, so the
                // score product can take them directly as a [d, s] matrix.
                for (size_t e = 0; e < d; ++e) kd[e * k2 + p] = kr[e];
            }
        });
    }

    const float* mp = mask.data();
    const ptrdiff_t m0 = mask.stride(0), m1 = mask.stride(1);

    // A bias forces the scores route, since the tiles pass none to the softmax.
    if (position_bias == nullptr && s >= kAttentionTileRows) {
        // Tiled route: 64 query rows at a time go from scores to context.
        const size_t tiles = (s + kAttentionTileRows - 1) / kAttentionTileRows;
        // For s = 150 there are 3 tiles, starting at rows 0, 64 and 128 and holding 64, 64 and 22
        // rows. Each unit writes its own context rows, so units need no locking.
        pool::parallel_for(0, bsz * h * tiles, [&](size_t unit) {
            // One scratch per thread, kept between calls and only ever grown. It holds 64 score
            // rows instead of a full [s, s] block.
            thread_local std::vector<float> scratch;
            const size_t pair = unit / tiles, tile = unit % tiles;
            const size_t b = pair / h, hh = pair % h;
            const size_t t0 = tile * kAttentionTileRows, r = std::min(kAttentionTileRows, s - t0);
            if (scratch.size() < kAttentionTileRows * s) scratch.resize(kAttentionTileRows * s);
            float* sc = scratch.data();
            const float* qb = qh.data() + b * q0 + hh * q1 + t0 * q2;
            const float* kb = kt.data() + b * k0 + hh * k1;
            const float* vb = vh.data() + b * q0 + hh * q1;
            // The units are already spread over the pool, so each product stays on its caller.
            // Score rows are packed s floats apart.
            gemm_f32(mat(qb, r, d, q2), mat(kb, d, s, k2), sc, static_cast<ptrdiff_t>(s),
                     GemmThreads::Caller);
            for (size_t i = 0; i < r; ++i)
                softmax_score_row(sc + i * s, s, mp + b * m0, m1, scale, nullptr);
            float* cb = ctx.data() + b * c0 + hh * c1 + t0 * c2;
            gemm_f32(mat(sc, r, s, static_cast<ptrdiff_t>(s)), mat(vb, s, d, q2), cb, c2,
                     GemmThreads::Caller);
        });
    } else {
        // Scores route: full [S, S] blocks in the reusable scores array.
        ArrayF32& sa = buffers.scores;
        // The array starts empty and never shrinks in any dimension: growing [2, H, 10, 10] for 4
        // sequences of 8 tokens gives [4, H, 10, 10]. This must precede the strides below, which a
        // new array changes.
        if (sa.dim(0) < bsz || sa.dim(2) < s || sa.dim(3) < s) {
            const size_t m = std::max({sa.dim(2), sa.dim(3), s});
            sa = ArrayF32::zeros({std::max(sa.dim(0), bsz), buffers.num_heads, m, m});
        }
        const ptrdiff_t s0 = sa.stride(0), s1 = sa.stride(1), s2 = sa.stride(2);
        const ArrayF32* pb = position_bias;
        if (pb != nullptr &&
            (pb->ndim() != 4 || (pb->dim(0) != 1 && pb->dim(0) != bsz) ||
             (pb->dim(1) != 1 && pb->dim(1) != h) || pb->dim(2) != s || pb->dim(3) != s))
            invariant_stop(
                "ShapeError/IncompatibleShape: position bias does not broadcast to the scores");
        // Row-major order is what makes the flat offset below valid: in a [1, 4, 3, 3] bias, head
        // 2 and row 1 start at ((0 · 4 + 2) · 3 + 1) · 3 = 21.
        const ArrayF32 pbs = pb != nullptr ? pb->as_standard_layout() : ArrayF32();
        // The factor 2 counts the two products, scores and context, of s · s · d multiply-adds
        // each.
        encoder_attention_units(bsz * h, 2 * s * s * d, [&](size_t pair) {
            const size_t b = pair / h, hh = pair % h;
            float* sc = sa.data() + b * s0 + hh * s1;
            const float* qb = qh.data() + b * q0 + hh * q1;
            const float* kb = kt.data() + b * k0 + hh * k1;
            const float* vb = vh.data() + b * q0 + hh * q1;
            gemm_f32(mat(qb, s, d, q2), mat(kb, d, s, k2), sc, s2, GemmThreads::Caller);
            for (size_t i = 0; i < s; ++i) {
                const float* brow = nullptr;
                if (pb != nullptr) {
                    // A dimension of size 1 is shared by pinning its index to 0.
                    const size_t pb0 = pbs.dim(0) == 1 ? 0 : b, pb1 = pbs.dim(1) == 1 ? 0 : hh;
                    brow = pbs.data() + ((pb0 * pbs.dim(1) + pb1) * s + i) * s;
                }
                softmax_score_row(sc + i * s2, s, mp + b * m0, m1, scale, brow);
            }
            float* cb = ctx.data() + b * c0 + hh * c1;
            gemm_f32(mat(sc, s, s, s2), mat(vb, s, d, q2), cb, c2, GemmThreads::Caller);
        });
    }

    // Merge heads back into token rows.
    const ArrayF32 merged = leading_rows(buffers.context_merged, n, "context_merged");
    if (!merged.is_standard_layout() || merged.dim(1) != w)
        invariant_stop("context_merged must be row-major [n, hidden]");
    // Token row r belongs to sequence r / s at position r % s: with s = 3, row 7 is position 1 of
    // sequence 2. Its heads are laid side by side, head hh starting at float hh · d.
    encoder_attention_units(n, w, [&](size_t r) {
        const size_t b = r / s, p = r % s;
        float* out = merged.data() + r * w;
        for (size_t hh = 0; hh < h; ++hh)
            std::memcpy(out + hh * d, ctx.data() + b * c0 + hh * c1 + p * c2, d * sizeof(float));
    });
    // Only the first n rows of attn_output hold this call's result.
    encoder_linear_into(out_proj, merged, leading_rows(buffers.attn_output, n, "attn_output"),
                        packed ? &packed->out : nullptr);
    return Status{};
}

}  // namespace vemrix
