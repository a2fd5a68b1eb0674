// Embedder: a loaded sentence-embedding model that turns texts into vectors.
// Built by EmbedderBuilder (embedder_builder.h); read-only afterwards, so
// several threads may encode with one embedder at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors/embedder_error.h"
#include "engine/hub/registry.h"
#include "engine/pooling/pooling.h"
#include "models/sentence_encoder/sentence_encoder.h"

namespace vemrix {

// Per-call options of the embedder's operations, and the embedder's own
// defaults. Unset fields fall through: the call's, else the embedder's,
// else normalisation on and mean pooling.
struct EmbedOptions {
    std::optional<bool> normalize;
    std::optional<PoolingStrategy> pooling;
};

class Embedder {
  public:
    Embedder(std::unique_ptr<SentenceEncoder> model, EmbedOptions defaults, bool on_gpu,
             ModelType model_type);

    // Suitability of a catalogue type: encoder architectures only.
    static EmbedderResult<void> validate_model(ModelType model);
    // The catalogue type a model directory is treated as (its config.json family).
    static EmbedderResult<ModelType> detect_model_type(const std::filesystem::path& dir);

    EmbedderResult<std::vector<float>> encode(const std::string& text) const;
    EmbedderResult<std::vector<float>> encode_with_options(const std::string& text,
                                                           const EmbedOptions& options) const;
    // One vector per text, in input order; the list is one batch (padded to
    // its longest member, padding masked out).
    EmbedderResult<std::vector<std::vector<float>>> encode_batch(
        const std::vector<std::string>& texts) const;
    EmbedderResult<std::vector<std::vector<float>>> encode_batch_with_options(
        const std::vector<std::string>& texts, const EmbedOptions& options) const;
    // Cosine similarity of the two texts' vectors, both encoded in one batch
    // with the embedder's defaults.
    EmbedderResult<float> similarity(const std::string& a, const std::string& b) const;

    // The length of every vector (the encoder's hidden size).
    size_t dimension() const { return dimension_; }
    // The catalogue key of the model type (for a directory, of the type its
    // family maps to).
    std::string_view model_name() const { return model_type_.cli_name(); }
    ModelType model_type() const { return model_type_; }
    bool on_gpu() const { return on_gpu_; }
    const EmbedOptions& defaults() const { return defaults_; }
    const SentenceEncoder& model() const { return *model_; }

  private:
    EncodeOptions resolve(const EmbedOptions& options) const;

    std::unique_ptr<SentenceEncoder> model_;
    EmbedOptions defaults_;
    bool on_gpu_ = false;
    ModelType model_type_;
    size_t dimension_ = 0;
};

}  // namespace vemrix
