// Indexer: builds document indexes from files and directory trees and adds
// further documents to existing ones, with progress reports and cancellation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/embedder/text_embedding.h"
#include "api/indexer/index_progress.h"
#include "api/errors/indexer_error.h"
#include "rag/document_loader.h"
#include "rag/index_writer.h"
#include "search/types.h"

namespace vemrix {

// What a successful creation reports, in this order.
struct IndexStats {
    uint64_t documents_indexed = 0;
    uint64_t chunks_created = 0;
    uint64_t dimension = 0;
    uint64_t size_bytes = 0;
    uint64_t files_processed = 0;
    uint64_t files_failed = 0;
    uint64_t elapsed_ms = 0;
};

class Indexer;

class IndexerBuilder {
  public:
    explicit IndexerBuilder(std::string model_key);

    // Appends each entry lower-cased with every leading "." removed.
    IndexerBuilder& extensions(const std::vector<std::string>& entries);
    // Appends the glob pattern unchanged.
    IndexerBuilder& exclude(std::string pattern);

    // Builds the embedder for the model key (its own download messages are
    // not silenced by `quiet`) and assembles the indexer.
    IndexerResult<Indexer> build() &&;
    // Assembles the indexer around an already built embedding model.
    Indexer build_with(std::shared_ptr<const TextEmbedding> embedder) &&;

    std::string model;
    std::optional<std::string> cache_dir;
    uint8_t device = 0;
    uint64_t chunk_size = 512;
    uint64_t chunk_overlap = 50;
    uint64_t max_docs_per_segment = 10000;
    uint64_t batch_size = 32;
    std::vector<std::string> extension_list;
    std::vector<std::string> exclude_patterns;
    std::optional<uint64_t> max_file_size = uint64_t{10485760};
    bool recursive = true;
    bool include_hidden = false;
    bool quiet = false;
    IndexProgressHook progress;
    CancelFlag cancel;
};

class Indexer {
  public:
    // A new index at `index_path` from `inputs`. With `force`, an existing
    // index there is replaced, but only a real index (its config.json reads
    // as an index configuration) that holds none of the inputs, and only
    // after the inputs were found.
    IndexerResult<IndexStats> create(const std::string& index_path,
                                     const std::vector<std::string>& inputs, bool force) const;
    IndexerResult<IndexStats> create_with_hooks(const std::string& index_path,
                                                const std::vector<std::string>& inputs, bool force,
                                                const IndexRunHooks& hooks) const;

    // Adds the documents of `inputs` to the index at `index_path`; the count added.
    IndexerResult<uint64_t> add(const std::string& index_path,
                                const std::vector<std::string>& inputs) const;
    IndexerResult<uint64_t> add_with_hooks(const std::string& index_path,
                                           const std::vector<std::string>& inputs,
                                           const IndexRunHooks& hooks) const;

    // The files a run over `inputs` reads (nothing inside `own_index`).
    IndexerResult<std::vector<std::filesystem::path>> discover_files(
        const std::vector<std::string>& inputs,
        const std::optional<std::filesystem::path>& own_index = std::nullopt) const;
    bool is_supported_file(const std::filesystem::path& path) const;
    bool is_cancelled() const;
    // total 0 means absent.
    void report_progress(IndexStage stage, uint64_t current, uint64_t total,
                         std::optional<std::string_view> message) const;

    uint64_t chunk_size() const { return loader_.chunk_size; }
    uint64_t chunk_overlap() const { return loader_.chunk_overlap; }
    uint64_t batch_size() const { return batch_size_; }
    uint64_t max_docs_per_segment() const { return max_docs_per_segment_; }
    uint64_t dimension() const { return embedder_->dimension(); }
    std::string model_name() const { return embedder_->model_name(); }
    const LoaderConfig& loader_config() const { return loader_; }
    const TextEmbedding& embedder() const { return *embedder_; }

  private:
    friend class IndexerBuilder;
    Indexer() = default;

    struct RunCounts {
        uint64_t documents = 0;
        uint64_t chunks = 0;
        uint64_t files_processed = 0;
        uint64_t files_failed = 0;
    };
    // Reads, splits, embeds and stores every file; the last partial batch is
    // embedded without a cancellation check.
    IndexerResult<RunCounts> index_files(IndexWriter& writer,
                                         const std::vector<std::filesystem::path>& files,
                                         const IndexRunHooks& hooks) const;
    // Embeds the batch once and hands every text with its vector and metadata
    // to the writer; the number of texts the batch held.
    IndexerResult<uint64_t> index_batch(IndexWriter& writer, std::vector<std::string>& texts,
                                        std::vector<Metadata>& metadata) const;
    IndexRunHooks own_hooks() const;

    std::shared_ptr<const TextEmbedding> embedder_;
    LoaderConfig loader_;
    uint64_t max_docs_per_segment_ = 10000;
    uint64_t batch_size_ = 32;
    IndexProgressHook progress_;
    CancelFlag cancel_;
    bool quiet_ = false;
};

}  // namespace vemrix
