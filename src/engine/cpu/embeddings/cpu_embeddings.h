// CpuEmbeddings: token ids into the first hidden states on the CPU.
//
// out[b, s] = word row (× √hidden when asked) + position row (offset + s)
//           + token-type row. The word table stays in F32, BF16 or Q8_0
// storage (a Q8_0 table decodes only the looked-up rows).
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

    EmbeddingTable(F32 t) : v_(std::move(t)) {}   // NOLINT: implicit
    EmbeddingTable(BF16 t) : v_(std::move(t)) {}  // NOLINT: implicit
    EmbeddingTable(Q8_0 t) : v_(std::move(t)) {}  // NOLINT: implicit

    DType dtype() const;
    size_t vocab() const;
    size_t hidden() const;
    const std::variant<F32, BF16, Q8_0>& storage() const { return v_; }

    // Row `id` (< vocab) widened or decoded into out[0..hidden).
    void row_into(size_t id, float* out) const;

  private:
    std::variant<F32, BF16, Q8_0> v_;
};

class CpuEmbeddings {
  public:
    // Loads the word table (converted to `dtype` when given: F32, BF16 or
    // Q8_0; any other pair ends in an F32 table with a warning) and the
    // position and token-type tables when named and present in the weights.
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
