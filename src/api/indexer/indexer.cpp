/*
 * Builds and extends indexes on disk. Inputs are expanded to files, files are split into chunks,
 * and chunks are embedded in batches and handed to an index writer, which is committed at the end
 * of the run. Creation and append share that path through index_files and index_batch, and differ
 * in how they check or clear the directory beforehand. Both take the write lock before they judge
 * what is at the path, then move it into the writer. A file that fails to load is counted and
 * skipped, while an embedding, writing or cancellation error returns before the commit.
 */
#include "api/indexer/indexer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "api/embedder/embedder_builder.h"
#include "api/embedder/embedder_embedding.h"
#include "api/indexer/file_discovery.h"
#include "engine/files/file_paths.h"
#include "engine/hub/registry.h"
#include "rag/index_files.h"
#include "rag/index_lock.h"
#include "rag/segment_cache.h"

namespace vemrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiscovering = "Discovering files...";

// The splitter's refusal of the chunk settings, if any.
std::optional<Error> splitter_refusal(const LoaderConfig& c) {
    // index_files asks this before it makes a loader or reads a file, so settings the splitter
    // refuses end the run with a single error.
    const SplitterConfig sc{c.chunk_size, c.chunk_overlap, c.clean_markdown};
    if (auto problem = sc.validate()) return make_error("Invalid SplitterConfig: {}", *problem);
    return std::nullopt;
}

// The write lock of the index at `path`, waited for with the run's
// cancellation check.
IndexerResult<IndexWriteLock> lock_index(const std::string& path, IndexWriteLock::WhenMissing missing,
                                         const IndexRunHooks& hooks) {
    // Stays empty when the run has no cancellation check. Otherwise the lambda borrows `hooks` by
    // reference, so it must not be used after this call returns.
    std::function<bool()> cancelled;
    if (hooks.cancelled) cancelled = [&hooks] { return hooks.is_cancelled(); };
    auto lock = IndexWriteLock::acquire(path, missing, cancelled);
    if (lock.ok()) return std::move(lock).value();
    // The failure kind travels as a detail of the error. Missing and Cancelled get their own error
    // for the caller; another kind, or an error without this detail, is passed on as
    // IndexingFailed.
    const IndexLockFailure* why = lock.error().detail<IndexLockFailure>();
    if (why && *why == IndexLockFailure::Missing) return IndexerError::IndexNotFound(path);
    if (why && *why == IndexLockFailure::Cancelled) return IndexerError::Cancelled();
    return IndexerError::IndexingFailed(std::move(lock).error());
}

// Whether `path` holds nothing (but the write lock's file, see below).
bool directory_is_empty(const std::string& path) {
    // A directory that cannot be listed counts as not empty: the error skips or ends the loop and
    // the last line then yields false. Creation without force therefore refuses such a path with
    // IndexExists.
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != kWriteLockFile) return false;
    return !ec;
}

// Removes everything inside `dir`, leaving the directory itself and the
// write lock's file (held by this writer where the file system keeps no
// locks).
Status remove_directory_contents(const std::string& dir) {
    // `ec` belongs to the listing and `rm` to a single entry, so that a removal does not overwrite
    // the state the loop tests. The first entry that cannot be removed ends the work, leaving the
    // directory partly emptied.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == kWriteLockFile) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm) return make_error("failed to remove {}: {}", it->path().string(), rm.message());
    }
    if (ec) return make_error("failed to remove {}: {}", dir, ec.message());
    return {};
}

}  // namespace

// ---- builder ---------------------------------------------------------------

IndexerBuilder::IndexerBuilder(std::string model_key) : model(std::move(model_key)) {}

IndexerBuilder& IndexerBuilder::extensions(const std::vector<std::string>& entries) {
    // "..MD" is stored as "md" and "tar.gz" keeps its inner dot. An entry that is empty or made of
    // dots alone is stored as an empty string. Repeated calls add to the list, duplicates
    // included.
    for (const std::string& e : entries) {
        std::string lower = unicode_lowercase(e);
        const size_t first = lower.find_first_not_of('.');
        extension_list.push_back(first == std::string::npos ? std::string() : lower.substr(first));
    }
    return *this;
}

IndexerBuilder& IndexerBuilder::exclude(std::string pattern) {
    exclude_patterns.push_back(std::move(pattern));
    return *this;
}

IndexerResult<Indexer> IndexerBuilder::build() && {
    EmbedderBuilder eb(model);
    // 1 selects Wgpu and any other value selects Cpu, so an unknown number is not an error.
    eb.device = device == 1 ? Device::Wgpu : Device::Cpu;
    if (cache_dir) eb.cache_dir = *cache_dir;
    auto embedder = std::move(eb).build();
    if (!embedder.ok()) return IndexerError::EmbedderLoad(std::move(embedder).error());
    // The settings are moved on from here, which is why the model key was copied into the
    // embedder's builder rather than moved out of this one.
    return std::move(*this).build_with(
        std::make_shared<EmbedderEmbedding>(std::move(embedder).value()));
}

// Leaves the builder spent, since its lists and hooks are moved out. `embedder` must not be null:
// the indexer dereferences it without a check.
Indexer IndexerBuilder::build_with(std::shared_ptr<const TextEmbedding> embedder) && {
    Indexer ix;
    ix.embedder_ = std::move(embedder);
    ix.loader_.max_file_size = max_file_size;
    ix.loader_.extensions = std::move(extension_list);
    ix.loader_.exclude_patterns = std::move(exclude_patterns);
    ix.loader_.chunk_size = chunk_size;
    ix.loader_.chunk_overlap = chunk_overlap;
    ix.loader_.recursive = recursive;
    ix.loader_.include_hidden = include_hidden;
    // `quiet` is stored twice: here for the loader, and below in quiet_, which index_files tests
    // before it prints a warning.
    ix.loader_.quiet = quiet;
    ix.max_docs_per_segment_ = max_docs_per_segment;
    ix.batch_size_ = batch_size;
    ix.progress_ = std::move(progress);
    ix.cancel_ = std::move(cancel);
    ix.quiet_ = quiet;
    return ix;
}

// ---- small pieces ------------------------------------------------------------

IndexerResult<std::vector<fs::path>> Indexer::discover_files(
    const std::vector<std::string>& inputs, const std::optional<fs::path>& own_index) const {
    return collect_files(loader_, inputs, own_index);
}

bool Indexer::is_supported_file(const fs::path& path) const {
    return matches_extension(loader_.extensions, path);
}

bool Indexer::is_cancelled() const {
    // Reads the flag given to the builder; without one the answer is false. Runs started with
    // caller hooks ask those hooks instead, so this answer can differ from what stops such a run.
    return cancel_ ? cancel_->load(std::memory_order_acquire) : false;
}

void Indexer::report_progress(IndexStage stage, uint64_t current, uint64_t total,
                              std::optional<std::string_view> message) const {
    // Goes through a temporary IndexRunHooks to share its rules: nothing happens without a
    // progress hook, and a total of 0 is passed on as absent. The empty cancellation function is
    // not called on this path.
    IndexRunHooks{progress_, nullptr}.report(stage, current, total, message);
}

IndexRunHooks Indexer::own_hooks() const {
    IndexRunHooks h;
    h.progress = progress_;
    if (cancel_) {
        // The lambda holds its own shared pointer rather than `this`, so the flag stays alive as
        // long as the hooks do.
        CancelFlag flag = cancel_;
        h.cancelled = [flag] { return flag->load(std::memory_order_acquire); };
    }
    return h;
}

// ---- the shared pipeline -----------------------------------------------------

IndexerResult<uint64_t> Indexer::index_batch(IndexWriter& writer, std::vector<std::string>& texts,
                                             std::vector<Metadata>& metadata) const {
    const size_t n = texts.size();
    // The views borrow the strings in `texts`, which must stay unchanged until the model has
    // answered. That is why the batch is moved out further down.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto vectors = embedder_->encode_batch(views);
    if (!vectors.ok()) return IndexerError::EmbedderLoad(std::move(vectors).error());
    // A model that answers with another number of vectors than texts would
    // leave documents without vectors (or vectors without documents).
    if (vectors->size() != n)
        return IndexerError::IndexingFailed(
            make_error("the embedding model returned {} vectors for {} texts", vectors->size(), n));
    // Hands both vectors back empty but with their old capacity, so the next batch needs no new
    // allocation. index_files relies on them being empty: leftover texts would be embedded a
    // second time.
    std::vector<std::string> batch_texts = std::move(texts);
    std::vector<Metadata> batch_meta = std::move(metadata);
    texts.clear();
    metadata.clear();
    texts.reserve(batch_texts.capacity());
    metadata.reserve(batch_meta.capacity());
    // The second bound keeps the loop from reading past the metadata. index_files pushes a text
    // and its metadata together, so there both have the same length.
    for (size_t i = 0; i < n && i < batch_meta.size(); ++i) {
        Status st = writer.add(batch_texts[i], (*vectors)[i], batch_meta[i]);
        if (!st.ok()) return IndexerError::IndexingFailed(std::move(st).error());
    }
    return static_cast<uint64_t>(n);
}

IndexerResult<Indexer::RunCounts> Indexer::index_files(IndexWriter& writer,
                                                       const std::vector<fs::path>& files,
                                                       const IndexRunHooks& hooks) const {
    if (hooks.is_cancelled()) return IndexerError::Cancelled();
    if (auto refusal = splitter_refusal(loader_)) return IndexerError::IndexingFailed(*refusal);
    const DocumentLoader loader(loader_);
    RunCounts counts;
    // Limits the reservation, not the batch: a batch size of 32 reserves 32 places and one of
    // 1,000,000 reserves 65,536, yet the batch is still sent at 1,000,000 texts.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(batch_size_, 1u << 16));
    std::vector<std::string> texts;
    std::vector<Metadata> metadata;
    texts.reserve(room);
    metadata.reserve(room);
    for (size_t i = 0; i < files.size(); ++i) {
        if (hooks.is_cancelled()) return IndexerError::Cancelled();
        const std::string shown = path_text(files[i]);
        // Reports the number of files already handled, so three files give 0, 1 and 2 of 3. The
        // hook borrows `shown`, which lives until the end of this iteration.
        hooks.report(IndexStage::Loading, i, files.size(), shown);
        auto chunks = loader.split_file(files[i]);
        if (!chunks.ok()) {
            // One unreadable file does not end the run. Chunks from earlier files that still wait
            // in `texts` are kept for the next batch.
            ++counts.files_failed;
            if (!quiet_)
                std::fputs(
                    fmt::format("Warning: Failed to load {}: {}\n", shown, chunks.error().message())
                        .c_str(),
                    stderr);
            continue;
        }
        // A file that yields no chunks still counts as processed.
        ++counts.files_processed;
        counts.chunks += chunks->size();
        for (Chunk& c : *chunks) {
            texts.push_back(std::move(c.text));
            metadata.push_back(c.metadata.to_map());
            // Batches run across file borders. With a batch size of 32, a file of 70 chunks read
            // into an empty batch sends 32 twice and leaves 6 to be joined by the next file. Since
            // the test follows the push, a batch size of 0 sends chunks one by one.
            if (texts.size() >= batch_size_) {
                if (hooks.is_cancelled()) return IndexerError::Cancelled();
                // The count excludes the batch about to be embedded, so the first report says 0.
                // The total is left absent because later files have not been split yet.
                hooks.report(IndexStage::Embedding, counts.documents, 0, std::nullopt);
                auto added = index_batch(writer, texts, metadata);
                if (!added.ok()) return std::move(added).error();
                counts.documents += *added;
            }
        }
    }
    // Sends what the last file left below a full batch. When no chunks are waiting the model is
    // not called, and a run without usable files returns zero documents.
    if (!texts.empty()) {
        hooks.report(IndexStage::Embedding, counts.documents, 0, std::nullopt);
        auto added = index_batch(writer, texts, metadata);
        if (!added.ok()) return std::move(added).error();
        counts.documents += *added;
    }
    return counts;
}

// ---- creation ------------------------------------------------------------------

IndexerResult<IndexStats> Indexer::create(const std::string& index_path,
                                          const std::vector<std::string>& inputs,
                                          bool force) const {
    return create_with_hooks(index_path, inputs, force, own_hooks());
}

IndexerResult<IndexStats> Indexer::create_with_hooks(const std::string& index_path,
                                                     const std::vector<std::string>& inputs,
                                                     bool force, const IndexRunHooks& hooks) const {
    if (inputs.empty()) return IndexerError::NoInputPaths();
    // Sampled before the lock is taken, because taking it with WhenMissing::Create may itself make
    // something at this path. It also lets a call without force fail at once instead of waiting
    // for another writer.
    const bool existed = exists_following_links(index_path);
    if (existed && !force) return IndexerError::IndexExists(index_path);
    // Other writers of this index (threads or processes) finish first; what
    // is at the path once the lock is held decides.
    auto lock = lock_index(index_path, IndexWriteLock::WhenMissing::Create, hooks);
    if (!lock.ok()) return std::move(lock).error();
    // The second test catches an index that another writer finished while this call waited for the
    // lock.
    if (existed || !directory_is_empty(index_path)) {
        if (!force) return IndexerError::IndexExists(index_path);
        // Replace only what is plainly an index, never one that holds an
        // input, and only once every input is known to exist.
        for (const std::string& in : inputs)
            if (!exists_following_links(in)) return IndexerError::PathNotFound(in);
        auto existing = read_index_config(fs::path(index_path) / kConfigFile);
        if (!existing.ok())
            return IndexerError::IndexingFailed(
                make_error("refusing to replace {}: it is not an index ({})", index_path,
                           existing.error().message()));
        // Both paths are made canonical so that a different spelling does not hide an input inside
        // the index: "idx/../idx/notes" still lies within "idx". Emptying the directory would
        // delete that input before it was read.
        if (const auto root = canonical_or_none(index_path)) {
            for (const std::string& in : inputs) {
                const auto c = canonical_or_none(in);
                if (c && path_lies_within(*c, *root))
                    return IndexerError::IndexingFailed(make_error(
                        "refusing to replace {}: it holds the input path {}", index_path, in));
            }
        }
        // The directory itself stays: the lock is held on it.
        const auto identity = SegmentCache::index_identity(index_path);
        // The identity is taken beforehand, while the old files are still there. The cache is told
        // before the result is tested, because a failed emptying may already have removed some of
        // the files.
        Status emptied = remove_directory_contents(index_path);
        SegmentCache::shared().forget_index(index_path, identity);
        if (!emptied.ok()) return IndexerError::IndexingFailed(std::move(emptied).error());
    }
    // The elapsed time leaves out the wait for the lock and the clearing of an old index.
    const auto start = std::chrono::steady_clock::now();

    IndexConfig config;
    // Recorded in the index so that a later append can compare it with its own embedder's
    // dimension.
    config.dimension = embedder_->dimension();
    config.max_docs_per_segment = max_docs_per_segment_;
    config.max_segment_memory = 104857600;
    config.embedding_model = embedder_->model_name();
    // The lock moves into the writer here, so `lock` must not be used afterwards.
    auto writer = IndexWriter::create(index_path, std::move(config), std::move(lock).value());
    if (!writer.ok()) return IndexerError::IndexingFailed(std::move(writer).error());
    writer->set_merging(true);

    hooks.report(IndexStage::Discovering, 0, 0, kDiscovering);
    // Passing the index's own path keeps its files out of the inputs, as when "docs/idx" is built
    // from "docs".
    auto files = discover_files(inputs, fs::path(index_path));
    if (!files.ok()) return std::move(files).error();
    auto counts = index_files(*writer, *files, hooks);
    if (!counts.ok()) return std::move(counts).error();

    // Current and total are equal to show completion. With zero documents the total is absent, as
    // `report` drops a 0.
    hooks.report(IndexStage::Finalizing, counts->documents, counts->documents,
                 "Finalizing index...");
    Status committed = writer->commit();
    if (!committed.ok()) return IndexerError::IndexingFailed(std::move(committed).error());

    IndexStats stats;
    stats.documents_indexed = counts->documents;
    stats.chunks_created = counts->chunks;
    stats.dimension = embedder_->dimension();
    // Measured after the commit, so that the files it writes are included.
    stats.size_bytes = directory_size(index_path);
    stats.files_processed = counts->files_processed;
    stats.files_failed = counts->files_failed;
    stats.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
    return stats;
}

// ---- append ----------------------------------------------------------------------

IndexerResult<uint64_t> Indexer::add(const std::string& index_path,
                                     const std::vector<std::string>& inputs) const {
    return add_with_hooks(index_path, inputs, own_hooks());
}

IndexerResult<uint64_t> Indexer::add_with_hooks(const std::string& index_path,
                                                const std::vector<std::string>& inputs,
                                                const IndexRunHooks& hooks) const {
    // No inputs means nothing to do, even if the index does not exist; creation treats the same
    // case as an error.
    if (inputs.empty()) return uint64_t{0};
    if (!exists_following_links(index_path)) return IndexerError::IndexNotFound(index_path);
    // Other writers of this index finish first.
    auto lock = lock_index(index_path, IndexWriteLock::WhenMissing::Fail, hooks);
    // An index removed while this call waited for the lock comes back as IndexNotFound, just like
    // one missing from the start.
    if (!lock.ok()) return std::move(lock).error();
    // The writer checks the whole index first: nothing is added to an index
    // that is not whole.
    auto writer = IndexWriter::open(index_path, std::move(lock).value());
    if (!writer.ok()) return IndexerError::IndexDamaged(index_path, std::move(writer).error());
    // Each append makes at least one segment; merging keeps their number
    // near the logarithm of the document count, so searches stay fast.
    writer->set_merging(true);
    // Tested before files are discovered or embedded, so a mismatch such as 384 against 768 costs
    // no model work. The index's dimension is the first argument of the error and the embedder's
    // the second.
    if (writer->config().dimension != embedder_->dimension())
        return IndexerError::DimensionMismatch(writer->config().dimension, embedder_->dimension());

    hooks.report(IndexStage::Discovering, 0, 0, kDiscovering);
    auto files = discover_files(inputs, fs::path(index_path));
    if (!files.ok()) return std::move(files).error();
    auto counts = index_files(*writer, *files, hooks);
    if (!counts.ok()) return std::move(counts).error();

    hooks.report(IndexStage::Finalizing, counts->documents, counts->documents, "Finalizing...");
    Status committed = writer->commit();
    if (!committed.ok()) return IndexerError::IndexingFailed(std::move(committed).error());
    // Counts the documents of this run, not the total now in the index.
    return counts->documents;
}

}  // namespace vemrix
