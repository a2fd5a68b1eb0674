// IndexerError: the failures of building an Indexer and of its runs, and of
// index information and deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/errors/task_error_base.h"
#include "api/errors/embedder_error.h"
#include "api/errors/status_code.h"
#include "engine/base/result.h"

namespace vemrix {

enum class IndexerErrorKind {
    NoInputPaths,
    PathNotFound,
    IndexExists,
    IndexNotFound,
    EmbedderLoad,
    IndexingFailed,
    DimensionMismatch,
    Cancelled,
    IndexDamaged,
};

// Which C call reports the error: indexer creation, a create/add run,
// index information or index deletion.
enum class IndexerCall { New, Run, Info, Delete };

class IndexerError : public TaskErrorBase<IndexerErrorKind> {
  public:
    static IndexerError NoInputPaths() {
        return IndexerError(Kind::NoInputPaths, {}, std::nullopt);
    }
    static IndexerError PathNotFound(std::string path) {
        return IndexerError(Kind::PathNotFound, std::move(path), std::nullopt);
    }
    static IndexerError IndexExists(std::string path) {
        return IndexerError(Kind::IndexExists, std::move(path), std::nullopt);
    }
    static IndexerError IndexNotFound(std::string path) {
        return IndexerError(Kind::IndexNotFound, std::move(path), std::nullopt);
    }
    static IndexerError EmbedderLoad(EmbedderError e) {
        IndexerError out(Kind::EmbedderLoad, {}, std::nullopt);
        out.embedder_.emplace(std::move(e));
        return out;
    }
    static IndexerError IndexingFailed(Error source) {
        return IndexerError(Kind::IndexingFailed, {}, std::move(source));
    }
    static IndexerError DimensionMismatch(std::uint64_t index, std::uint64_t model) {
        IndexerError out(Kind::DimensionMismatch, {}, std::nullopt);
        out.index_dim_ = index;
        out.model_dim_ = model;
        return out;
    }
    static IndexerError Cancelled() { return IndexerError(Kind::Cancelled, {}, std::nullopt); }
    // An index that cannot be read whole: its config.json, or a segment (the
    // source names the segment and the file).
    static IndexerError IndexDamaged(std::string path, Error source) {
        return IndexerError(Kind::IndexDamaged, std::move(path), std::move(source));
    }

    // The wrapped embedder error of EmbedderLoad; none for the other kinds.
    const EmbedderError* embedder_error() const { return embedder_ ? &*embedder_ : nullptr; }
    // The two dimensions of DimensionMismatch (0 for the other kinds).
    std::uint64_t index_dimension() const { return index_dim_; }
    std::uint64_t model_dimension() const { return model_dim_; }

    std::string to_string() const;
    StatusCode status_code(IndexerCall call) const;

  private:
    IndexerError(Kind kind, std::string path, std::optional<Error> source)
        : TaskErrorBase(kind, {}, std::move(path), std::move(source)) {}
    std::optional<EmbedderError> embedder_;
    std::uint64_t index_dim_ = 0;
    std::uint64_t model_dim_ = 0;
};

template <typename T>
using IndexerResult = Result<T, IndexerError>;

}  // namespace vemrix
