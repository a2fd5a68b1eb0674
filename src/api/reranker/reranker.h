// Reranker: a loaded cross encoder that scores (query, document) pairs and
// ranks documents against a query. Read-only after construction, so several
// threads may use one reranker at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/reranker/rerank_result.h"
#include "api/errors/reranker_error.h"
#include "engine/gpu/device/context.h"
#include "engine/hub/registry.h"
#include "models/cross_encoder/cross_encoder.h"

namespace vemrix {

class Reranker {
  public:
    Reranker(std::unique_ptr<CrossEncoder> model, RerankOptions defaults, std::string model_name,
             std::shared_ptr<WgpuContext> context, bool on_gpu,
             std::optional<ModelType> model_type);

    // Suitability of a catalogue type: encoders whose task is not Embedding.
    static RerankerResult<void> validate_model(ModelType model);

    // The score of one pair; "No score returned" when the model yields none.
    RerankerResult<float> score(const std::string& query, const std::string& document) const;
    // Every document scored in one batch, ranked best first (ties in input
    // order, NaN last), then the threshold and the result limit applied.
    RerankerResult<std::vector<RerankResult>> rerank_with_options(
        const std::string& query, const std::vector<std::string>& documents,
        const RerankOptions& options) const;
    RerankerResult<std::vector<RerankResult>> rerank(
        const std::string& query, const std::vector<std::string>& documents) const;
    RerankerResult<std::vector<RerankResult>> rerank_top_k(
        const std::string& query, const std::vector<std::string>& documents, size_t k) const;

    // The catalogue key when the model came from the catalogue, else the
    // directory's last component (or "custom").
    std::string model_name() const;
    const std::optional<ModelType>& model_type() const { return model_type_; }
    bool on_gpu() const { return on_gpu_; }
    const RerankOptions& defaults() const { return defaults_; }

  private:
    std::unique_ptr<CrossEncoder> model_;
    RerankOptions defaults_;
    std::string model_name_;
    std::shared_ptr<WgpuContext> context_;
    bool on_gpu_ = false;
    std::optional<ModelType> model_type_;
};

}  // namespace vemrix
