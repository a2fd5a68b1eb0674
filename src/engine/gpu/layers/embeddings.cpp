/*
 * Turns token ids into the first hidden states of a model on the GPU. create() uploads the tables
 * from model weights, while from_tables() adopts tables already uploaded; both hold the word table
 * to types the lookup reads and the other tables to its width. forward() is static and takes
 * tables and kernels separately. It validates its input, then chains lookup, optional scaling,
 * position rows and token-type rows, each stage writing a fresh pool tensor that becomes the next
 * stage's input.
 */
#include "engine/gpu/layers/embeddings.h"

#include <cmath>

namespace vemrix {

namespace {

// Shared by the request choice, the check after upload and from_tables(), so a block type added
// here is accepted in all three places.
bool lookup_reads_blocks(DType t) {
    return t == DType::Q8_0 || t == DType::Q4_K || t == DType::Q6_K;
}

// Chooses the type to ask from_weights() for; nullopt leaves the choice to its own rules. For
// example, a stored Q4_K table with Q8_0 requested yields nullopt, so the Q4_K blocks go up
// unchanged, while a stored F32 table with Q4_K requested becomes BF16. If the loader cannot read
// the name, the stored type is unknown and the later upload reports the error.
std::optional<DType> word_table_request(const ModelWeights& weights, std::string_view name,
                                        std::optional<DType> requested) {
    auto raw = weights.loader().get_raw(name);
    const std::optional<DType> stored = raw.ok() ? std::optional<DType>(raw->dtype) : std::nullopt;
    if (requested) {
        if (dtype_is_block(*requested)) {
            // Blocks the lookup reads stay as stored (one copy for a tied
            // head too); a dense table is quantized to Q8_0, else BF16.
            if (stored && lookup_reads_blocks(*stored)) return std::nullopt;
            return *requested == DType::Q8_0 ? DType::Q8_0 : DType::BF16;
        }
        // F16 (which the lookup does not read) exactly, as F32.
        if (*requested == DType::U32 || *requested == DType::F16) return DType::F32;
        return requested;
    }
    // Without this request from_weights() would expand such blocks to F32, which takes twice the
    // bytes of BF16.
    if (stored && dtype_is_block(*stored) && !lookup_reads_blocks(*stored)) return DType::BF16;
    return std::nullopt;
}

// An unnamed table, or one the loader does not contain, is a normal result and gives an empty
// optional. A failed upload or a wrong width is an error, so a table that exists is not silently
// dropped.
Result<std::optional<GpuTensor>> optional_table(const std::shared_ptr<WgpuContext>& ctx,
                                                const ModelWeights& weights,
                                                std::optional<std::string_view> name,
                                                const char* label, const char* what,
                                                size_t hidden) {
    if (!name || !weights.loader().contains(*name)) return std::optional<GpuTensor>();
    VEMRIX_TRY(GpuTensor t, GpuTensor::from_weights(ctx, weights, *name, DType::F32, label));
    // The rank is tested first so that shape()[1] is read on 2-D tables alone; a table of another
    // rank is reported as having 0 columns.
    if (t.rank() != 2 || t.shape()[1] != hidden)
        return make_error("{} table has {} columns, the word table {}", what,
                          t.rank() == 2 ? t.shape()[1] : 0, hidden);
    return std::optional<GpuTensor>(std::move(t));
}

}  // namespace

Result<GpuEmbeddings> GpuEmbeddings::create(const std::shared_ptr<WgpuContext>& ctx,
                                            const ModelWeights& weights, std::string_view word_name,
                                            std::optional<std::string_view> position_name,
                                            std::optional<std::string_view> token_type_name,
                                            std::optional<DType> requested) {
    GpuEmbeddings e;
    VEMRIX_TRY(e.word_, GpuTensor::from_weights(ctx, weights, word_name,
                                                word_table_request(weights, word_name, requested),
                                                "word_embeddings"));
    if (e.word_.rank() != 2) return Error("word embedding table must be 2D");
    // A stored U32 table with no request, for instance, is uploaded unchanged and lands here.
    if (e.word_.dtype() != DType::F32 && e.word_.dtype() != DType::BF16 &&
        !lookup_reads_blocks(e.word_.dtype())) {
        // A stored F16 table (or another dense type) widened once at load.
        VEMRIX_TRY(e.word_,
                   GpuTensor::from_weights(ctx, weights, word_name, DType::F32, "word_embeddings"));
    }
    // The word table sets the width that both optional tables must match, which is why it is
    // loaded and checked for rank 2 beforehand.
    const size_t hidden = e.word_.shape()[1];
    VEMRIX_TRY(e.position_,
               optional_table(ctx, weights, position_name, "pos_embeddings", "position", hidden));
    VEMRIX_TRY(e.token_type_, optional_table(ctx, weights, token_type_name, "type_embeddings",
                                             "token-type", hidden));
    return e;
}

// Takes ownership of the tables. The checks run before the moves because the word table's width is
// still needed, and a mismatch stops instead of returning an error as create() does.
GpuEmbeddings GpuEmbeddings::from_tables(GpuTensor word, std::optional<GpuTensor> position,
                                         std::optional<GpuTensor> token_type) {
    if (word.rank() != 2 || (word.dtype() != DType::F32 && word.dtype() != DType::BF16 &&
                             !lookup_reads_blocks(word.dtype())))
        invariant_stop("word embedding table must be a 2D F32, BF16, Q8_0, Q4_K or Q6_K tensor");
    for (const auto* t : {&position, &token_type})
        if (*t && ((*t)->rank() != 2 || (*t)->dtype() != DType::F32 ||
                   (*t)->shape()[1] != word.shape()[1]))
            invariant_stop("position and token-type tables must be 2D F32 of the word table's width");
    GpuEmbeddings e;
    e.word_ = std::move(word);
    e.position_ = std::move(position);
    e.token_type_ = std::move(token_type);
    return e;
}

// Kernels are kept apart from the tables, so one set can serve several GpuEmbeddings objects.
Result<GpuEmbeddingKernels> GpuEmbeddings::create_kernels(const std::shared_ptr<WgpuContext>& ctx) {
    VEMRIX_TRY(GpuLookup lookup, GpuLookup::create(ctx));
    VEMRIX_TRY(GpuAdd add, GpuAdd::create(ctx));
    VEMRIX_TRY(GpuScale scale, GpuScale::create(ctx));
    return GpuEmbeddingKernels{std::move(lookup), std::move(add), std::move(scale), ctx};
}

Result<GpuTensor> GpuEmbeddings::forward(const GpuEmbeddingKernels& kernels,
                                         wgpu::CommandEncoder encoder, const GpuEmbeddings& tables,
                                         const GpuTensor& input_ids,
                                         const GpuTensor* token_type_ids, size_t start_position,
                                         size_t hidden_size, size_t position_offset, bool scale,
                                         GpuTensorPool& pool) {
    if (input_ids.rank() != 2) invariant_stop("Input IDs must be 2D");
    const size_t batch = input_ids.shape()[0], seq = input_ids.shape()[1];
    // Supplied ids matter only if the model has a token-type table; otherwise they are ignored,
    // whatever their shape.
    if (token_type_ids && tables.token_type_ && token_type_ids->shape() != input_ids.shape())
        invariant_stopf("token-type ids {} must have the shape of the token ids {}",
                        format_shape(token_type_ids->shape()), format_shape(input_ids.shape()));
    const size_t first_row = start_position + position_offset;
    if (tables.position_) {
        const size_t rows = tables.position_->shape()[0];
        // The first test catches wraparound of the size_t sum. The second must precede the third,
        // whose subtraction would otherwise underflow; subtracting also avoids overflow in
        // first_row + seq. With 512 rows, start 500 and offset 2, first_row is 502: a seq of 10
        // fits exactly and 11 is refused.
        if (first_row < start_position || first_row > rows || seq > rows - first_row)
            return make_error("positions {}..{} exceed the {} rows of the position table",
                              first_row, first_row + seq, rows);
        // The row offset is narrowed to uint32_t when the addition is recorded, so a larger value
        // would be truncated there.
        if (first_row > 0xffffffffull) return Error("position offset exceeds 32 bits");
    }
    // The default token-type ids are uploaded before anything is recorded.
    std::optional<GpuTensor> default_types;
    // default_types is declared outside this block because token_type_ids points into it until the
    // token-type lookup near the end.
    if (tables.token_type_ && token_type_ids == nullptr) {
        VEMRIX_TRY(GpuTensor zeros, GpuTensor::zeros(kernels.context, {batch, seq}, DType::U32,
                                                     "default token type ids"));
        default_types = std::move(zeros);
        token_type_ids = &*default_types;
    }
    GpuTensor hidden = pool.get({batch, seq, hidden_size});
    kernels.lookup.encode(encoder, tables.word_, input_ids, hidden);
    // Scaling comes before the additions, so only word rows are multiplied, not position or
    // token-type rows. A hidden_size of 1024 gives a factor of 32.
    if (scale) {
        GpuTensor scaled = pool.get({batch, seq, hidden_size});
        kernels.scale.encode_out_of_place(encoder, hidden, scaled,
                                          std::sqrt(static_cast<float>(hidden_size)));
        hidden = std::move(scaled);
    }
    // The sum goes to a separate tensor, which then replaces hidden so that the next stage reads
    // the updated states.
    if (tables.position_) {
        GpuTensor out = pool.get({batch, seq, hidden_size});
        kernels.add.encode_broadcast_offset(encoder, hidden, *tables.position_,
                                            static_cast<uint32_t>(first_row), out);
        hidden = std::move(out);
    }
    // token_type_ids is non-null here: it is either the caller's tensor or the zeros made above,
    // which select row 0 for every token.
    if (tables.token_type_) {
        GpuTensor types = pool.get({batch, seq, hidden_size});
        kernels.lookup.encode(encoder, *tables.token_type_, *token_type_ids, types);
        GpuTensor out = pool.get({batch, seq, hidden_size});
        kernels.add.encode(encoder, hidden, types, out);
        hidden = std::move(out);
    }
    // With scaling off and neither optional table present, this is the word lookup's own output.
    return hidden;
}

}  // namespace vemrix
