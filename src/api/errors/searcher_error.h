// SearcherError: the failures of building a Searcher and of its searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/errors/task_error_base.h"
#include "api/errors/embedder_error.h"
#include "api/errors/reranker_error.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

// A new kind needs its own case in to_string(), or its text is empty.
enum class SearcherErrorKind {
    IndexNotFound,
    EmbedderLoad,
    RerankerLoad,
    DimensionMismatch,
    SearchFailed,
};

// Which C call reports the error: searcher creation, a search, or a
// keyword-only search.
enum class SearcherCall { New, Search, Keywords };

// Adds to the base fields what only some kinds carry: a wrapped embedder or reranker error, or two
// dimensions. Each factory fills just the parts its kind uses.
class SearcherError : public TaskErrorBase<SearcherErrorKind> {
  public:
    static SearcherError IndexNotFound(std::string path) {
        return SearcherError(Kind::IndexNotFound, std::move(path), std::nullopt);
    }
    // The wrapped error is set after construction because the constructor takes only a path and a
    // source. Keeping its own type lets callers still read its kind and model.
    static SearcherError EmbedderLoad(EmbedderError e) {
        SearcherError out(Kind::EmbedderLoad, {}, std::nullopt);
        out.embedder_.emplace(std::move(e));
        return out;
    }
    static SearcherError RerankerLoad(RerankerError e) {
        SearcherError out(Kind::RerankerLoad, {}, std::nullopt);
        out.reranker_.emplace(std::move(e));
        return out;
    }
    // The index's dimension comes first and the model's second, as the display text prints them:
    // (384, 768) reads "index expects 384, model produces 768".
    static SearcherError DimensionMismatch(std::uint64_t expected, std::uint64_t actual) {
        SearcherError out(Kind::DimensionMismatch, {}, std::nullopt);
        out.expected_ = expected;
        out.actual_ = actual;
        return out;
    }
    static SearcherError SearchFailed(Error source) {
        return SearcherError(Kind::SearchFailed, {}, std::move(source));
    }

    // Null unless the error was built by EmbedderLoad. The pointer refers into this object, so it
    // must not outlive it.
    const EmbedderError* embedder_error() const { return embedder_ ? &*embedder_ : nullptr; }
    const RerankerError* reranker_error() const { return reranker_ ? &*reranker_ : nullptr; }
    // Both dimensions are 0 unless the kind is DimensionMismatch.
    std::uint64_t expected_dimension() const { return expected_; }
    std::uint64_t actual_dimension() const { return actual_; }

    std::string to_string() const;
    StatusCode status_code(SearcherCall call) const;

  private:
    // The path goes into the base's text field, where path() reads it, and the model name stays
    // empty.
    SearcherError(Kind kind, std::string path, std::optional<Error> source)
        : TaskErrorBase(kind, {}, std::move(path), std::move(source)) {}
    std::optional<EmbedderError> embedder_;
    std::optional<RerankerError> reranker_;
    std::uint64_t expected_ = 0;
    std::uint64_t actual_ = 0;
};

template <typename T>
using SearcherResult = Result<T, SearcherError>;

}  // namespace vemrix
