/*
 * Looks token ids up in a host-memory word table and adds position and token-type rows to make the
 * first hidden states. CpuEmbeddings::create picks the stored or a converted form of the word
 * table and hands all tables to from_tables, whose checks let the lookups index raw storage
 * without measuring it again. EmbeddingTable hides the storage kinds behind one variant, and
 * row_into decodes one row at a time. forward only reads the tables, so its parallel tasks share
 * them and write to separate parts of the output.
 */
#include "engine/layer_weights/embedding_tables.h"

#include <cmath>

#include "engine/base/log.h"
#include "engine/base/pool.h"
#include "engine/tensor/q8_0_quantize.h"
#include "engine/tensor/dequantize.h"
#include "engine/tensor/mapped_pages.h"
#include "engine/tensor/q8_0_row_groups.h"
#include "engine/tensor/storage_data.h"
#include "engine/tensor/widen.h"

namespace vemrix {

namespace {

constexpr const char* kCpuEmbeddingsLogTarget = "vemrix_transformers::cpu::embeddings";

Result<EmbeddingTable> quantize(const ArrayF32& a) {
    VEMRIX_TRY(auto m, quantize_q8_0_row_groups(a));
    return EmbeddingTable(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(m)));
}

// Refuses an array that is not 2-D and returns the rest in row-major order, which the id * hidden
// arithmetic of the dense lookups relies on.
template <typename T>
Result<Array<T>> as_2d(const Array<T>& a) {
    if (a.ndim() != 2) return shape_error_incompatible_shape();
    return a.as_standard_layout();
}

// Adds row `r` of a [rows, hidden or 1] table to out[0..hidden).
void add_row(const ArrayF32& table, size_t r, float* out, size_t hidden) {
    // The stride is the table's own column count, not hidden: in a one-column table row 5 is the
    // single value at index 5, and it is added to every output element.
    const float* src = table.data() + r * table.dim(1);
    if (table.dim(1) == 1) {
        for (size_t j = 0; j < hidden; ++j) out[j] += src[0];
    } else {
        for (size_t j = 0; j < hidden; ++j) out[j] += src[j];
    }
}

// Lets through just the two widths add_row can read. For a hidden size of 768, tables of 768 or 1
// columns pass and one of 384 is refused.
Status check_side_table(const ArrayF32& t, size_t hidden, const char* what) {
    if (t.ndim() != 2) return make_error("{} table must be 2-D", what);
    if (t.dim(1) != hidden && t.dim(1) != 1)
        return make_error("{} table has {} columns, expected the hidden size {} (or 1)", what,
                          t.dim(1), hidden);
    return ok_status();
}

}  // namespace

DType EmbeddingTable::dtype() const {
    // The order must follow the alternatives of EmbeddingTable::Storage, since the variant index
    // selects the tag: index 2 is Q8_0 and index 3 is F16. LinearWeights orders its kinds
    // differently, so the two indexes cannot be exchanged.
    static constexpr DType kTags[] = {DType::F32, DType::BF16, DType::Q8_0,
                                      DType::F16, DType::Q4_K, DType::Q6_K};
    return kTags[v_.index()];
}

size_t EmbeddingTable::vocab() const {
    return std::visit(
        [](const auto& t) -> size_t {
            // Block matrices are told from dense arrays by their blocks member, so a new storage
            // kind with such a member must also have rows and cols.
            if constexpr (requires { t->blocks; })
                return t->rows;
            else
                return t->dim(0);
        },
        v_);
}

size_t EmbeddingTable::hidden() const {
    return std::visit(
        [](const auto& t) -> size_t {
            // The column count of a block matrix is in values, not blocks; from_tables divides it
            // by the block size to get the blocks of a row.
            if constexpr (requires { t->blocks; })
                return t->cols;
            else
                return t->dim(1);
        },
        v_);
}

// Does not test id: forward skips ids at or past vocab() before calling. The caller provides room
// for hidden() floats in out, and all of them are overwritten.
void EmbeddingTable::row_into(size_t id, float* out) const {
    const size_t h = hidden();
    if (const auto* t = std::get_if<F32>(&v_)) {
        std::memcpy(out, (*t)->data() + id * h, h * sizeof(float));
    } else if (const auto* t = std::get_if<BF16>(&v_)) {
        const bf16* src = (*t)->data() + id * h;
        for (size_t j = 0; j < h; ++j) out[j] = to_f32(src[j]);
    } else if (const auto* t = std::get_if<F16>(&v_)) {
        const f16* src = (*t)->data() + id * h;
        for (size_t j = 0; j < h; ++j) out[j] = to_f32(src[j]);
    } else if (const auto* t = std::get_if<Q4_K>(&v_)) {
        // The row's blocks come as one contiguous span, which is why from_tables refuses Q4_K and
        // Q6_K tables that are not in row order. Block k fills out from k * QK_K.
        const std::span<const BlockQ4_K> row = (*t)->row(id);
        for (size_t k = 0; k < row.size(); ++k)
            dequantize_q4_k(row[k], std::span<float>(out + k * QK_K, QK_K));
    } else if (const auto* t = std::get_if<Q6_K>(&v_)) {
        const std::span<const BlockQ6_K> row = (*t)->row(id);
        for (size_t k = 0; k < row.size(); ++k)
            dequantize_q6_k(row[k], std::span<float>(out + k * QK_K, QK_K));
    } else {
        // A Q8_0 table may be packed in row groups, so each block is fetched by row and block
        // number instead of by a span over the row. A value is the stored integer times the
        // block's scale: 6 with a scale of 0.5 gives 3.
        const auto& m = *std::get<Q8_0>(v_);
        const size_t bpr = h / QK8_0;
        for (size_t k = 0; k < bpr; ++k) {
            const BlockQ8_0 blk = q8_0_block_at(m, id, k);
            const float d = to_f32(blk.d);
            for (size_t j = 0; j < QK8_0; ++j) out[k * QK8_0 + j] = static_cast<float>(blk.qs[j]) * d;
        }
    }
}

Result<CpuEmbeddings> CpuEmbeddings::from_tables(EmbeddingTable word,
                                                 std::optional<ArrayF32> position,
                                                 std::optional<ArrayF32> token_type) {
    const size_t vocab = word.vocab(), hidden = word.hidden();
    VEMRIX_TRY_STATUS(std::visit(
        [&](const auto& t) -> Status {
            if constexpr (requires { t->blocks; }) {
                using M = std::decay_t<decltype(*t)>;
                constexpr size_t V = M::values_per_block;
                const DType kind = word.dtype();
                // row_into writes whole blocks. With 100 columns and 32-value blocks it would
                // decode 3 blocks, 96 values, and leave the last 4 unwritten.
                if (hidden % V != 0)
                    return make_error("{} word table has {} columns, not a multiple of {}", kind,
                                      hidden, V);
                // A row takes hidden / V blocks, so 1000 rows of 64 values in 32-value blocks need
                // 2000. Spare blocks are accepted; with fewer, a lookup of the last rows would
                // read past the storage.
                if (t->blocks.size() < vocab * (hidden / V))
                    return make_error("{} word table holds {} blocks, {} rows of {} needed", kind,
                                      t->blocks.size(), vocab, hidden / V);
                if (!std::is_same_v<M, QuantizedMatrix<BlockQ8_0>> && t->packed_rows != 0)
                    return make_error("{} word table is not held in row order", kind);
            } else {
                // Dense rows are found at id * hidden from the data pointer, which holds only for
                // a 2-D row-major array. The layout is refused here, not converted, because the
                // table is shared and immutable.
                if (t->ndim() != 2 || !t->is_standard_layout())
                    return shape_error_incompatible_layout();
            }
            return ok_status();
        },
        word.storage()));
    if (position) {
        VEMRIX_TRY_STATUS(check_side_table(*position, hidden, "position embedding"));
        position = position->as_standard_layout();
    }
    if (token_type) {
        VEMRIX_TRY_STATUS(check_side_table(*token_type, hidden, "token-type embedding"));
        // Row 0 is added at every position when a caller passes no token types, so it has to
        // exist. An empty position table is accepted, since forward then adds nothing from it.
        if (token_type->dim(0) == 0) return Error("token-type embedding table has no rows");
        token_type = token_type->as_standard_layout();
    }
    return CpuEmbeddings(std::move(word), std::move(position), std::move(token_type));
}

Result<CpuEmbeddings> CpuEmbeddings::create(const ModelWeights& weights, std::string_view word_name,
                                            std::optional<std::string_view> position_name,
                                            std::optional<std::string_view> token_type_name,
                                            std::optional<DType> dtype) {
    VEMRIX_TRY(TypedTensor t, weights.get_raw(word_name));
    const DType own = t.dtype();
    const DType target = dtype.value_or(own);
    // Taken before a branch below moves the tensor's contents away. A tensor that owns its bytes
    // leaves the span empty, and no pages are dropped at the end.
    const std::span<const uint8_t> source =
        t.is_borrowed() ? t.storage_bytes() : std::span<const uint8_t>();
    std::optional<EmbeddingTable> table;
    auto& st = t.storage();
    // Each branch matches a stored kind together with a target, and the pointers declared in
    // earlier tests stay visible in later ones. A pair without a branch, such as F16 values with a
    // Q8_0 target, falls through to the F32 conversion at the end.
    if (auto* a = std::get_if<Array<float>>(&st); a && target == DType::F32) {
        VEMRIX_TRY(ArrayF32 w, as_2d(*a));
        table = EmbeddingTable(std::make_shared<const ArrayF32>(std::move(w)));
    } else if (a && target == DType::BF16) {
        VEMRIX_TRY(ArrayF32 w, as_2d(*a));
        table = EmbeddingTable(std::make_shared<const Array<bf16>>(narrow_to_bf16(w)));
    } else if (a && target == DType::Q8_0) {
        VEMRIX_INFO(kCpuEmbeddingsLogTarget, "Quantizing F32 embeddings to Q8_0");
        VEMRIX_TRY(ArrayF32 w, as_2d(*a));
        VEMRIX_TRY(EmbeddingTable q, quantize(w));
        table = std::move(q);
    } else if (auto* b = std::get_if<Array<bf16>>(&st); b && target == DType::F32) {
        VEMRIX_TRY(Array<bf16> w, as_2d(*b));
        table = EmbeddingTable(std::make_shared<const ArrayF32>(widen_to_f32(w)));
    } else if (b && target == DType::BF16) {
        VEMRIX_TRY(Array<bf16> w, as_2d(*b));
        table = EmbeddingTable(std::make_shared<const Array<bf16>>(std::move(w)));
    } else if (b && target == DType::Q8_0) {
        VEMRIX_INFO(kCpuEmbeddingsLogTarget, "Quantizing BF16 embeddings to Q8_0");
        VEMRIX_TRY(Array<bf16> w, as_2d(*b));
        // The quantizer takes F32, so the whole table is widened first and the conversion needs
        // memory for an F32 copy besides the result.
        VEMRIX_TRY(EmbeddingTable q, quantize(widen_to_f32(w)));
        table = std::move(q);
    } else if (auto* h = std::get_if<Array<f16>>(&st); h && target == DType::F16) {
        VEMRIX_TRY(Array<f16> w, as_2d(*h));
        table = EmbeddingTable(std::make_shared<const Array<f16>>(std::move(w)));
    } else if (auto* q = std::get_if<QuantizedMatrix<BlockQ8_0>>(&st); q && target == DType::Q8_0) {
        VEMRIX_INFO(kCpuEmbeddingsLogTarget, "Loading embeddings as Native Q8_0 (Zero Copy)");
        // A table read in place from the file keeps its row order (a lookup
        // decodes one row either way; a tied head reads it in place too).
        if (!q->blocks.is_borrowed()) q8_0_pack_row_groups(*q);
        table = EmbeddingTable(std::make_shared<const QuantizedMatrix<BlockQ8_0>>(std::move(*q)));
    } else if (auto* q4 = std::get_if<QuantizedMatrix<BlockQ4_K>>(&st);
               q4 && target == DType::Q4_K) {
        table = EmbeddingTable(std::make_shared<const QuantizedMatrix<BlockQ4_K>>(std::move(*q4)));
    } else if (auto* q6 = std::get_if<QuantizedMatrix<BlockQ6_K>>(&st);
               q6 && target == DType::Q6_K) {
        table = EmbeddingTable(std::make_shared<const QuantizedMatrix<BlockQ6_K>>(std::move(*q6)));
    } else {
        VEMRIX_WARN(kCpuEmbeddingsLogTarget, "Implicitly dequantizing {} embeddings to F32", own);
        VEMRIX_TRY(ArrayF32 w, std::move(t).to_array2());
        table = EmbeddingTable(std::make_shared<const ArrayF32>(std::move(w)));
    }
    // A converted table lives in storage of its own: its source pages go.
    if (!source.empty() && storage_data(table->storage()) != source.data()) drop_mapped_pages(source);

    std::optional<ArrayF32> position, token_type;
    // A name that the weights do not contain is no error: the table stays absent and forward adds
    // no row for it. A table that is present but fails to load fails the whole call.
    if (position_name && weights.loader().contains(*position_name)) {
        VEMRIX_TRY(ArrayF32 p, weights.get_array2(*position_name));
        position = std::move(p);
    }
    if (token_type_name && weights.loader().contains(*token_type_name)) {
        VEMRIX_TRY(ArrayF32 p, weights.get_array2(*token_type_name));
        token_type = std::move(p);
    }
    return from_tables(std::move(*table), std::move(position), std::move(token_type));
}

ArrayF32 CpuEmbeddings::forward(const Array<uint32_t>& ids, const Array<uint32_t>* token_type_ids,
                                size_t position_offset, bool scale) const {
    if (ids.ndim() != 2) invariant_stop("embedding ids must be [batch, seq]");
    const size_t batch = ids.dim(0), seq = ids.dim(1);
    const size_t vocab = word_.vocab(), hidden = word_.hidden();
    // Row-major order makes b * seq + s the right flat index whatever layout the caller's array
    // has.
    const Array<uint32_t> idc = ids.as_standard_layout();

    // Token types are checked before any work so that nothing half-done is left.
    Array<uint32_t> ttc;
    // Token types given to a model without such a table are ignored, and their shape is not
    // checked.
    if (token_type_ids != nullptr && token_type_) {
        if (!(token_type_ids->shape() == ids.shape()))
            invariant_stop("token type ids must have the shape of the input ids");
        ttc = token_type_ids->as_standard_layout();
        const size_t rows = token_type_->dim(0);
        for (uint32_t t : std::span<const uint32_t>(ttc.data(), ttc.size()))
            if (t >= rows) invariant_stopf("Token type ID {} is out of range [0, {})", t, rows);
    }

    ArrayF32 out = ArrayF32::zeros({batch, seq, hidden});
    if (out.size() == 0) return out;
    float* o = out.data();
    // Each task writes only the rows of its own batch entry, so the tasks need no locking.
    pool::parallel_for(0, batch, [&](size_t b) {
        for (size_t s = 0; s < seq; ++s) {
            const uint32_t id = idc.data()[b * seq + s];
            // An id outside the vocabulary keeps its zero word row.
            if (id < vocab) word_.row_into(id, o + (b * seq + s) * hidden);
        }
    });
    // Scaling has to come before the position and token-type rows are added, so that it touches
    // the word rows alone. A hidden size of 4096 gives a factor of 64.
    if (scale) {
        const float f = std::sqrt(static_cast<float>(hidden));
        for (float& v : out.as_span()) v *= f;
    }
    if (position_) {
        const size_t prow = position_->dim(0);
        // The comparison keeps the unsigned subtraction from wrapping. With 512 rows, offset 510
        // and seq 4, n is 2 and the last two positions get no row.
        if (prow > position_offset) {
            const size_t n = std::min(prow - position_offset, seq);
            for (size_t b = 0; b < batch; ++b)
                for (size_t s = 0; s < n; ++s)
                    add_row(*position_, position_offset + s, o + (b * seq + s) * hidden, hidden);
        }
    }
    if (token_type_) {
        // ttc was filled and range-checked above under the same two conditions, so its ids index
        // existing rows.
        if (token_type_ids != nullptr) {
            pool::parallel_for(0, batch, [&](size_t b) {
                for (size_t s = 0; s < seq; ++s)
                    add_row(*token_type_, ttc.data()[b * seq + s], o + (b * seq + s) * hidden,
                            hidden);
            });
        } else {
            if (token_type_->dim(0) == 0) invariant_stop("token-type embedding table has no rows");
            for (size_t r = 0; r < batch * seq; ++r)
                add_row(*token_type_, 0, o + r * hidden, hidden);
        }
    }
    return out;
}

// Reports as errors two things forward passes over silently: ids outside the vocabulary and
// positions beyond the table.
Status CpuEmbeddings::check_lookup(const Array<uint32_t>& ids, size_t position_offset) const {
    const size_t vocab = word_.vocab();
    const Array<uint32_t> std_ids = ids.as_standard_layout();
    const uint32_t* p = std_ids.data();
    for (size_t i = 0, n = std_ids.size(); i < n; ++i)
        if (p[i] >= vocab) return make_error("token id {} is outside the vocabulary of {} entries", p[i], vocab);
    if (position_ && ids.ndim() == 2) {
        const size_t seq = ids.dim(1), rows = position_->dim(0);
        // The first test guards the subtraction in the second, and subtracting avoids an overflow
        // of offset + seq. With 512 rows, offset 510 accepts a seq of 2 and refuses 3.
        if (position_offset > rows || seq > rows - position_offset)
            return make_error("positions {}..{} are past the position table of {} rows", position_offset,
                              position_offset + seq, rows);
    }
    return ok_status();
}

}  // namespace vemrix
