// GpuEmbeddings: token ids on the GPU into the first hidden states [batch,
// seq, hidden]: word rows (F32 or BF16 table) looked up by id, optionally
// scaled by sqrt(hidden), plus position rows from a row offset and
// token-type rows where the model has such tables.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/kernels/add/add.h"
#include "engine/gpu/kernels/lookup.h"
#include "engine/gpu/kernels/scale/scale.h"

namespace vemrix {

struct GpuEmbeddingKernels {
    GpuLookup lookup;
    GpuAdd add;
    GpuScale scale;
    std::shared_ptr<WgpuContext> context;  // uploads default token-type ids
};

class GpuEmbeddings {
  public:
    // The word table goes up in a type the lookup reads: stored Q8_0, Q4_K
    // and Q6_K blocks as stored (a tied head reads the same copy), other
    // block types as BF16; a requested block type keeps those blocks and
    // makes a dense table Q8_0 (other block types: BF16); a request of F16
    // or U32, or a stored F16 table, F32 (F16 values exactly). A table
    // larger than one storage binding is held as row ranges, which the
    // lookup reads one pass per range. Position and token-type tables go up
    // as F32 when named and present (absent otherwise). Errors: upload
    // errors, and tables whose width differs from the word table's ("{}
    // table has {} columns, the word table {}").
    static Result<GpuEmbeddings> create(const std::shared_ptr<WgpuContext>& ctx,
                                        const ModelWeights& weights, std::string_view word_name,
                                        std::optional<std::string_view> position_name,
                                        std::optional<std::string_view> token_type_name,
                                        std::optional<DType> requested);
    static Result<GpuEmbeddingKernels> create_kernels(const std::shared_ptr<WgpuContext>& ctx);
    // From tables already on the GPU (a word table in F32 or BF16, F32
    // position and token-type tables of its width); stops otherwise.
    static GpuEmbeddings from_tables(GpuTensor word, std::optional<GpuTensor> position,
                                     std::optional<GpuTensor> token_type);

    // Records the lookup and the additions into the frame's encoder with
    // temporaries from its pool; returns the pool tensor holding the result.
    // Position rows read are start_position + position_offset + s. Errors
    // (nothing recorded): positions past the position table ("positions
    // {}..{} exceed the {} rows of the position table"), the upload of the
    // default (all-zero) token-type ids. Stops: ids not of rank 2 ("Input IDs
    // must be 2D"), token-type ids of another shape than the ids, and the
    // primitives' shape checks (a hidden size other than the tables').
    static Result<GpuTensor> forward(const GpuEmbeddingKernels& kernels,
                                     wgpu::CommandEncoder encoder, const GpuEmbeddings& tables,
                                     const GpuTensor& input_ids, const GpuTensor* token_type_ids,
                                     size_t start_position, size_t hidden_size,
                                     size_t position_offset, bool scale, GpuTensorPool& pool);

    const GpuTensor& word_embeddings() const { return word_; }
    const std::optional<GpuTensor>& position_embeddings() const { return position_; }
    const std::optional<GpuTensor>& token_type_embeddings() const { return token_type_; }

  private:
    GpuTensor word_;
    std::optional<GpuTensor> position_;
    std::optional<GpuTensor> token_type_;
};

}  // namespace vemrix
