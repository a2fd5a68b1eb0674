/*
 * Searches an index by keywords, vectors or both, and optionally reorders the hits with a
 * reranker. The builder loads the models and hands them to build_with, which also accepts
 * ready-made ones. A search opens the index and embeds the query side by side, fetches a candidate
 * list that is wider when reranking, rescores it, then applies the threshold and the limit. The
 * embedder and reranker are held through shared pointers to const, and search settings left unset
 * fall back on the Searcher's defaults. search_keywords is a separate road that needs no Searcher
 * or model.
 */
#include "api/searcher/searcher.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>

#include "api/embedder/embedder_embedding.h"
#include "api/reranker/reranker_reranking.h"
#include "api/embedder/embedder_builder.h"
#include "api/reranker/reranker_builder.h"
#include "engine/base/pool.h"
#include "rag/index_reader.h"

namespace vemrix {

namespace {

// Clamps instead of truncating where size_t is 32 bits: 5,000,000,000 becomes 4,294,967,295, not a
// small wrapped number.
size_t to_size(uint64_t n) {
    return static_cast<size_t>(std::min<uint64_t>(n, std::numeric_limits<size_t>::max()));
}

// Positions of `scores` best first: NaN after every number, ties in input order.
std::vector<size_t> rank_scores(const std::vector<float>& scores) {
    // Sorts positions, not scores, so the caller can look up both hit and score. Scores 0.2, NaN,
    // 0.9 give the order 2, 0, 1.
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return score_ranks_before(scores[a], scores[b]);
    });
    return order;
}

}  // namespace

SearcherResult<Searcher> SearcherBuilder::build() && {
    // The value 1 selects the GPU; any other value means CPU.
    const Device on = device == 1 ? Device::Wgpu : Device::Cpu;
    EmbedderBuilder eb(model);
    eb.device = on;
    if (cache_dir) eb.cache_dir = *cache_dir;
    auto embedder = std::move(eb).build();
    if (!embedder.ok()) return SearcherError::EmbedderLoad(std::move(embedder).error());
    std::shared_ptr<const TextReranker> reranker;
    if (reranker_model) {
        // The builder's ranking defaults stay unset. A top_k or threshold there would make the
        // adapter return NaN for the documents cut away.
        RerankerBuilder rb(*reranker_model);
        rb.device = on;
        if (cache_dir) rb.cache_dir = *cache_dir;
        auto built = std::move(rb).build();
        if (!built.ok()) return SearcherError::RerankerLoad(std::move(built).error());
        reranker = std::make_shared<RerankerReranking>(std::move(built).value());
    }
    // Without a reranker_model the pointer is still null here, which is how the Searcher knows
    // that it can't rerank.
    return std::move(*this).build_with(
        std::make_shared<EmbedderEmbedding>(std::move(embedder).value()), std::move(reranker));
}

Searcher SearcherBuilder::build_with(std::shared_ptr<const TextEmbedding> embedder,
                                     std::shared_ptr<const TextReranker> reranker) && {
    Searcher s;
    s.embedder_ = std::move(embedder);
    s.reranker_ = std::move(reranker);
    s.default_top_k_ = default_top_k;
    s.quiet_ = quiet;
    s.default_mode_ = default_mode;
    return s;
}

std::optional<std::string> Searcher::reranker_model_name() const {
    if (!reranker_) return std::nullopt;
    return reranker_->model_name();
}

uint64_t search_candidate_count(uint64_t k, bool reranking, uint64_t document_count) {
    uint64_t n = k;
    // Reranking looks at five times as many candidates, so that good documents ranked just below k
    // can move up. The division guards the product against overflow, which saturates instead. For
    // k = 10 this gives 50, or 30 if the index holds 30 documents.
    if (reranking) n = k > std::numeric_limits<uint64_t>::max() / 5 ? std::numeric_limits<uint64_t>::max() : k * 5;
    return std::min(n, document_count);
}

SearcherResult<std::vector<SearchHit>> Searcher::search_with_options(
    const std::string& index_path, const std::string& query, const SearchOptions& options) const {
    const uint64_t k = options.top_k.value_or(default_top_k_);
    const SearchMode mode = options.mode.value_or(default_mode_);
    // Reranking is on by default when a reranker exists. Asking for it without one is not an
    // error: the search simply runs without it.
    const bool reranking = options.rerank.value_or(reranker_ != nullptr) && reranker_ != nullptr;
    const MetadataFilter* filter = options.filter ? &*options.filter : nullptr;

    // The query's embedding is made while the index is opened; a hybrid
    // search makes its keyword ranking there too, as it needs no query
    // vector, and scans the vectors once the embedding is ready. Failures
    // still report in the order: the index, the dimensions, the embedding.
    Result<IndexReader> opened = make_error("index not opened");
    std::optional<Ranking> keywords;
    auto open_index = [&] {
        // Segments unchanged since an earlier search are reused; anything
        // that changed on disk is opened afresh.
        opened = IndexReader::open(index_path, &SegmentCache::shared());
        // Runs inside the parallel part, so a failed open must be caught here before the reader is
        // used; the error itself is reported after the join.
        if (mode == SearchMode::Hybrid && opened.ok()) {
            const size_t n =
                to_size(search_candidate_count(k, reranking, opened->total_docs()));
            keywords = opened->hybrid_keywords(query, n, filter);
        }
    };
    std::optional<EmbedderResult<std::vector<std::vector<float>>>> encoded;
    if (mode == SearchMode::Keyword) {
        open_index();
    } else {
        // The two closures write to different locals, opened and keywords in one and encoded in
        // the other, so they need no lock. Those locals are captured by reference and read right
        // after, so both closures must have finished when join returns.
        pool::join(open_index, [&] {
            const std::string_view text = query;
            encoded = embedder_->encode_batch(std::span<const std::string_view>(&text, 1));
        });
    }
    if (!opened.ok()) return SearcherError::SearchFailed(std::move(opened).error());
    const IndexReader& reader = *opened;
    // Applies in keyword mode as well, although no query vector is made there.
    if (reader.config().dimension != embedder_->dimension())
        return SearcherError::DimensionMismatch(reader.config().dimension, embedder_->dimension());
    // Same inputs as the count inside open_index, so the keyword ranking and the final hybrid step
    // work with an equal n.
    const size_t n = to_size(search_candidate_count(k, reranking, reader.total_docs()));

    std::vector<float> vector;
    // encoded stays empty in keyword mode, and the search then receives an empty vector.
    if (encoded) {
        if (!encoded->ok()) return SearcherError::EmbedderLoad(std::move(*encoded).error());
        if ((*encoded)->size() != 1)
            return SearcherError::SearchFailed(make_error(
                "the embedding model returned {} vectors for one query", (*encoded)->size()));
        vector = std::move((**encoded)[0]);
    }
    // keywords is set for a hybrid search alone; the other modes do all their work in search().
    std::vector<SearchHit> hits = keywords ? reader.hybrid_finish(*keywords, vector, n, filter)
                                           : reader.search(mode, query, vector, n, filter);

    if (reranking && !hits.empty()) {
        std::vector<std::string_view> documents;
        documents.reserve(hits.size());
        // These views point into the text of hits, so hits must not be changed until scoring is
        // done.
        for (const SearchHit& h : hits) documents.push_back(h.text);
        auto scores = reranker_->score(query, documents);
        if (!scores.ok()) return SearcherError::RerankerLoad(std::move(scores).error());
        if (scores->size() != hits.size())
            return SearcherError::SearchFailed(make_error(
                "the reranker returned {} scores for {} documents", scores->size(), hits.size()));
        const std::vector<size_t> order = rank_scores(*scores);
        std::vector<SearchHit> reranked;
        reranked.reserve(std::min(order.size(), to_size(k)));
        // Cuts to k while copying, so the surplus candidates are dropped here. Each hit's
        // retrieval score is replaced by the reranker's.
        for (size_t i = 0; i < order.size() && i < k; ++i) {
            SearchHit h = hits[order[i]];
            h.score = (*scores)[order[i]];
            reranked.push_back(std::move(h));
        }
        hits = std::move(reranked);
    }
    if (options.threshold) {
        const float t = *options.threshold;
        // Written as a negated >= so that a NaN score is dropped too; h.score < t would keep it.
        // After reranking, the threshold is compared with the reranker's scores, and since the
        // list is already cut to k, dropped hits are not replaced by lower candidates.
        std::erase_if(hits, [t](const SearchHit& h) { return !(h.score >= t); });
    }
    // Compared as 64-bit values first, so the conversion to size_t happens only when k is below
    // the current size.
    if (hits.size() > k) hits.resize(to_size(k));
    return hits;
}

SearcherResult<std::vector<SearchHit>> search_keywords(const std::string& index_path,
                                                       const std::string& query, uint64_t top_k) {
    auto reader = IndexReader::open(index_path, &SegmentCache::shared());
    if (!reader.ok()) return SearcherError::SearchFailed(std::move(reader).error());
    // A top_k above the document count is lowered to it, so a huge value asks for no more than the
    // index holds.
    return reader->search_keyword(query, to_size(std::min(top_k, reader->total_docs())));
}

}  // namespace vemrix
