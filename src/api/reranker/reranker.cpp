/*
 * Wraps a loaded cross encoder and turns its failures into RerankingFailed. The ranking calls all
 * end in rerank_with_options, which fills unset options from the defaults, scores the documents in
 * one model call and passes the scores to rank_scored_documents. score() bypasses the options and
 * returns the model's number as it is.
 */
#include "api/reranker/reranker.h"

#include <utility>

#include "api/model_checks/model_suitability.h"

namespace vemrix {

Reranker::Reranker(std::unique_ptr<CrossEncoder> model, RerankOptions defaults,
                   std::string model_name, std::shared_ptr<WgpuContext> context, bool on_gpu,
                   std::optional<ModelType> model_type)
    : model_(std::move(model)),
      defaults_(defaults),
      model_name_(std::move(model_name)),
      context_(std::move(context)),
      on_gpu_(on_gpu),
      model_type_(model_type) {}

RerankerResult<void> Reranker::validate_model(ModelType model) {
    return validate_reranker_model(model);
}

std::string Reranker::model_name() const {
    if (model_type_) return std::string(model_type_->cli_name());
    return model_name_;
}

RerankerResult<float> Reranker::score(const std::string& query, const std::string& document) const {
    auto score = model_->score_pair(query, document);
    if (!score.ok()) return RerankerError::RerankingFailed(std::move(score).error());
    return *score;
}

RerankerResult<std::vector<RerankResult>> Reranker::rerank_with_options(
    const std::string& query, const std::vector<std::string>& documents,
    const RerankOptions& options) const {
    // An empty list succeeds without running the model.
    if (documents.empty()) return std::vector<RerankResult>{};
    RerankOptions resolved;
    // Each option falls back on its own. With defaults of top_k 10 and a call that sets just
    // threshold 0.5, both limits apply, so a call can replace a default but not switch it off.
    resolved.top_k = options.top_k ? options.top_k : defaults_.top_k;
    resolved.threshold = options.threshold ? options.threshold : defaults_.threshold;
    auto scores = model_->score_documents(query, documents);
    if (!scores.ok()) return RerankerError::RerankingFailed(std::move(scores).error());
    // rank_scored_documents checks that the sizes match; testing here first reports a mismatch as
    // an ordinary error.
    if (scores->size() != documents.size()) {
        return RerankerError::RerankingFailed(
            Error("The cross encoder returned a different number of scores than documents"));
    }
    return rank_scored_documents(*scores, documents, resolved);
}

RerankerResult<std::vector<RerankResult>> Reranker::rerank(
    const std::string& query, const std::vector<std::string>& documents) const {
    return rerank_with_options(query, documents, {});
}

RerankerResult<std::vector<RerankResult>> Reranker::rerank_top_k(
    const std::string& query, const std::vector<std::string>& documents, size_t k) const {
    RerankOptions options;
    // The default threshold still applies, so fewer than k results may return; k = 0 gives an
    // empty ranking.
    options.top_k = k;
    return rerank_with_options(query, documents, options);
}

}  // namespace vemrix
