// LoadedEmbeddings: a model's token-embedding tables on the CPU, the GPU or
// both, and the turn of a model input into embedded hidden states on the
// device that holds the tables.
//
// Token ids on the CPU are embedded on the CPU when the record holds CPU
// tables (and the result uploaded), else uploaded and embedded on the GPU;
// token ids on the GPU are embedded on the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/base/ndarray.h"
#include "engine/base/result.h"
#include "engine/layer_weights/embedding_tables.h"
#include "engine/gpu/layers/embeddings.h"
#include "engine/gpu/device/tensor.h"
#include "engine/gpu/device/tensor_pool.h"
#include "engine/gpu/device/context.h"
#include "engine/tensor/dtype.h"
#include "engine/weights/model_weights.h"

namespace vemrix {

struct EmbeddingConfig {
    std::string word_embedding;                       // [vocab, H]
    std::optional<std::string> position_embedding;    // [positions, H]
    std::optional<std::string> token_type_embedding;  // [types, H]
    size_t hidden_size = 0;
    // Added to every position before the position table is read (2 for
    // RoBERTa-style and MPNet models).
    size_t position_offset = 0;
    // Multiply the word rows by √H.
    bool scale_embeddings = false;
};

// The input of `LoadedEmbeddings::embed`.
struct TokensGpu {
    GpuTensor ids;  // U32 [batch, seq]
};
struct TokensCpu {
    Array<uint32_t> ids;  // [batch, seq]
};
struct HiddenGpu {
    GpuTensor hidden;  // F32 [batch, seq, H]
};
struct HiddenCpu {
    ArrayF32 hidden;  // [batch, seq, H], any memory layout
};
using ModelInput = std::variant<TokensGpu, TokensCpu, HiddenGpu, HiddenCpu>;

class LoadedEmbeddings {
  public:
    // Loads the tables on the CPU and/or the GPU; `dtype` is the element type
    // to keep the word table in. Errors: "GPU embeddings require
    // WgpuContext" (GPU asked without a context), "must load embeddings to
    // at least one device", and the table constructors' own.
    static Result<LoadedEmbeddings> load(std::shared_ptr<WgpuContext> context,
                                         const ModelWeights& weights, EmbeddingConfig config,
                                         bool load_cpu, bool load_gpu, std::optional<DType> dtype);
    // A record over the GPU tables and kernels of `source` (the same
    // buffers: no second copy) and, when given, the CPU tables of `cpu`.
    static LoadedEmbeddings sharing_gpu(const LoadedEmbeddings& source,
                                        std::optional<LoadedEmbeddings> cpu = std::nullopt);
    // From CPU tables already built (tests, derived loaders).
    static LoadedEmbeddings from_cpu(CpuEmbeddings cpu, EmbeddingConfig config,
                                     std::shared_ptr<WgpuContext> context = nullptr);

    // The embedded input as a GPU tensor recorded into the caller's frame.
    // `position` counts the tokens before the input in its sequences (0 for
    // an encoder); it is added to the configured offset.
    Result<GpuTensor> embed(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                            const ModelInput& input, const ModelInput* token_types,
                            size_t position) const;

    // ids [batch, seq] -> [batch, seq, H] on the CPU at the configured
    // offset. Token types, when given, must have the ids' shape and lie inside
    // the token-type table; without them every token has type 0. Errors:
    // "embeddings not loaded on CPU", shape and range errors.
    Result<ArrayF32> embed_cpu(const Array<uint32_t>& ids,
                               const Array<uint32_t>* token_type_ids) const;

    // The ids against the word table ("token id {} is outside the
    // vocabulary of {} entries", as the CPU decoders check them) and the
    // token types, when given, as check_token_types; the GPU lookup checks
    // nothing itself.
    Status check_ids(const Array<uint32_t>& ids, const Array<uint32_t>* token_type_ids) const;
    // Token types against the token-type table, when there is one ("Token
    // type ID {} is out of range [0, {})", as the CPU lookup checks them).
    // An id past the word table gives a zero row on both devices.
    Status check_token_types(const Array<uint32_t>& token_type_ids) const;
    // Rows of the word table (0 without tables).
    size_t vocab_size() const;

    bool has_cpu() const { return cpu_.has_value(); }
    bool has_gpu() const { return gpu_.has_value(); }
    const std::optional<GpuEmbeddings>& gpu() const { return gpu_; }
    const std::optional<CpuEmbeddings>& cpu() const { return cpu_; }
    const EmbeddingConfig& config() const { return config_; }
    const std::shared_ptr<WgpuContext>& context() const { return context_; }

  private:
    LoadedEmbeddings(std::optional<CpuEmbeddings> cpu, EmbeddingConfig config,
                     std::shared_ptr<WgpuContext> context)
        : cpu_(std::move(cpu)), config_(std::move(config)), context_(std::move(context)) {}

    Result<ArrayF32> cpu_forward(const Array<uint32_t>& ids, const Array<uint32_t>* token_type_ids,
                                 size_t offset) const;

    Result<GpuTensor> gpu_forward(wgpu::CommandEncoder encoder, GpuTensorPool& pool,
                                  const GpuTensor& ids, const GpuTensor* token_types,
                                  size_t position) const;

    std::optional<CpuEmbeddings> cpu_;
    EmbeddingConfig config_;
    std::shared_ptr<WgpuContext> context_;
    // Present together: the tables on the GPU and their kernels.
    std::optional<GpuEmbeddings> gpu_;
    std::optional<GpuEmbeddingKernels> gpu_kernels_;
};

}  // namespace vemrix
