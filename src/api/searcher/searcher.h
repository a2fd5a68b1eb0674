// Searcher: answers queries over an index directory by meaning, by keywords
// or both, optionally rescored by a cross encoder and cut by a score
// threshold. The index is opened anew by every search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/embedder/text_embedding.h"
#include "api/reranker/text_reranker.h"
#include "api/errors/searcher_error.h"
#include "rag/metadata_filter.h"
#include "search/types.h"

namespace vemrix {

// Per-call settings; an unset field takes the searcher's default.
struct SearchOptions {
    std::optional<SearchMode> mode;
    std::optional<uint64_t> top_k;
    // Unset: on exactly when the searcher holds a reranker.
    std::optional<bool> rerank;
    // Hits scoring below it (or not a number) are removed.
    std::optional<float> threshold;
    std::optional<MetadataFilter> filter;
};

class Searcher;

class SearcherBuilder {
  public:
    explicit SearcherBuilder(std::string model_key) : model(std::move(model_key)) {}
    // A later call replaces an earlier key.
    SearcherBuilder& reranker(std::string model_key) {
        reranker_model = std::move(model_key);
        return *this;
    }
    // Builds the embedder for `model`, then, when a reranker key is set, the
    // reranker (both on `device`, with `cache_dir`, downloading what is
    // missing); a reranker failure releases the embedder.
    SearcherResult<Searcher> build() &&;
    // Assembles the searcher around already built models.
    Searcher build_with(std::shared_ptr<const TextEmbedding> embedder,
                        std::shared_ptr<const TextReranker> reranker) &&;

    std::string model;
    std::optional<std::string> cache_dir;
    std::optional<std::string> reranker_model;
    uint64_t default_top_k = 10;
    uint8_t device = 0;
    bool quiet = false;
    SearchMode default_mode = SearchMode::Hybrid;
};

class Searcher {
  public:
    SearcherResult<std::vector<SearchHit>> search_with_options(const std::string& index_path,
                                                               const std::string& query,
                                                               const SearchOptions& options) const;
    SearcherResult<std::vector<SearchHit>> search(const std::string& index_path,
                                                  const std::string& query) const {
        return search_with_options(index_path, query, SearchOptions{});
    }

    SearchMode default_mode() const { return default_mode_; }
    uint64_t default_top_k() const { return default_top_k_; }
    bool has_reranker() const { return reranker_ != nullptr; }
    bool quiet() const { return quiet_; }
    std::string model_name() const { return embedder_->model_name(); }
    std::optional<std::string> reranker_model_name() const;
    const TextEmbedding& embedder() const { return *embedder_; }

  private:
    friend class SearcherBuilder;
    Searcher() = default;

    std::shared_ptr<const TextEmbedding> embedder_;
    std::shared_ptr<const TextReranker> reranker_;
    uint64_t default_top_k_ = 10;
    bool quiet_ = false;
    SearchMode default_mode_ = SearchMode::Hybrid;
};

// BM25-only search over an index, no model involved: the best `top_k` hits.
SearcherResult<std::vector<SearchHit>> search_keywords(const std::string& index_path,
                                                       const std::string& query, uint64_t top_k);

// The candidate count a search asks the index for: k, or 5 x k when
// reranking, saturating, and never more than the index holds.
uint64_t search_candidate_count(uint64_t k, bool reranking, uint64_t document_count);

}  // namespace vemrix
