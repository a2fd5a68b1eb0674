/*
 * Computes rotary position embeddings: inverse frequencies, cos and sin tables indexed by
 * position, and the rotation of query and key vectors. inv_freq applies the scaling scheme, and
 * the factories turn its frequencies into tables, either filled at once or in blocks on demand.
 * apply copies its inputs and calls apply_in_place, which checks shapes and hands strided views to
 * rotate_4d. That method has fill_rows prepare the rows it needs before reading them, and writes
 * through the views into the caller's storage.
 */
#include "engine/positions/rope.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace vemrix {

std::vector<float> RoPE::inv_freq(size_t head_dim, size_t max_positions,
                                  const RopeScalingConfig* scaling, float theta) {
    const size_t dh = head_dim / 2;
    const float d = static_cast<float>(head_dim);
    std::vector<float> base(dh);
    // Frequencies fall from 1 towards 1/theta: for head_dim 4 and theta 10000 they are 1 and 1/100
    // = 0.01.
    for (size_t i = 0; i < dh; ++i) base[i] = 1.0f / std::pow(theta, static_cast<float>(2 * i) / d);
    if (scaling == nullptr) return base;

    // Short wavelengths keep their frequency, long ones are divided by factor, and those between
    // are blended. With original length 8192, high 4 and low 1, the limits are wavelengths 2048
    // and 8192.
    if (scaling->rope_type == "llama3") {
        const float l = static_cast<float>(scaling->original_max_position_embeddings);
        const float high_wavelen = l / scaling->high_freq_factor;
        const float low_wavelen = l / scaling->low_freq_factor;
        std::vector<float> out(dh);
        for (size_t i = 0; i < dh; ++i) {
            const float f = base[i];
            const float wavelen = 6.2831855f / f;
            if (wavelen < high_wavelen) {
                out[i] = f;
            } else if (wavelen > low_wavelen) {
                out[i] = f / scaling->factor;
            } else {
                // s runs from 1 at the short limit to 0 at the long one, so the result meets both
                // neighbouring branches without a jump. With the limits above and factor 8,
                // wavelength 4096 gives s = (2 - 1) / 3, so f is scaled by (2/3)/8 + 1/3, about
                // 0.417.
                const float s = (l / wavelen - scaling->low_freq_factor) /
                                (scaling->high_freq_factor - scaling->low_freq_factor);
                out[i] = (1.0f - s) * f / scaling->factor + s * f;
            }
        }
        return out;
    }
    if (scaling->rope_type == "longrope") {
        // The list is chosen once from the table capacity, not from the length of a running
        // sequence. An original length of 0 selects the short list.
        const uint64_t orig = scaling->original_max_position_embeddings;
        const auto& list =
            (orig != 0 && max_positions > orig) ? scaling->long_factor : scaling->short_factor;
        // A missing list, or one without exactly one factor per frequency, falls back to the
        // unscaled frequencies.
        if (!list || list->size() != dh) return base;
        std::vector<float> out(dh);
        for (size_t i = 0; i < dh; ++i)
            out[i] = 1.0f / (std::pow(theta, static_cast<float>(2 * i) / d) * (*list)[i]);
        return out;
    }
    return base;
}

RoPE RoPE::new_rope(size_t head_dim, size_t max_positions, const RopeScalingConfig* scaling,
                    float theta) {
    return from_inv_freq(head_dim, max_positions, inv_freq(head_dim, max_positions, scaling, theta),
                         theta);
}

namespace {

// Rows p0 .. p1-1 of the cos and sin tables (2·dh columns each).
void rope_fill_table_rows(float* cp, float* sp, size_t dh, const std::vector<float>& freq,
                          size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
        const float pf = static_cast<float>(p);
        float* crow = cp + p * 2 * dh;
        float* srow = sp + p * 2 * dh;
        for (size_t i = 0; i < dh; ++i) {
            float sv, cv;
            ::sincosf(pf * freq[i], &sv, &cv);
            // The half row is written twice so that a row spans the full head width; rotate_4d
            // reads just the first half.
            crow[i] = crow[i + dh] = cv;
            srow[i] = srow[i + dh] = sv;
        }
    }
}

// Rows filled at a time: a decode step reaches one new position each time.
constexpr size_t kRopeFillRows = 1024;

}  // namespace

// Progress of tables that are filled on use. Rows below `filled` are complete and may be read
// without the lock; the count only grows and is stored while mu is held.
struct RoPE::RowFill {
    std::vector<float> freq;
    std::mutex mu;
    std::atomic<size_t> filled{0};
};

RoPE RoPE::from_inv_freq(size_t head_dim, size_t max_positions, const std::vector<float>& freq,
                         float theta) {
    const size_t dh = head_dim / 2;
    if (freq.size() != dh)
        invariant_stopf("{} inverse frequencies for head dimension {}", freq.size(), head_dim);
    // Uninitialised storage is fine because the fill below writes both halves of the rows from 0
    // to max_positions.
    ArrayF32 c = ArrayF32::uninit({max_positions, 2 * dh});
    ArrayF32 s = ArrayF32::uninit({max_positions, 2 * dh});
    rope_fill_table_rows(c.data(), s.data(), dh, freq, 0, max_positions);
    return RoPE(std::move(c), std::move(s), head_dim, theta);
}

RoPE RoPE::from_inv_freq_filled_on_use(size_t head_dim, size_t max_positions,
                                       const std::vector<float>& freq, float theta) {
    const size_t dh = head_dim / 2;
    if (freq.size() != dh)
        invariant_stopf("{} inverse frequencies for head dimension {}", freq.size(), head_dim);
    // Zeroed tables are fresh mappings (large ones): a page is only backed
    // once a row on it is filled.
    RoPE r(ArrayF32::zeros({max_positions, 2 * dh}), ArrayF32::zeros({max_positions, 2 * dh}),
           head_dim, theta);
    // The presence of this record marks the tables as filled on use; fill_rows returns at once
    // without it.
    r.fill_ = std::make_shared<RowFill>();
    r.fill_->freq = freq;
    return r;
}

// Makes rows 0 to end-1 ready, and may be called from several threads. The common case is one
// atomic load; the lock is taken when rows are missing.
void RoPE::fill_rows(size_t end) const {
    if (!fill_) return;
    end = std::min(end, max_positions());
    // Acquire pairs with the release store below, so a thread that sees the count also sees the
    // rows it covers.
    if (end <= fill_->filled.load(std::memory_order_acquire)) return;
    std::lock_guard lock(fill_->mu);
    // Read again under the lock, since another thread may have filled the rows meanwhile. The
    // mutex already orders this load, so relaxed is enough.
    const size_t from = fill_->filled.load(std::memory_order_relaxed);
    if (end <= from) return;
    // Fills at least a block ahead, limited by the table. With 4096 positions and none filled, end
    // 10 fills up to 1024; with 3000 filled, end 3001 fills up to 4024.
    const size_t to = std::min(max_positions(), std::max(end, from + kRopeFillRows));
    rope_fill_table_rows(cos_cache.data(), sin_cache.data(), head_dim / 2, fill_->freq, from, to);
    // Stored after the rows are written; publishing the count earlier would let readers use
    // unfinished rows.
    fill_->filled.store(to, std::memory_order_release);
}

// Rotates x in place, pairing element i with element i + d/2 by the angle of its position. With
// cos 0 and sin 1 the pair (1, 2) becomes (-2, 1). An odd last element is left unchanged.
void RoPE::rotate_4d(const ArrayF32& x, size_t position_offset) const {
    if (x.ndim() != 4) invariant_stop("rotate_4d expects [batch, heads, seq, head_dim]");
    const size_t b = x.dim(0), h = x.dim(1), s = x.dim(2), d = x.dim(3);
    if (b == 0 || h == 0 || s == 0 || d < 2) return;
    if (!cos_cache.is_standard_layout() || !sin_cache.is_standard_layout())
        invariant_stop("cache should be contiguous");
    const size_t e = d / 2;
    const size_t width = cos_cache.dim(1);
    if (e > width)
        invariant_stopf("rotate_4d: head of {} needs {} table columns, the tables have {}", d, e,
                        width);
    const size_t rows = std::min(cos_cache.dim(0), sin_cache.dim(0));
    // Written as a subtraction so that a huge offset cannot overflow the sum. With 2048 rows and
    // offset 2000, 48 positions fit and 49 stop.
    if (position_offset >= rows || s > rows - position_offset)
        invariant_stopf("rotate_4d: position {} is outside the rotary tables of {} positions",
                        position_offset + s - 1, rows);
    // Must come before the table reads below, since rows not yet filled hold zeros and would wipe
    // out the vectors.
    fill_rows(position_offset + s);
    const ptrdiff_t sd = x.stride(3);
    for (size_t bi = 0; bi < b; ++bi)
        for (size_t hi = 0; hi < h; ++hi)
            for (size_t si = 0; si < s; ++si) {
                const size_t p = si + position_offset;
                const float* cr = cos_cache.data() + p * width;
                const float* sr = sin_cache.data() + p * width;
                float* v = x.data() + static_cast<ptrdiff_t>(bi) * x.stride(0) +
                           static_cast<ptrdiff_t>(hi) * x.stride(1) +
                           static_cast<ptrdiff_t>(si) * x.stride(2);
                // Adjacent elements get a plain indexed loop; the other branch does the same
                // arithmetic through the stride.
                if (sd == 1) {
                    for (size_t i = 0; i < e; ++i) {
                        // Both inputs are copied first because the second output still needs the
                        // old value of the first.
                        const float c = cr[i], t = sr[i], a = v[i], o = v[i + e];
                        v[i] = c * a - t * o;
                        v[i + e] = a * t + c * o;
                    }
                } else {
                    for (size_t i = 0; i < e; ++i) {
                        float& pa = v[static_cast<ptrdiff_t>(i) * sd];
                        float& pe = v[static_cast<ptrdiff_t>(i + e) * sd];
                        const float c = cr[i], t = sr[i], a = pa, o = pe;
                        pa = c * a - t * o;
                        pe = a * t + c * o;
                    }
                }
            }
}

Result<std::pair<ArrayF32, ArrayF32>> RoPE::apply(const ArrayF32& q, const ArrayF32& k,
                                                  size_t num_heads, size_t num_kv_heads,
                                                  size_t position_offset) const {
    // Rotated copies: the same turns as in place, on standard-layout copies.
    ArrayF32 qo = q.to_owned(), ko = k.to_owned();
    VEMRIX_TRY_STATUS(apply_in_place(qo, ko, num_heads, num_kv_heads, position_offset));
    // K is returned with the batch and sequence sizes of q. Reading q's dimensions here relies on
    // apply_in_place having confirmed its rank.
    VEMRIX_TRY(ArrayF32 k3, ko.reshape(Shape{q.dim(0), q.dim(1), num_kv_heads * head_dim}));
    return std::make_pair(std::move(qo), std::move(k3));
}

// Shape and layout checks for both arrays come before the first rotation, so a returned error
// leaves q and k untouched. A position outside the tables stops in rotate_4d instead.
Status RoPE::apply_in_place(const ArrayF32& q, const ArrayF32& k, size_t num_heads,
                            size_t num_kv_heads, size_t position_offset) const {
    if (q.ndim() != 3 || k.ndim() != 3)
        return Error("failed to reshape Q in RoPE: q and k must be [batch, seq, width]");
    const size_t b = q.dim(0), s = q.dim(1), d = head_dim;
    // The element counts must match exactly: a zero head count or a width
    // that is not heads × head_dim is refused before anything is rotated.
    if (q.dim(2) != num_heads * d)
        return shape_error_incompatible_shape().with_prefix("failed to reshape Q in RoPE: ");
    if (k.size() != b * s * num_kv_heads * d)
        return shape_error_incompatible_shape().with_prefix("failed to reshape K in RoPE: ");
    if (!q.is_standard_layout())
        return shape_error_incompatible_layout().with_prefix("failed to reshape Q in RoPE: ");
    if (!k.is_standard_layout())
        return shape_error_incompatible_layout().with_prefix("failed to reshape K in RoPE: ");
    // [B, S, heads, D] read as [B, heads, S, D].
    auto heads_view = [&](const ArrayF32& x, size_t heads) {
        // Swapping the head and sequence strides avoids a copy. For s = 3, 2 heads and d = 4 the
        // strides are 24, 4, 8 and 1.
        const auto sd = static_cast<ptrdiff_t>(d), sh = static_cast<ptrdiff_t>(heads * d);
        return x.strided_view(0, Shape{b, heads, s, d},
                              Strides{static_cast<ptrdiff_t>(s) * sh, sd, sh, 1});
    };
    rotate_4d(heads_view(q, num_heads), position_offset);
    // K may have fewer heads than Q but takes the same offset, so equal positions turn by equal
    // angles.
    rotate_4d(heads_view(k, num_kv_heads), position_offset);
    return {};
}

}  // namespace vemrix
