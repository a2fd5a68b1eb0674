// The embedding tables of a model held in host memory (EmbeddingTable) and
// CpuEmbeddings: token ids into the first hidden states by looking their rows
// up on the host. Both devices use them: the CPU models embed with them, the
// GPU ones when the tables are kept on the host (and the rows uploaded).
//
// out[b, s] = word row (× √hidden when asked) + position row (offset + s)
//           + token-type row. The word table stays in its storage: F32, BF16
// or F16 values, or Q8_0, Q4_K or Q6_K blocks; only the looked-up rows are
// widened or decoded. A table used as stored is read in place from the
// weight file's mapping (so the vocabulary-sized table is never copied, and
// a tied LM head shares it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/base/half.h"
#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/tensor/dtype.h"
#include "engine/tensor/quantized_matrix.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

// The word table [vocab, hidden] behind a shared handle.
class EmbeddingTable {
  public:
    using F32 = std::shared_ptr<const Array<float>>;
    using BF16 = std::shared_ptr<const Array<bf16>>;
    using Q8_0 = std::shared_ptr<const QuantizedMatrix<BlockQ8_0>>;
    using F16 = std::shared_ptr<const Array<f16>>;
    using Q4_K = std::shared_ptr<const QuantizedMatrix<BlockQ4_K>>;
    using Q6_K = std::shared_ptr<const QuantizedMatrix<BlockQ6_K>>;
    using Storage = std::variant<F32, BF16, Q8_0, F16, Q4_K, Q6_K>;

    EmbeddingTable(F32 t) : v_(std::move(t)) {}   // NOLINT: implicit
    EmbeddingTable(BF16 t) : v_(std::move(t)) {}  // NOLINT: implicit
    EmbeddingTable(Q8_0 t) : v_(std::move(t)) {}  // NOLINT: implicit
    EmbeddingTable(F16 t) : v_(std::move(t)) {}   // NOLINT: implicit
    EmbeddingTable(Q4_K t) : v_(std::move(t)) {}  // NOLINT: implicit
    EmbeddingTable(Q6_K t) : v_(std::move(t)) {}  // NOLINT: implicit

    DType dtype() const;
    size_t vocab() const;
    size_t hidden() const;
    const Storage& storage() const { return v_; }

    // Row `id` (< vocab) widened or decoded into out[0..hidden).
    void row_into(size_t id, float* out) const;

  private:
    Storage v_;
};

class CpuEmbeddings {
  public:
    // Loads the word table and the position and token-type tables when named
    // and present in the weights. Without `dtype` the word table keeps its
    // stored type (read in place when the file's bytes allow). With one, it
    // is converted: F32 or BF16 values to F32, BF16 or Q8_0, and any stored
    // type to F32; any other pair ends in an F32 table with a warning. A
    // converted table's source pages are dropped from the resident set.
    static Result<CpuEmbeddings> create(const ModelWeights& weights, std::string_view word_name,
                                        std::optional<std::string_view> position_name,
                                        std::optional<std::string_view> token_type_name,
                                        std::optional<DType> dtype);

    // From tables already in memory. Every table is checked against what a
    // lookup reads, so that `forward` can never read past one: the word
    // table's storage must hold vocab × hidden values (a Q8_0 hidden size a
    // multiple of 32), the position and token-type tables must be 2-D with
    // hidden or 1 columns, and a token-type table needs at least one row.
    static Result<CpuEmbeddings> from_tables(EmbeddingTable word, std::optional<ArrayF32> position,
                                             std::optional<ArrayF32> token_type);

    // ids [batch, seq] -> new [batch, seq, hidden]. A word id at or past the
    // vocabulary gives a zero word row (not an error). A token-type id at or
    // past the table stops with "Token type ID {} is out of range [0, {})",
    // checked before anything is computed. Positions past the end of the
    // position table get no position row.
    ArrayF32 forward(const Array<uint32_t>& ids, const Array<uint32_t>* token_type_ids,
                     size_t position_offset, bool scale) const;

    // The checks a decoder makes before `forward`: every id below the
    // vocabulary ("token id {} is outside the vocabulary of {} entries") and,
    // with a position table, every position below its rows ("positions
    // {}..{} are past the position table of {} rows").
    Status check_lookup(const Array<uint32_t>& ids, size_t position_offset) const;

    const EmbeddingTable& word_embeddings() const { return word_; }
    const std::optional<ArrayF32>& position_embeddings() const { return position_; }
    const std::optional<ArrayF32>& token_type_embeddings() const { return token_type_; }

  private:
    CpuEmbeddings(EmbeddingTable w, std::optional<ArrayF32> p, std::optional<ArrayF32> t)
        : word_(std::move(w)), position_(std::move(p)), token_type_(std::move(t)) {}

    EmbeddingTable word_;
    std::optional<ArrayF32> position_;
    std::optional<ArrayF32> token_type_;
};

}  // namespace vemrix
