#include "api/indexer/index_admin.h"

#include <filesystem>
#include <system_error>

#include "api/indexer/file_discovery.h"
#include "engine/files/file_paths.h"
#include "rag/index_files.h"
#include "rag/index_lock.h"
#include "rag/index_reader.h"
#include "rag/segment_cache.h"

namespace vemrix {

namespace fs = std::filesystem;

IndexerResult<IndexInfo> index_info(const std::string& path) {
    if (!exists_following_links(path)) return IndexerError::IndexNotFound(path);
    IndexInfo info;
    {
        // Every file is read and checked: an index whose segments do not all
        // load, or whose files changed since they were written, is reported
        // as damaged rather than described by the part that still reads.
        // Segments checked before with the same files come from the cache.
        auto reader = IndexReader::open(path, &SegmentCache::shared());
        if (!reader.ok()) return IndexerError::IndexDamaged(path, std::move(reader).error());
        if (Status whole = reader->verify(); !whole.ok())
            return IndexerError::IndexDamaged(path, std::move(whole).error());
        info.document_count = reader->total_docs();
        info.segment_count = reader->segment_count();
        info.dimension = reader->config().dimension;
    }
    info.size_bytes = directory_size(path);
    auto config = read_index_config(fs::path(path) / kConfigFile);
    if (config.ok()) info.embedding_model = config->embedding_model;
    info.path = path;
    return info;
}

IndexerResult<void> delete_index(const std::string& path) {
    if (!exists_following_links(path)) return IndexerError::IndexNotFound(path);
    // A writer of this index finishes first: it never loses the directory
    // under its feet, and nothing it writes survives the removal.
    auto lock = IndexWriteLock::acquire(path, IndexWriteLock::WhenMissing::Fail);
    if (!lock.ok()) {
        const IndexLockFailure* why = lock.error().detail<IndexLockFailure>();
        if (why && *why == IndexLockFailure::Missing) return IndexerError::IndexNotFound(path);
        return IndexerError::IndexingFailed(std::move(lock).error());
    }
    // Only an index is removed: a mistyped path must not cost a folder of
    // the caller's own files.
    auto config = read_index_config(fs::path(path) / kConfigFile);
    if (!config.ok())
        return IndexerError::IndexingFailed(
            make_error("refusing to delete {}: not an index ({})", path, config.error().message()));
    const auto identity = SegmentCache::index_identity(path);
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(own))
        fs::remove(path, ec);
    else
        fs::remove_all(path, ec);
    // Segments that searches kept open let go of the removed files now,
    // whatever path the searches named the index by.
    SegmentCache::shared().forget_index(path, identity);
    if (ec)
        return IndexerError::IndexingFailed(
            make_error("failed to remove {}: {}", path, ec.message()));
    return {};
}

}  // namespace vemrix
